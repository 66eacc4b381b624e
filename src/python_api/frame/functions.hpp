// The declarative table of module-level functions, the counterpart of `ClassBuilder` for the functions
// of the module itself. The text-signature literal describes the parameters and becomes the documentation,
// exactly as for methods; bodies are plain functions with one parameter per signature parameter:
//
//   void describe_functions(FunctionTable& f) {
//       f.function_noargs<"bridge_version", &bridge_version>()
//        .function<"parse_sql_statement(sql)", &parse_sql_statement>();
//   }
#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python_api/frame/entries.hpp"

namespace velmora::py {

class FunctionTable {
public:
    template <Lit Sig, auto Fn>
    FunctionTable& function() {
        return add(std::string(Sig.view()),
                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_entry<ModuleScope, Sig, Fn>)),
                   METH_FASTCALL | METH_KEYWORDS);
    }
    template <Lit Name, auto Fn>
    FunctionTable& function_noargs() {
        return add(std::string(Name.view()) + "()", &noargs_function_entry<Fn>, METH_NOARGS);
    }

    // The method definitions in table order. The table must outlive every function made from them.
    std::span<PyMethodDef> defs() noexcept { return defs_; }

private:
    FunctionTable& add(std::string signature, PyCFunction fn, int flags) {
        names_.push_back(std::make_unique<std::string>(signature.substr(0, signature.find('('))));
        docs_.push_back(std::make_unique<std::string>(signature + "\n--\n\n"));
        defs_.push_back({names_.back()->c_str(), fn, flags, docs_.back()->c_str()});
        return *this;
    }

    std::vector<PyMethodDef> defs_;
    std::vector<std::unique_ptr<std::string>> names_, docs_;
};

}  // namespace velmora::py

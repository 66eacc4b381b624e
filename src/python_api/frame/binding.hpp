// Binding raw call arguments to the parameter slots of one callable.
#pragma once
#include <string>

#include "python_api/frame/error.hpp"
#include "python_api/frame/signature.hpp"

namespace velmora::py {

// The runtime half of a parameter description: the names as interned Python strings, made once.
class Binder {
public:
    Binder(const ArgSpec& spec, const char* class_name) noexcept : spec_(spec), class_name_(class_name) {}

    const ArgSpec& spec() const noexcept { return spec_; }
    std::string_view param_name(std::size_t i) const noexcept { return spec_.names[i]; }

    // Methods, static methods and module functions: fast call with keywords. The usual call (positional
    // arguments only, as many as the callable takes) is bound here, inline; any other goes through the rules.
    Status bind_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
        const std::size_t n = static_cast<std::size_t>(nargs);
        if (!kwnames && n >= spec_.required && n <= spec_.positional) [[likely]] {
            for (std::size_t i = 0; i < n; ++i) slots[i] = args[i];
            return Ok{};
        }
        return bind_fastcall_rules(args, nargs, kwnames, slots);
    }
    // Constructors: an argument tuple and a keyword dict (or null). The dict may be the caller's own
    // (`Cls(**d)`), which a later conversion could change, so keyword values are held in `owned`.
    Status bind_tuple_dict(PyObject* args, PyObject* kwargs, PyObject** slots, PyRef* owned);

private:
    Status bind_fastcall_rules(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
    Status ensure_names();
    Status bind_keyword(PyObject* key, PyObject* value, PyObject** slots, std::size_t* bound = nullptr);
    Status check_missing(std::size_t nargs, PyObject** slots);
    std::string callable() const;
    PythonError too_many(std::size_t n) const;

    const ArgSpec& spec_;
    const char* class_name_;
    bool ready_ = false;
    PyObject* interned_[kMaxParams]{};
    std::string names_c_[kMaxParams];
};

}  // namespace velmora::py

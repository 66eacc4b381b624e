// The type builder: `ClassBuilder<T>` collects what `describe<T>` declares (constructor, methods, getters,
// slots, class attributes) and `build_type_object<T>` makes the heap type from it, once per process.
#pragma once
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python_api/frame/entries.hpp"

namespace velmora::py {

// Collects what `describe<T>` declares; `build_type_object<T>` reads the private fields through
// friendship and never deletes the builder, because the finished type points into `methods_`,
// `getters_`, `doc_` and the owned name and doc strings.
template <class T>
class ClassBuilder {
public:
    template <Lit Sig, auto Fn>
    ClassBuilder& constructor() {
        // The doc is in text-signature form, "Sig" then a "--" line, so the interpreter takes the
        // signature from it. It is installed as the type's doc only when a constructor is
        // declared.
        doc_ = std::string(Sig.view()) + "\n--\n\n";
        slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&new_entry<T, Sig, Fn>)});
        has_constructor_ = true;
        return *this;
    }
    template <Lit Sig, auto Fn, Borrow B = Borrow::Default>
    ClassBuilder& method() {
        // The fastcall entry has a different C signature from PyCFunction, so it is cast through a
        // plain function-pointer type; the flags tell the interpreter which calling convention to
        // use.
        add_method(Sig.view(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<T, Sig, Fn, B>)),
                   METH_FASTCALL | METH_KEYWORDS);
        return *this;
    }
    template <Lit Name, auto Fn, Borrow B = Borrow::Default>
    ClassBuilder& method_noargs() {
        // A no-argument method still gets a signature text: Name "close" gives the name "close"
        // and the doc "close($self)" followed by the "--" line.
        add_method(std::string(Name.view()) + "($self)", &noargs_entry<T, Fn, B>, METH_NOARGS);
        return *this;
    }
    template <Lit Sig, auto Fn>
    ClassBuilder& static_method() {
        add_method(Sig.view(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_entry<T, Sig, Fn>)),
                   METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
        return *this;
    }
    template <Lit Name, auto Fn>
    ClassBuilder& getter() {
        // Setter, doc and closure are null, so the attribute is read-only.
        getters_.push_back({Name.c_str(), &getter_entry<T, Fn>, nullptr, nullptr, nullptr});
        return *this;
    }
    template <auto Fn>
    ClassBuilder& repr() {
        slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_entry<T, Fn>)});
        return *this;
    }
    template <auto Fn>
    ClassBuilder& compare() {
        slots_.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&compare_entry<T, Fn>)});
        return *this;
    }
    template <auto Fn>
    ClassBuilder& hash() {
        slots_.push_back({Py_tp_hash, reinterpret_cast<void*>(&hash_entry<T, Fn>)});
        return *this;
    }
    // A class attribute made once with the type (the members of an enumeration).
    ClassBuilder& attribute(const char* name, T value)
        requires std::is_copy_constructible_v<T>
    {
        attributes_.emplace_back(name, std::move(value));
        return *this;
    }

private:
    friend PyResult<PyTypeObject*> build_type_object<T>();

    void add_method(std::string signature, PyCFunction fn, int flags) {
        // The name is the text before '(': "get($self, key)" gives "get". Each string sits in its
        // own unique_ptr, so the c_str pointers kept in `methods_` stay valid when the vectors
        // grow.
        auto name_end = signature.find('(');
        names_.push_back(std::make_unique<std::string>(signature.substr(0, name_end)));
        docs_.push_back(std::make_unique<std::string>(signature + "\n--\n\n"));
        methods_.push_back({names_.back()->c_str(), fn, flags, docs_.back()->c_str()});
    }
    void add_method(std::string_view signature, PyCFunction fn, int flags) {
        add_method(std::string(signature), fn, flags);
    }

    std::string full_name_;
    std::string doc_;
    bool has_constructor_ = false;
    std::vector<PyType_Slot> slots_;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getters_;
    std::vector<std::unique_ptr<std::string>> names_, docs_;
    // Kept as copies of T and turned into objects only after the type exists.
    std::vector<std::pair<const char*, T>> attributes_;
};

template <class T>
PyResult<PyTypeObject*> build_type_object() {
    // The description lives as long as the process: the type refers to its method and getter tables.
    auto* b = new ClassBuilder<T>();
    describe<T>(*b);
    b->full_name_ = std::string("velmora._velmora_native.") + T::py_name;
    // Copied so the dealloc, doc, table and sentinel slots are added without changing the
    // builder's own list.
    std::vector<PyType_Slot> slots = b->slots_;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<T>)});
    if (b->has_constructor_) slots.push_back({Py_tp_doc, const_cast<char*>(b->doc_.c_str())});
    if (!b->methods_.empty()) {
        // The null entry ends the table. It is appended after `describe` has finished, so no later
        // push_back moves the `data()` pointer handed to the type.
        b->methods_.push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, b->methods_.data()});
    }
    if (!b->getters_.empty()) {
        b->getters_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, b->getters_.data()});
    }
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without a constructor, Python code cannot instantiate the class; its objects come only from
    // `into_python` and the other native paths.
    if (!b->has_constructor_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // Each instance is sized as a whole `Box<T>`, with no variable-length items.
    PyType_Spec spec{b->full_name_.c_str(), static_cast<int>(sizeof(Box<T>)), 0, flags, slots.data()};
    PyObject* made = PyType_FromSpec(&spec);
    if (!made) return PythonError::fetch();
    // Building a type can run Python code; if another thread finished first, keep its type.
    if (ClassCell<T>::type) {
        Py_DECREF(made);
        return ClassCell<T>::type;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(made);
    ClassCell<T>::type = type;  // from here on, making the class attributes finds the type at once
    // Caching the slots lets `new_unfilled` skip the slot lookup for objects of T's exact type.
    ClassCell<T>::alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ClassCell<T>::free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if constexpr (std::is_copy_constructible_v<T>) {
        for (auto& [name, value] : b->attributes_) {
            // Each attribute value is copied into a new object of this type. On failure the type
            // is already published in `ClassCell`, so the error is written as unraisable and the
            // process faults.
            auto obj = into_python_of_type<T>(T(value), type);
            if (!obj || PyObject_SetAttrString(made, name, obj.value().get()) < 0) {
                if (!obj) std::move(obj).error().raise();
                PyErr_WriteUnraisable(nullptr);
                VELMORA_FAULT(std::string("An error occurred while initializing `") + T::py_name + ".__dict__`");
            }
        }
    }
    return type;
}

}  // namespace velmora::py

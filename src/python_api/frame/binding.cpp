// Binding call arguments to parameter slots, with the interpreter's own error texts.
#include "python_api/frame/binding.hpp"

namespace velmora::py {

// Builds the name used in error texts: "Cls.f()" when a class name is set, "f()" for a module
// function.
std::string Binder::callable() const {
    std::string f;
    if (class_name_) {
        f += class_name_;
        f += '.';
    }
    f += spec_.function_name;
    f += "()";
    return f;
}

Status Binder::ensure_names() {
    // Names are interned on first need, so a call with positional arguments only never interns
    // them; if interning fails midway, ready_ stays false and the next call starts again from the
    // first name.
    if (ready_) return Ok{};
    for (std::size_t i = 0; i < spec_.total(); ++i) {
        names_c_[i] = std::string(spec_.names[i]);
        PyObject* s = PyUnicode_InternFromString(names_c_[i].c_str());
        if (!s) return PythonError::fetch();
        interned_[i] = s;  // kept for the life of the process
    }
    ready_ = true;
    return Ok{};
}

PythonError Binder::too_many(std::size_t n) const {
    std::string m = callable();
    // With required 1 and positional 3, four arguments give "f() takes from 1 to 3 positional
    // arguments but 4 were given".
    if (spec_.required == spec_.positional) {
        m += " takes " + std::to_string(spec_.positional) + " positional arguments but ";
    } else {
        m += " takes from " + std::to_string(spec_.required) + " to " + std::to_string(spec_.positional) +
             " positional arguments but ";
    }
    m += std::to_string(n);
    m += n == 1 ? " was given" : " were given";
    return PythonError::type_error(std::move(m));
}

Status Binder::bind_keyword(PyObject* key, PyObject* value, PyObject** slots, std::size_t* bound) {
    const std::size_t np = spec_.positional, total = spec_.total();
    std::size_t found = total;
    // Interned names make the common case a pointer comparison (names within one callable all differ, so
    // the order of this scan does not matter).
    for (std::size_t i = 0; i < total; ++i) {
        if (interned_[i] == key) {
            found = i;
            break;
        }
    }
    // A key that is equal in text but is not the same object falls back to comparison,
    // keyword-only names first and then positional ones.
    if (found == total && PyUnicode_Check(key)) {
        for (std::size_t i = np; i < total && found == total; ++i) {
            int eq = PyUnicode_Compare(key, interned_[i]);
            // PyUnicode_Compare returns -1 both for less-than and for an error, so the error
            // indicator tells them apart.
            if (eq == -1 && PyErr_Occurred()) return PythonError::fetch();
            if (eq == 0) found = i;
        }
        for (std::size_t i = 0; i < np && found == total; ++i) {
            int eq = PyUnicode_Compare(key, interned_[i]);
            if (eq == -1 && PyErr_Occurred()) return PythonError::fetch();
            if (eq == 0) found = i;
        }
    }
    if (found == total) {
        // %S formats the key with str(), so a key that is not a str is also reported by its text.
        PyRef text = PyRef::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'",
                                                       callable().c_str(), key));
        if (!text) return PythonError::fetch();
        return PythonError::with_message_object(PyExc_TypeError, std::move(text));
    }
    // A slot already filled by a positional argument or an earlier keyword gives the interpreter's
    // multiple-values error.
    if (slots[found]) {
        PyRef text = PyRef::steal(PyUnicode_FromFormat("%s got multiple values for argument '%S'",
                                                       callable().c_str(), key));
        if (!text) return PythonError::fetch();
        return PythonError::with_message_object(PyExc_TypeError, std::move(text));
    }
    // The slot keeps the value as a borrowed pointer.
    slots[found] = value;
    if (bound) *bound = found;
    return Ok{};
}

Status Binder::check_missing(std::size_t nargs, PyObject** slots) {
    // When at least the required number of arguments came positionally, every required slot is
    // already filled.
    if (nargs >= spec_.required) return Ok{};
    std::size_t missing[kMaxParams];
    std::size_t count = 0;
    // Only positions from nargs up are checked, since those below were filled positionally; for
    // example, required a, b and c with none given yields "'a', 'b', and 'c'", and two missing
    // yield "'a' and 'b'".
    for (std::size_t i = nargs; i < spec_.required; ++i)
        if (!slots[i]) missing[count++] = i;
    if (count == 0) return Ok{};
    std::string m = callable() + " missing " + std::to_string(count) + " required positional " +
                    (count == 1 ? "argument: " : "arguments: ");
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) {
            if (count > 2) m += ',';
            m += ' ';
            if (k == count - 1) m += "and ";
        }
        m += '\'';
        m += spec_.names[missing[k]];
        m += '\'';
    }
    return PythonError::type_error(std::move(m));
}

Status Binder::bind_fastcall_rules(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const std::size_t n = static_cast<std::size_t>(nargs);
    // Too many positional arguments fail before any slot is written.
    if (n > spec_.positional) return too_many(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = args[i];
    if (kwnames) {
        VM_CHECK(ensure_names());
        Py_ssize_t nk = PyTuple_Size(kwnames);
        // Keyword values sit after the n positional ones in args, so the value for key k is args[n
        // + k].
        for (Py_ssize_t k = 0; k < nk; ++k) VM_CHECK(bind_keyword(PyTuple_GetItem(kwnames, k), args[n + k], slots));
    }
    return check_missing(n, slots);
}

Status Binder::bind_tuple_dict(PyObject* args, PyObject* kwargs, PyObject** slots, PyRef* owned) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0) return PythonError::fetch();
    const std::size_t n = static_cast<std::size_t>(nargs);
    if (n > spec_.positional) return too_many(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    // An empty or null dict skips interning and the keyword pass.
    if (kwargs && PyDict_Size(kwargs) > 0) {
        VM_CHECK(ensure_names());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::size_t index = 0;
            VM_CHECK(bind_keyword(key, value, slots, &index));
            // owned is indexed by the same slot that bind_keyword filled, so each keyword value
            // gets its own reference beside its slot.
            owned[index] = PyRef::borrow(value);
        }
    }
    return check_missing(n, slots);
}

}  // namespace velmora::py

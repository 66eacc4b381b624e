// PythonError: lazy, fetched and prefixed errors, raising them, and lifting a core's error.
#include "python_api/frame/error.hpp"

#include "python_api/frame/validators.hpp"

namespace velmora::py {

PythonError::PythonError(PyObject* type, std::string message) : impl_(std::make_unique<Impl>()) {
    impl_->type = type;
    impl_->message = std::move(message);
}

// A fetched error reports the class it took from CPython; a lazy one reports the class it was
// built with. `fetch` always leaves `fetched_value` non-null, so that field tells the two apart.
PyObject* PythonError::type() const noexcept {
    return impl_->fetched_value ? impl_->fetched_type.get() : impl_->type;
}

// This matches any subclass of Exception; classes that derive only from BaseException give false.
bool PythonError::is_replaceable() const noexcept {
    return PyErr_GivenExceptionMatches(type(), PyExc_Exception) != 0;
}

PythonError PythonError::with_message_object(PyObject* type, PyRef message) {
    PythonError e;
    e.impl_->type = type;
    e.impl_->message_object = std::move(message);
    return e;
}

PythonError PythonError::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return PythonError(PyExc_SystemError, "attempted to fetch exception but none was set");
    // The value is normalised to an exception instance here because `with_argument_prefix` later
    // calls `PyObject_Str` and `PyException_GetCause` on it.
    PyErr_NormalizeException(&t, &v, &tb);
    PythonError e;
    e.impl_->fetched_type = PyRef::steal(t);
    e.impl_->fetched_value = PyRef::steal(v);
    e.impl_->fetched_tb = PyRef::steal(tb);
    if (!e.impl_->fetched_value) {  // normalisation itself can fail only without memory; keep the class alone
        e.impl_->fetched_value = PyRef::borrow(Py_None);
    }
    return e;
}

void PythonError::raise() && noexcept {
    Impl& e = *impl_;
    if (e.fetched_type) {
        // The None that `fetch` stores after a failed normalisation goes back as a null value, so
        // CPython gets the class alone.
        PyObject* value = e.fetched_value.get() == Py_None ? nullptr : e.fetched_value.release();
        PyErr_Restore(e.fetched_type.release(), value, e.fetched_tb.release());
        return;
    }
    if (!PyExceptionClass_Check(e.type)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    if (e.message_object) {
        PyErr_SetObject(e.type, e.message_object.get());
        return;
    }
    // With "replace", invalid UTF-8 in the message becomes replacement characters instead of a
    // decoding failure.
    PyObject* msg = PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace");
    if (!msg) return;  // MemoryError is set
    PyErr_SetObject(e.type, msg);
    Py_DECREF(msg);
}

PythonError PythonError::with_argument_prefix(std::string_view name) && {
    // The comparison is exact, so TypeError subclasses pass through unprefixed.
    if (type() != PyExc_TypeError) return std::move(*this);
    Impl& e = *impl_;
    PyRef text;
    PyRef cause;
    if (e.fetched_type) {
        text = PyRef::steal(PyObject_Str(e.fetched_value.get()));
        // If the text cannot be built, the new pending exception replaces the original error.
        if (!text) return fetch();
        cause = PyRef::steal(PyException_GetCause(e.fetched_value.get()));
    } else if (e.message_object) {
        text = e.message_object;
    } else {
        text = PyRef::steal(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace"));
        if (!text) return fetch();
    }
    // For example, name "count" and text "expected int" give "argument 'count': expected int".
    PyRef full = PyRef::steal(PyUnicode_FromFormat("%s%U", ("argument '" + std::string(name) + "': ").c_str(), text.get()));
    if (!full) return fetch();
    // With no cause, a lazy error is enough. Otherwise the instance is made now, so that the cause
    // can be attached; `PyException_SetCause` steals the released reference.
    if (!cause) return with_message_object(PyExc_TypeError, std::move(full));
    PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, full.get(), nullptr));
    if (!exc) return fetch();
    PyException_SetCause(exc.get(), cause.release());
    PythonError rewritten;
    rewritten.impl_->fetched_type = PyRef::borrow(PyExc_TypeError);
    rewritten.impl_->fetched_value = std::move(exc);
    return rewritten;
}

PythonError lift_error(base::Error&& error) {
    switch (error.kind) {
        case base::ErrorKind::Value: return PythonError::value_error(std::move(error.message));
        case base::ErrorKind::Type: return PythonError::type_error(std::move(error.message));
        case base::ErrorKind::Overflow: return PythonError::overflow_error(std::move(error.message));
        // An interruption leaves its exception pending in CPython, so it is taken from there
        // instead of built from the message.
        case base::ErrorKind::Interrupted: return PythonError::fetch();
        case base::ErrorKind::AlreadyHeld:
            return PythonError::runtime_error("Velmora lock " + quoted(error.message) + " is already held");
        case base::ErrorKind::OutOfMemory: return PythonError(PyExc_MemoryError, std::move(error.message));
        // Runtime, and any kind not listed above, falls through to RuntimeError.
        case base::ErrorKind::Runtime: break;
    }
    return PythonError::runtime_error(std::move(error.message));
}

}  // namespace velmora::py

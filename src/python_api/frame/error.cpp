#include "python_api/frame/error.hpp"

#include <cstdio>

namespace velmora::py {

PythonError PythonError::with_message_object(PyObject* type, PyRef message) {
    PythonError e;
    e.type_ = type;
    e.message_object_ = std::move(message);
    return e;
}

PythonError PythonError::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return PythonError(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_NormalizeException(&t, &v, &tb);
    PythonError e;
    e.fetched_type_ = PyRef::steal(t);
    e.fetched_value_ = PyRef::steal(v);
    e.fetched_tb_ = PyRef::steal(tb);
    if (!e.fetched_value_) {  // normalisation itself can fail only without memory; keep the class alone
        e.fetched_value_ = PyRef::borrow(Py_None);
    }
    return e;
}

void PythonError::raise() && noexcept {
    if (fetched_type_) {
        PyObject* value = fetched_value_.get() == Py_None ? nullptr : fetched_value_.release();
        PyErr_Restore(fetched_type_.release(), value, fetched_tb_.release());
        return;
    }
    if (!PyExceptionClass_Check(type_)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    if (message_object_) {
        PyErr_SetObject(type_, message_object_.get());
        return;
    }
    PyObject* msg = PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace");
    if (!msg) return;  // MemoryError is set
    PyErr_SetObject(type_, msg);
    Py_DECREF(msg);
}

PythonError PythonError::with_argument_prefix(std::string_view name) && {
    if (type() != PyExc_TypeError) return std::move(*this);
    PyRef text;
    PyRef cause;
    if (fetched_type_) {
        text = PyRef::steal(PyObject_Str(fetched_value_.get()));
        if (!text) return fetch();
        cause = PyRef::steal(PyException_GetCause(fetched_value_.get()));
    } else if (message_object_) {
        text = message_object_;
    } else {
        text = PyRef::steal(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
        if (!text) return fetch();
    }
    PyRef full = PyRef::steal(PyUnicode_FromFormat("%s%U", ("argument '" + std::string(name) + "': ").c_str(), text.get()));
    if (!full) return fetch();
    if (!cause) return with_message_object(PyExc_TypeError, std::move(full));
    PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, full.get(), nullptr));
    if (!exc) return fetch();
    PyException_SetCause(exc.get(), cause.release());
    PythonError e;
    e.fetched_type_ = PyRef::borrow(PyExc_TypeError);
    e.fetched_value_ = std::move(exc);
    return e;
}

void internal_fault(std::string message, std::source_location where) {
    std::fprintf(stderr, "velmora internal fault at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    throw InternalFaultError{std::move(message)};
}

}  // namespace velmora::py

// The call guard's slow paths: raising InternalFault and aborting on a foreign exception at the boundary.
#include <cstdio>
#include <cstdlib>

#include "python_api/frame/call_guard.hpp"

namespace velmora::py::detail {

namespace {
PyObject* internal_fault_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc("velmora._velmora_native.InternalFault",
                                        "A broken internal invariant of the Velmora extension.",
                                        PyExc_BaseException, nullptr);
    }
    return cls;
}
}  // namespace

void raise_internal_fault(const std::string& message) noexcept {
    PyObject* cls = internal_fault_class();
    if (!cls) return;  // the failure to make the class is the raised error
    const std::string& text = message.empty() ? std::string("internal fault without a message") : message;
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!msg) return;
    PyErr_SetObject(cls, msg);
    Py_DECREF(msg);
}

void boundary_abort() noexcept {
    std::fputs("velmora: fatal error while unwinding at the Python boundary; aborting\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace velmora::py::detail

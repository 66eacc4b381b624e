// The argument conversions the Graph methods share.
#include "python_api/classes/graph_args.hpp"

#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

// Reads a list or tuple of plain ints straight into a block: false, with nothing read, for any other object
// or any item that is not a plain int from 0 to 255 (the general conversion then reports the error).
// Reading a plain int runs no Python code, so the sequence cannot change under the loop.
bool read_plain_ints(PyObject* o, core::SharedPayload& out) {
    const bool list = PyList_CheckExact(o);
    if (!list && !PyTuple_CheckExact(o)) return false;
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    core::SharedPayload block = core::SharedPayload::allocate(static_cast<std::size_t>(n));
    char* bytes = block.writable();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow != 0 || v < 0 || v > 0xFF) return false;
        bytes[i] = static_cast<char>(v);
    }
    out = std::move(block);
    return true;
}

}  // namespace

PyResult<PayloadArg> PayloadArg::from_py(PyObject* o) {
    // Made with room for the record of the envelope that will carry the bytes: one allocation per emit.
    if (PyBytes_CheckExact(o) || PyBytes_Check(o)) return PayloadArg{core::SharedPayload::copy_with_record_room(bytes_view(o))};
    if (PyByteArray_Check(o)) return PayloadArg{core::SharedPayload::copy_with_record_room(bytearray_view(o))};
    if (PayloadArg plain; read_plain_ints(o, plain.block)) return plain;
    VM_TRY(Bytes bytes, Bytes::from_py(o));
    return PayloadArg{core::SharedPayload::copy_of(bytes.view())};
}

PyResult<EpochArg> EpochArg::from_py(PyObject* o) {
    auto v = extract_non_negative_integer(o, "control_epoch");
    if (v) return EpochArg{v.value()};
    PythonError e = std::move(v).error();
    if (!e.is_exactly(PyExc_ValueError)) return e;
    return PythonError::value_error("control_epoch must be a non-negative integer or None");
}

}  // namespace velmora::py

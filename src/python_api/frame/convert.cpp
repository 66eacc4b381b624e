// The standard argument conversions.
#include "python_api/frame/convert.hpp"

#include <climits>

#include "python_api/frame/validators.hpp"

namespace velmora::py {

// Builds the TypeError for an argument of the wrong class: None gets a fixed text without touching
// its type, any other object is named by its type's __qualname__, giving for example "'int' object
// is not an instance of 'str'".
PythonError type_mismatch(PyObject* obj, const char* expected_class) {
    if (obj == Py_None) {
        return PythonError::type_error(std::string("'None' is not an instance of '") + expected_class + "'");
    }
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    PyRef text;
    if (qualname && PyUnicode_Check(qualname.get())) {
        text = PyRef::steal(
            PyUnicode_FromFormat("'%U' object is not an instance of '%s'", qualname.get(), expected_class));
    } else {
        // A type whose name cannot be read still gets the TypeError, but an interrupt or exit request raised
        // while reading it passes unchanged.
        if (!qualname && !pending_error_is_replaceable()) return PythonError::fetch();
        // Drops the replaceable error left by the failed read; if __qualname__ was read but is not
        // a str, nothing is pending and this does nothing.
        PyErr_Clear();
        text = PyRef::steal(PyUnicode_FromFormat("'<failed to extract type name>' object is not an instance of '%s'",
                                                 expected_class));
    }
    if (!text) return PythonError::fetch();
    return PythonError::with_message_object(PyExc_TypeError, std::move(text));
}

// The view points into the UTF-8 buffer that the str object caches, so it stays valid only while
// the object is alive; a str that cannot be encoded, such as one with lone surrogates, fails here
// with the interpreter's error.
PyResult<TextView> TextView::from_py(PyObject* o) {
    // An exact str (the usual argument) is known by its type's address, without reading the type's flags.
    if (!PyUnicode_CheckExact(o) && !PyUnicode_Check(o)) return type_mismatch(o, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) return PythonError::fetch();
    return TextView{std::string_view(data, static_cast<std::size_t>(size))};
}

PyResult<std::string> extract_text(PyObject* o) {
    VM_TRY(TextView view, TextView::from_py(o));
    return std::string(view.text);
}

// Exact ints and int subclasses are read directly; other objects go through __index__. A negative
// value fails with the interpreter's OverflowError.
PyResult<std::uint64_t> extract_u64(PyObject* o) {
    unsigned long long v;
    if (PyLong_Check(o)) {
        v = PyLong_AsUnsignedLongLong(o);
    } else {
        PyRef index = PyRef::steal(PyNumber_Index(o));
        if (!index) return PythonError::fetch();
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    // -1 is also the valid result 2^64-1, so only a pending error marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PythonError::fetch();
    return static_cast<std::uint64_t>(v);
}

namespace {
PythonError out_of_range() { return PythonError::overflow_error("out of range integral type conversion attempted"); }

// The narrow conversions below read a native long, which holds every u16 and u8 value; for example
// 300 passes here and then fails the u8 range check.
PyResult<long> extract_native_long(PyObject* o) {
    long v = PyLong_AsLong(o);  // takes __index__ for non-int objects
    if (v == -1 && PyErr_Occurred()) return PythonError::fetch();
    return v;
}
}  // namespace

// Goes through the 64-bit read, so 4294967296 is accepted there and then rejected with the
// OverflowError below.
PyResult<std::uint32_t> extract_u32(PyObject* o) {
    VM_TRY(auto v, extract_u64(o));
    if (v > UINT32_MAX) return out_of_range();
    return static_cast<std::uint32_t>(v);
}

PyResult<std::uint16_t> extract_u16(PyObject* o) {
    VM_TRY(long v, extract_native_long(o));
    if (v < 0 || v > 0xFFFF) return out_of_range();
    return static_cast<std::uint16_t>(v);
}

PyResult<std::uint8_t> extract_u8(PyObject* o) {
    VM_TRY(long v, extract_native_long(o));
    if (v < 0 || v > 0xFF) return out_of_range();
    return static_cast<std::uint8_t>(v);
}

PyResult<std::int64_t> extract_i64(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return PythonError::fetch();
    return static_cast<std::int64_t>(v);
}

PyResult<double> extract_f64(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return PythonError::fetch();
    return v;
}

// Only the two bool singletons and numpy's boolean scalars are accepted; an int such as 1 gets the
// TypeError.
PyResult<bool> extract_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    // numpy's boolean scalars convert through their __bool__.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    PyRef name = module ? PyRef::steal(PyObject_GetAttrString(type, "__name__")) : PyRef();
    // A null name covers both a failed __module__ read and a failed __name__ read; ordinary lookup
    // errors are cleared so the TypeError below wins, while an interrupt or exit request is
    // returned.
    if (!name) VM_CHECK(clear_replaceable_error());
    if (module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0)) {
        PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
        if (!method) {
            PyErr_Clear();
            PyRef text = PyRef::steal(
                PyUnicode_FromFormat("object of type '%U' does not define a '__bool__' conversion", name.get()));
            if (!text) return PythonError::fetch();
            return PythonError::with_message_object(PyExc_TypeError, std::move(text));
        }
        // The type's __bool__ is called unbound with the object as its only argument, and the
        // truth of whatever it returns is taken.
        PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), o, nullptr));
        if (!result) return PythonError::fetch();
        int truth = PyObject_IsTrue(result.get());
        if (truth < 0) return PythonError::fetch();
        return truth == 1;
    }
    return type_mismatch(o, "bool");
}

// Only a hint: an ordinary failure of len() is ignored, but an interrupt or exit request is not swallowed.
PyResult<std::size_t> sequence_capacity_hint(PyObject* o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) {
        VM_CHECK(clear_replaceable_error());
        return std::size_t(0);
    }
    // Caps the reservation so a sequence reporting a length of 1000000 reserves only 4096 bytes up
    // front; the vector still grows past that as items arrive.
    constexpr Py_ssize_t kMaxHint = 4096;
    return static_cast<std::size_t>(n < kMaxHint ? n : kMaxHint);
}

Status check_list_argument(PyObject* o) {
    // A str is itself a sequence, so it is refused first with its own message.
    if (PyUnicode_Check(o)) return PythonError::type_error(kStrNotList);
    if (!PySequence_Check(o)) return type_mismatch(o, "Sequence");
    return Ok{};
}

PyResult<Bytes> Bytes::from_py(PyObject* o) {
    Bytes b;
    // bytes and subclasses are borrowed without a copy: data_ points into the object, which must
    // outlive this value.
    if (PyBytes_CheckExact(o) || PyBytes_Check(o)) {
        std::string_view buffer = bytes_view(o);
        b.data_ = buffer.data();
        b.size_ = buffer.size();
        return b;
    }
    if (PyUnicode_Check(o)) return PythonError::type_error(kStrNotBytes);
    auto owned = std::make_unique<std::string>();
    if (PyByteArray_Check(o)) {
        // A bytearray is copied, so later changes to it do not reach data_.
        owned->assign(bytearray_view(o));
    } else {
        if (!PySequence_Check(o)) return type_mismatch(o, "Sequence");
        VM_TRY(std::size_t hint, sequence_capacity_hint(o));
        owned->reserve(hint);
        VM_CHECK(for_each_in_sequence(o, [&](PyObject* item) -> Status {
            // Each item must be an int in 0..255; for [1, 256] the second item stops the loop with
            // the OverflowError.
            VM_TRY(auto v, extract_u8(item));
            owned->push_back(static_cast<char>(v));
            return Ok{};
        }));
    }
    // The string lives on the heap behind the unique_ptr, so data_ stays valid when the Bytes
    // value is moved.
    b.data_ = owned->data();
    b.size_ = owned->size();
    b.owned_ = std::move(owned);
    return b;
}

PyResult<Dict> Dict::from_py(PyObject* o) {
    // Dict subclasses are accepted too, and the object is stored as passed.
    if (!PyDict_Check(o)) return type_mismatch(o, "dict");
    return Dict{o};
}

}  // namespace velmora::py

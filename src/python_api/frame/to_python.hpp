// Conversions of body results to Python objects, chosen by the result's type: text, bytes, integers,
// floats, bools, None, optionals, lists and values of our own classes.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "python_api/frame/object_box.hpp"

namespace velmora::py {

// Bytes results: a ByteString owns its bytes; a BytesView reads bytes that outlive the conversion (a field of
// the object's own value, or an engine record the value shares), so handing them out copies them only once.
struct ByteString {
    std::string bytes;
};
struct BytesView {
    std::string_view bytes;
};

template <class T>
concept PyClassValue = requires { T::py_name; };

template <class R>
PyResult<PyRef> to_py(R&& value);

template <class R>
PyResult<PyRef> to_py_impl(R&& v) {
    using D = std::remove_cvref_t<R>;
    PyObject* o = nullptr;
    if constexpr (std::is_same_v<D, PyRef>) {
        if (!v) return PythonError::fetch();
        return std::forward<R>(v);
    } else if constexpr (std::is_same_v<D, Ok> || std::is_same_v<D, std::monostate>) {
        return PyRef::borrow(Py_None);
    } else if constexpr (std::is_same_v<D, bool>) {
        return PyRef::borrow(v ? Py_True : Py_False);
    } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
        o = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_integral_v<D>) {
        o = PyLong_FromLongLong(static_cast<long long>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        o = PyFloat_FromDouble(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                         std::is_same_v<D, const char*>) {
        std::string_view s(v);
        o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    } else if constexpr (std::is_same_v<D, ByteString> || std::is_same_v<D, BytesView>) {
        o = PyBytes_FromStringAndSize(v.bytes.data(), static_cast<Py_ssize_t>(v.bytes.size()));
    } else if constexpr (requires { typename D::value_type; v.has_value(); }) {  // std::optional
        if (!v) return PyRef::borrow(Py_None);
        return to_py(std::move(*v));
    } else if constexpr (requires { typename D::value_type; v.size(); v.begin(); }) {  // std::vector
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return PythonError::fetch();
        Py_ssize_t i = 0;
        for (auto& item : v) {
            VM_TRY(PyRef x, to_py(std::move(item)));
            PyList_SetItem(list.get(), i++, x.release());
        }
        return list;
    } else if constexpr (PyClassValue<D>) {
        return into_python<D>(D(std::forward<R>(v)));
    } else {
        static_assert(sizeof(D) == 0, "no Python conversion for this result type");
    }
    if (!o) return PythonError::fetch();
    return PyRef::steal(o);
}

template <class R>
PyResult<PyRef> to_py(R&& value) {
    return to_py_impl(std::forward<R>(value));
}

// The value of a core's result moved straight into a new object of class V (`V{value}`), or its error lifted;
// for the hot paths that hand out an engine record as a Python object.
template <class V, class T>
PyResult<PyRef> lift_new(base::Result<T>&& result) {
    if (!result) return lift_error(std::move(result).error());
    return into_python(V{std::move(result).value()});
}

}  // namespace velmora::py

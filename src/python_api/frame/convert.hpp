// The standard conversions of bound arguments, and the wrappers that say what an omitted slot means.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python_api/frame/error.hpp"
#include "python_api/frame/signature.hpp"

namespace velmora::py {

// The TypeError for an object that is not an instance of the expected class.
PythonError type_mismatch(PyObject* obj, const char* expected_class);

PyResult<std::string> extract_text(PyObject* o);
PyResult<std::uint64_t> extract_u64(PyObject* o);
PyResult<std::uint32_t> extract_u32(PyObject* o);
PyResult<std::uint16_t> extract_u16(PyObject* o);
PyResult<std::uint8_t> extract_u8(PyObject* o);
PyResult<std::int64_t> extract_i64(PyObject* o);
PyResult<double> extract_f64(PyObject* o);
PyResult<bool> extract_bool(PyObject* o);

// Fixed texts for a str given where a sequence is expected.
inline constexpr const char* kStrNotList = "a str is not accepted where a list is expected";
inline constexpr const char* kStrNotBytes = "a str is not accepted where a byte sequence is expected";

// A text argument read in place: a view of the str's own UTF-8 form, valid for the call (the argument object
// outlives it). Same acceptance and errors as the std::string conversion, without the copy.
struct TextView {
    static constexpr bool borrows_argument = true;
    std::string_view text;
    static PyResult<TextView> from_py(PyObject* o);
};

// The storage of a bytes object, and of a bytearray; the latter is valid only until Python code runs (it may
// be resized), so copy it before converting anything else.
inline std::string_view bytes_view(PyObject* bytes) noexcept {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(bytes, &data, &size);  // cannot fail for a bytes object
    return {data, static_cast<std::size_t>(size)};
}
inline std::string_view bytearray_view(PyObject* bytearray) noexcept {
    return {PyByteArray_AsString(bytearray), static_cast<std::size_t>(PyByteArray_Size(bytearray))};
}

// A byte-sequence argument. A bytes object is viewed in place (it is immutable and outlives the call); every
// other form is copied, since converting later arguments may run Python code that changes a bytearray.
class Bytes {
public:
    static constexpr bool borrows_argument = true;
    Bytes() = default;
    std::string_view view() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    std::string take() && { return owned_ ? std::move(*owned_) : std::string(data_, size_); }

    static PyResult<Bytes> from_py(PyObject* o);

private:
    // The bytes: a bytes object's own storage, or the copy `owned_` holds (behind one pointer, so that the
    // usual argument, a bytes object, moves as three words and owns nothing).
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::unique_ptr<std::string> owned_;
};

// Reads the elements of a non-str sequence. The length is only a capacity hint, clamped and never trusted.
template <class F>
Status for_each_in_sequence(PyObject* o, F&& each);
PyResult<std::size_t> sequence_capacity_hint(PyObject* o);
Status check_list_argument(PyObject* o);

// A dict argument (a dict or a subclass), borrowed for the call.
struct Dict {
    static constexpr bool borrows_argument = true;
    PyObject* object = nullptr;
    static PyResult<Dict> from_py(PyObject* o);
};

// Any object, borrowed for the call; the body converts it itself.
struct Object {
    static constexpr bool borrows_argument = true;
    PyObject* object = nullptr;
    static PyResult<Object> from_py(PyObject* o) { return Object{o}; }
};

// --- What an omitted slot means -------------------------------------------------------------------------

// Omitted -> empty; given (None included) -> the inner conversion.
template <class X>
struct Omit : std::optional<X> {};
// Omitted -> empty outer; None -> given but empty inner; otherwise the inner conversion.
template <class X>
struct Given {
    bool given = false;
    std::optional<X> value;
};
// Omitted -> the default; given -> the inner conversion.
template <class X, auto V>
struct Def {
    X value;
    operator const X&() const noexcept { return value; }
};

// --- The conversion trait -------------------------------------------------------------------------------

template <class T>
struct FromPy;  // static PyResult<T> convert(PyObject* o), o never null

template <class T>
concept HasFromPy = requires(PyObject* o) {
    { T::from_py(o) } -> std::same_as<PyResult<T>>;
};

template <HasFromPy T>
struct FromPy<T> {
    static PyResult<T> convert(PyObject* o) { return T::from_py(o); }
};
template <>
struct FromPy<std::string> {
    static PyResult<std::string> convert(PyObject* o) { return extract_text(o); }
};
template <>
struct FromPy<std::uint64_t> {
    static PyResult<std::uint64_t> convert(PyObject* o) { return extract_u64(o); }
};
template <>
struct FromPy<std::uint32_t> {
    static PyResult<std::uint32_t> convert(PyObject* o) { return extract_u32(o); }
};
template <>
struct FromPy<std::uint16_t> {
    static PyResult<std::uint16_t> convert(PyObject* o) { return extract_u16(o); }
};
template <>
struct FromPy<std::uint8_t> {
    static PyResult<std::uint8_t> convert(PyObject* o) { return extract_u8(o); }
};
template <>
struct FromPy<std::int64_t> {
    static PyResult<std::int64_t> convert(PyObject* o) { return extract_i64(o); }
};
template <>
struct FromPy<double> {
    static PyResult<double> convert(PyObject* o) { return extract_f64(o); }
};
template <>
struct FromPy<bool> {
    static PyResult<bool> convert(PyObject* o) { return extract_bool(o); }
};
template <class X>
struct FromPy<std::optional<X>> {
    static PyResult<std::optional<X>> convert(PyObject* o) {
        if (o == Py_None) return std::optional<X>();
        VM_TRY(auto v, FromPy<X>::convert(o));
        return std::optional<X>(std::move(v));
    }
};
// A conversion whose value points into the argument object without holding it (a view of a str's text, a
// bytes object's storage, the object itself) says so; such a value cannot be an item of a sequence argument,
// whose items the iterator may free as soon as it moves on.
template <class X>
concept BorrowsArgument = requires { requires X::borrows_argument; };

template <class X>
struct FromPy<std::vector<X>> {
    static_assert(!BorrowsArgument<X>, "sequence items must be converted to values that own or hold them");
    static PyResult<std::vector<X>> convert(PyObject* o) {
        VM_CHECK(check_list_argument(o));
        std::vector<X> out;
        VM_TRY(std::size_t hint, sequence_capacity_hint(o));
        out.reserve(hint);
        VM_CHECK(for_each_in_sequence(o, [&](PyObject* item) -> Status {
            VM_TRY(auto v, FromPy<X>::convert(item));
            out.push_back(std::move(v));
            return Ok{};
        }));
        return out;
    }
};

// Converts one bound slot (null when the parameter was left out).
template <class T>
struct SlotConvert {
    static PyResult<T> convert(PyObject* o) {
        if (!o) VELMORA_FAULT("required argument slot left empty");
        return FromPy<T>::convert(o);
    }
};
template <class X>
struct SlotConvert<std::optional<X>> {
    static PyResult<std::optional<X>> convert(PyObject* o) {
        if (!o) return std::optional<X>();
        return FromPy<std::optional<X>>::convert(o);
    }
};
template <class X>
struct SlotConvert<Omit<X>> {
    static PyResult<Omit<X>> convert(PyObject* o) {
        Omit<X> out;
        if (!o) return out;
        VM_TRY(auto v, FromPy<X>::convert(o));
        out.emplace(std::move(v));
        return out;
    }
};
template <class X>
struct SlotConvert<Given<X>> {
    static PyResult<Given<X>> convert(PyObject* o) {
        Given<X> out;
        if (!o) return out;
        out.given = true;
        if (o == Py_None) return out;
        VM_TRY(auto v, FromPy<X>::convert(o));
        out.value.emplace(std::move(v));
        return out;
    }
};
template <class X, auto V>
struct SlotConvert<Def<X, V>> {
    static PyResult<Def<X, V>> convert(PyObject* o) {
        if (!o) {
            if constexpr (requires { V.view(); })
                return Def<X, V>{X(V.view())};
            else
                return Def<X, V>{X(V)};
        }
        VM_TRY(auto v, FromPy<X>::convert(o));
        return Def<X, V>{std::move(v)};
    }
};

// --- Sequence iteration ---------------------------------------------------------------------------------

template <class F>
Status for_each_in_sequence(PyObject* o, F&& each) {
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) return PythonError::fetch();
    while (PyObject* raw = PyIter_Next(it.get())) {
        PyRef item = PyRef::steal(raw);
        VM_CHECK(each(item.get()));
    }
    if (PyErr_Occurred()) return PythonError::fetch();
    return Ok{};
}

}  // namespace velmora::py

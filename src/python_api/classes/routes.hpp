// Python classes: NamespaceRef, SchemaRef, RouteRef.
#pragma once

#include "core/route.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

struct NamespaceRefV {
    static constexpr const char* py_name = "NamespaceRef";
    core::NamespaceKey key;
};
struct SchemaRefV {
    static constexpr const char* py_name = "SchemaRef";
    core::SchemaKey key;
};
// The str of an immutable text, made at its first use and handed out again after that. Only the object that
// owns it fills it: a copy of the value starts empty, so copying values never touches a Python object.
class TextCache {
public:
    TextCache() noexcept = default;
    TextCache(const TextCache&) noexcept {}
    TextCache& operator=(const TextCache&) noexcept { return *this; }

    PyResult<PyRef> get(std::string_view text) const {
        if (!str_) {
            PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
            if (!s) return PythonError::fetch();
            str_ = PyRef::steal(s);
        }
        return str_;
    }

private:
    mutable PyRef str_;
};

// A route object shares the engine's immutable route key, so handing routes to and from the engine never
// copies or re-validates them.
struct RouteRefV {
    static constexpr const char* py_name = "RouteRef";
    core::Route route;
    TextCache display;  // `display()`: the same str on every call
};

template <>
void describe<NamespaceRefV>(ClassBuilder<NamespaceRefV>& b);
template <>
void describe<SchemaRefV>(ClassBuilder<SchemaRefV>& b);
template <>
void describe<RouteRefV>(ClassBuilder<RouteRefV>& b);

}  // namespace velmora::py

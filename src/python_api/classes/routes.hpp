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
// A route object shares the engine's immutable route key, so handing routes to and from the engine never
// copies or re-validates them.
struct RouteRefV {
    static constexpr const char* py_name = "RouteRef";
    core::Route route;
};

template <>
void describe<NamespaceRefV>(ClassBuilder<NamespaceRefV>& b);
template <>
void describe<SchemaRefV>(ClassBuilder<SchemaRefV>& b);
template <>
void describe<RouteRefV>(ClassBuilder<RouteRefV>& b);

}  // namespace velmora::py

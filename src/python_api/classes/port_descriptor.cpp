// The bodies and class tables of PortDescriptor.
#include "python_api/classes/port_descriptor.hpp"

namespace velmora::py {

namespace {

// Only the route needs its own reader, because the text comes from the route key's display(). The
// other getters read plain members of the record through member<>.
std::string_view descriptor_route_display(const PortDescriptorV& d) { return d.value.route->display(); }

}  // namespace

template <>
void describe<PortDescriptorV>(ClassBuilder<PortDescriptorV>& b) {
    using D = core::PortDescriptor;
    using V = PortDescriptorV;
    // Every getter reads the object's own copy of the record, so a descriptor keeps showing the
    // values it was made with.
    b.getter<"route_display", &descriptor_route_display>()
        .getter<"human_description", &member<&V::value, &D::human_description>>()
        .getter<"payload_open_policy", &member<&V::value, &D::payload_open_policy>>()
        .getter<"backpressure_policy", &member<&V::value, &D::backpressure_policy>>()
        .getter<"debug_enabled", &member<&V::value, &D::debug_enabled>>();
}

}  // namespace velmora::py

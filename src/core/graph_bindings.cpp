// Write bindings in the graph: registering a binding makes it the mirror of its request route. The mirror
// itself is one step of propagation (graph_propagation.cpp): every fully propagated emit on a bound request
// route is copied onto the binding's desired route.
#include "core/graph_core.hpp"

#include <string>
#include <utility>

#include "base/fault.hpp"

namespace velmora::core {

void GraphCore::register_binding(const std::string& name, WriteBinding b) {
    if (base::Status valid = validate_write_binding(b); !valid)
        base::internal_fault("invalid write binding: " + valid.error().message);
    RouteState& request = register_route(b.request);
    register_route(b.desired);
    register_route(b.reported);
    register_route(b.effective);
    if (b.ack) register_route(b.ack);
    auto binding = std::make_shared<const WriteBinding>(std::move(b));
    request.binding = binding;
    request.routed = true;  // for good: disconnect keeps a bound request route routed
    // A binding replaced here stays its own request route's mirror when that route differs.
    bindings_.insert_or_assign(name, std::move(binding));
}

}  // namespace velmora::core

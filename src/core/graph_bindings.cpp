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
    // Everything that allocates comes first: the registrations, the shared binding and a new name's map node.
    PendingRegistrations pending;
    RouteState& request = state_of(b.request);
    prepare_registration(request, pending);
    for (const Route* r : {&b.desired, &b.reported, &b.effective, &b.ack})
        if (*r) prepare_registration(state_of(*r), pending);
    auto binding = std::make_shared<const WriteBinding>(std::move(b));
    auto it = bindings_.find(name);
    decltype(bindings_)::node_type node;
    if (it == bindings_.end()) node = detached_node<decltype(bindings_)>(name, binding);
    const Changing ch = begin_change();
    commit_registration(ch, pending);
    bind(ch, request, std::move(binding), std::move(node), it);
}

void GraphCore::bind(const Changing&, RouteState& request, std::shared_ptr<const WriteBinding> binding,
                     BindingNode node, BindingIt at) noexcept {
    request.binding = binding;
    request.routed = true;  // for good: disconnect keeps a bound request route routed
    // A binding replaced here stays its own request route's mirror when that route differs.
    if (node) bindings_.insert(std::move(node));
    else at->second = std::move(binding);
}

}  // namespace velmora::core

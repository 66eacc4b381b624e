// Propagation and connections: fanning a routed emit's envelope out along a write binding and the route's
// connection sinks (one hop), then handing it to the mailbox step; connecting and disconnecting routes.
#include "core/graph_core.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {

void GraphCore::propagate(Changing ch, RouteState& st, Envelope e, bool follow, EnvelopeList& out) {
    if (!follow) {
        out.push_back(e);
        mailbox_step(ch, st, e, out);
        return;
    }
    // A copy: the emits below may change the sink list it came from.
    std::vector<RouteState*> sinks = st.sinks;
    {
        SharedPayload bytes = open_fanout(ch, st, e, sinks.size(), out);
        for (RouteState* sink : sinks) {
            Envelope copy = emit_to(*sink, bytes, e->producer, e->control_epoch());
            propagate(ch, *sink, std::move(copy), false, out);  // one hop: the sink's own sinks are not followed
        }
    }
    mailbox_step(ch, st, e, out);
}

SharedPayload GraphCore::open_fanout(Changing, RouteState& st, const Envelope& e, std::size_t sinks, EnvelopeList& out) {
    // A copy: the emit below may change the route's binding.
    std::shared_ptr<const WriteBinding> binding = st.binding;
    // Room for what this fan-out appends, growing by at least half so that a long chain of deliveries does
    // not copy the list at every step.
    const std::size_t need = out.size() + 1 + (binding ? 1 : 0) + sinks;
    make_room(out, need - out.size());
    out.push_back(e);
    SharedPayload bytes;
    if (binding || sinks != 0) bytes = payload_bytes_of(*e);
    if (binding) {
        // The mirror on the desired route is not propagated further.
        if (st.reconciler_text.empty()) st.reconciler_text = base::SharedText(st.route->display());
        ProducerRef reconciler{st.reconciler_text, producer_kind::Reconciler};
        out.push_back(emit_to(state_of(binding->desired), bytes, std::move(reconciler), e->control_epoch()));
    }
    return bytes;
}

bool GraphCore::connect(const Route& source, const Route& sink) {
    PendingRegistrations pending;
    RouteState& s = state_of(source);
    prepare_registration(s, pending);
    RouteState& t = state_of(sink);
    prepare_registration(t, pending);
    // The source's sink list holds exactly its edges, so a duplicate is found without scanning the whole graph
    // (both routes of an edge are registered already).
    if (std::find(s.sinks.begin(), s.sinks.end(), &t) != s.sinks.end()) return false;
    make_room(edges_, 1);
    make_room(s.sinks, 1);
    const Changing ch = begin_change();
    commit_registration(ch, pending);
    edges_.push_back({&s, &t});
    s.sinks.push_back(&t);
    s.routed = true;
    // A mailbox's queue waiting for its first sink is delivered now; a failure part way leaves what it has
    // not delivered queued.
    EnvelopeList delivered;  // a connect answers only whether the edge is new
    drain_mailbox(ch, s, delivered);
    return true;
}

bool GraphCore::disconnect(const Route& source, const Route& sink) {
    RouteState* s = find_mut(source);
    RouteState* t = find_mut(sink);
    if (!s || !t) return false;
    auto it = std::find_if(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.source == s && e.sink == t; });
    if (it == edges_.end()) return false;
    edges_.erase(it);
    std::erase(s->sinks, t);
    s->routed = s->binding || !s->sinks.empty() || s->mailbox_in != nullptr;
    return true;
}

}  // namespace velmora::core

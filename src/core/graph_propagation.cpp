// Propagation and connections: fanning a routed emit's envelope out along a write binding and the route's
// connection sinks (one hop), then handing it to the mailbox step; connecting and disconnecting routes.
// Propagation runs inside a journaled change: each step records its undo before it changes anything.
#include "core/graph_core.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {

void GraphCore::propagate(const Changing& ch, RouteState& st, Envelope e, EnvelopeList& out) {
    // A copy: the emits below may change the sink list it came from.
    std::vector<RouteState*> sinks(st.sinks.begin(), st.sinks.end());
    {
        SharedPayload bytes = open_fanout(ch, st, e, sinks.size(), out);
        for (RouteState* sink : sinks) {
            // One hop: the sink's own sinks are not followed.
            Envelope copy = emit_step(ch, *sink, bytes, e->producer, e->control_epoch());
            out.push_back(copy);
            mailbox_step(ch, *sink, copy, out);
        }
    }
    mailbox_step(ch, st, e, out);
}

SharedPayload GraphCore::open_fanout(const Changing& ch, RouteState& st, const Envelope& e, std::size_t sinks,
                                     EnvelopeList& out) {
    // A copy: the emit below may change the route's binding.
    std::shared_ptr<const WriteBinding> binding = st.binding;
    // Room for what this fan-out appends, growing by at least half so that a long chain of deliveries does
    // not copy the list at every step.
    make_room(out, 1 + (binding ? 1 : 0) + sinks);
    out.push_back(e);
    SharedPayload bytes;
    if (binding || sinks != 0) bytes = payload_bytes_of(*e);
    if (binding) {
        // The mirror on the desired route is not propagated further.
        if (st.reconciler_text.empty()) st.reconciler_text = base::SharedText(st.route->display());
        ProducerRef reconciler{st.reconciler_text, producer_kind::Reconciler};
        out.push_back(emit_step(ch, state_of(binding->desired), bytes, std::move(reconciler), e->control_epoch()));
    }
    return bytes;
}

std::pair<RouteState*, RouteState*> GraphCore::prepare_pair(const Route& a, const Route& b,
                                                            PendingRegistrations& pending) {
    RouteState& s = state_of(a);
    prepare_registration(s, pending);
    RouteState& t = state_of(b);
    prepare_registration(t, pending);
    return {&s, &t};
}

bool GraphCore::connect(const Route& source, const Route& sink) {
    PendingRegistrations pending;
    auto [s, t] = prepare_pair(source, sink, pending);
    // The source's sink list holds exactly its edges, so a duplicate is found without scanning the whole graph
    // (both routes of an edge are registered already).
    if (std::find(s->sinks.begin(), s->sinks.end(), t) != s->sinks.end()) return false;
    make_room(edges_, 1);
    make_room(s->sinks, 1);
    // A mailbox's queue waiting for its first sink is delivered now, as a step of the same change.
    return journaled([&](const Changing& ch) {
        journal_.reserve(pending.count + 1);
        commit_registration(ch, pending);
        ConnectionUndo& r = journal_.add<ConnectionUndo>();
        r.source = s;
        r.was_routed = s->routed;
        edges_.push_back({s, t});
        s->sinks.push_back(t);
        s->routed = true;
        EnvelopeList delivered;  // a connect answers only whether the edge is new
        drain_mailbox(ch, *s, delivered);
        return true;
    });
}

bool GraphCore::disconnect(const Route& source, const Route& sink) {
    const RouteState* s = find(source);
    const RouteState* t = find(sink);
    if (!s || !t) return false;
    auto it = std::find_if(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.source == s && e.sink == t; });
    if (it == edges_.end()) return false;
    unlink(begin_change(), *it);
    return true;
}

void GraphCore::unlink(const Changing&, Edge edge) noexcept {
    RouteState* s = edge.source;
    edges_.erase(std::find_if(edges_.begin(), edges_.end(),
                              [&](const Edge& e) { return e.source == s && e.sink == edge.sink; }));
    std::erase(s->sinks, edge.sink);
    s->routed = s->binding || !s->sinks.empty() || s->mailbox_in != nullptr;
}

}  // namespace velmora::core

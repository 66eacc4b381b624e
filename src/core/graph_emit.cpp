// Writing into one route: building an envelope (sequence number, marks, times, stored payload) and making
// it the route's latest, with its history, audit and trim; the single-route emits that refuse a routed
// route; and `emit_one`, which writes into the route and hands a routed route's envelope to propagation.
#include "core/graph_core.hpp"

#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "platform/system.hpp"

namespace velmora::core {

Envelope GraphCore::build_envelope(RouteState& st, SharedPayload payload, ProducerRef producer,
                                   std::optional<std::uint64_t> control_epoch) {
    std::uint64_t seq = 1;
    if (st.latest) {
        if (st.latest->seq_source == std::numeric_limits<std::uint64_t>::max())
            base::internal_fault("route sequence overflowed u64");
        seq = st.latest->seq_source + 1;
    }
    auto e = make_envelope_for(payload);  // one allocation with the payload's bytes when they were made with room
    // Registered once the envelope is made, so that an emit into a new route that finds no memory for its
    // envelope leaves the route as it was.
    if (!st.registered()) registered(st);
    e->route = st.route;
    e->producer = std::move(producer);
    e->set_clock_domain(st.clock_domain);
    e->set_credit_class(st.credit_class);
    e->set_capabilities(st.capabilities);
    // The causality id "control-epoch-<epoch>" follows from the control epoch (ClosedEnvelope::causality_id).
    e->taints = st.builder_marks[control_epoch.has_value()];
    e->set_time_ms(platform::unix_ms(platform::wall_clock_now()));
    e->set_control_epoch(control_epoch);
    e->seq_source = seq;
    // Everything above only allocated (or registered, which sets the change mark itself): the emit's
    // changes begin here.
    begin_change();
    store_payload(st, seq, payload);
    e->payload = std::move(payload);
    return e;
}

Envelope GraphCore::emit_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                            std::optional<std::uint64_t> control_epoch) {
    Envelope e = build_envelope(st, std::move(payload), std::move(producer), control_epoch);
    Envelope old = std::exchange(st.latest, e);
    const bool old_newest = was_newest(st, old);
    push_history(st, e);
    record_write_audit(st, e->producer.producer_id, e->seq_source);
    trim_history(st, st.cap);
    release_replaced(st, old, old_newest);
    return e;
}

// The same effects as `emit_to` with the audit recorded first, while the latest envelope and the history
// are still those from before this emit.
void GraphCore::emit_shared_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                               std::optional<std::uint64_t> control_epoch) {
    Envelope e = build_envelope(st, std::move(payload), std::move(producer), control_epoch);
    record_write_audit(st, e->producer.producer_id, e->seq_source);
    Envelope old = std::exchange(st.latest, e);
    const bool old_newest = was_newest(st, old);
    push_history(st, std::move(e));
    trim_history(st, st.cap);
    release_replaced(st, old, old_newest);
}

Envelope GraphCore::emit_one(const Route& route, SharedPayload payload, ProducerRef producer,
                             std::optional<std::uint64_t> control_epoch, EnvelopeList& routed) {
    RouteState& st = state_of(route);
    Envelope e = emit_to(st, std::move(payload), std::move(producer), control_epoch);
    if (!st.routed) return e;
    propagate(st, std::move(e), true, routed);
    return nullptr;
}

RouteState* GraphCore::unrouted_state(const Route& route) {
    RouteState& st = state_of(route);
    return st.routed ? nullptr : &st;
}

Envelope GraphCore::emit_single_if_unrouted(const Route& route, SharedPayload payload, ProducerRef producer,
                                            std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return nullptr;
    return emit_to(*st, std::move(payload), std::move(producer), control_epoch);
}

bool GraphCore::emit_single_if_unrouted_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                             std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return false;
    emit_shared_to(*st, std::move(payload), std::move(producer), control_epoch);
    return true;
}

}  // namespace velmora::core

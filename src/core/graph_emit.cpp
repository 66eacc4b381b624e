// Writing into one route: building an envelope (sequence number, marks, times, stored payload) and making
// it the route's latest, with its history, audit and trim; the single-route emits that refuse a routed
// route; and `emit_one`, which writes into the route and hands a routed route's envelope to propagation.
#include "core/graph_core.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "platform/system.hpp"

namespace velmora::core {

// Inline in the emits of this file, which are the hot ones; `prepare_emit` is the same for the other files.
[[gnu::always_inline]] inline GraphCore::EmitRoom GraphCore::make_emit_room(RouteState& st, SharedPayload& payload,
                                                                            const ProducerRef& producer) {
    EmitRoom room;  // filled in place: the usual emit moves nothing out of it
    room.seq = 1;
    if (st.latest) {
        if (st.latest->seq_source == std::numeric_limits<std::uint64_t>::max())
            base::internal_fault("route sequence overflowed u64");
        room.seq = st.latest->seq_source + 1;
    }
    if (!st.payloads.has_room(1) || !st.history.has_room(1)) [[unlikely]] make_route_room(st);
    // One producer writing again (the usual case) holds the very text the slot was recorded with.
    if (st.audit_writer_slot < st.audit.size() && &producer.producer_id.str() == &st.audit_writer.str()) {
        room.audit.slot = st.audit_writer_slot;
        room.audit.remembered = true;
    } else {
        room.audit = find_write_entry(st, producer.producer_id);
    }
    // One allocation with the payload's bytes when they were made with room; last, since it claims that room.
    room.envelope = make_envelope_for(payload);
    return room;
}

// Room for one more envelope in the route's history and store. A bounded history holds at most its cap and the
// envelope being appended, the store one more: the rings grow no further than that.
[[gnu::noinline]] void GraphCore::make_route_room(RouteState& st) {
    const std::size_t bound = st.cap ? static_cast<std::size_t>(std::min<std::uint64_t>(*st.cap, SIZE_MAX - 2)) + 2
                                     : static_cast<std::size_t>(-1);
    st.payloads.make_room(1, bound);
    st.history.make_room(1, bound);
}

GraphCore::EmitRoom GraphCore::prepare_emit(RouteState& st, SharedPayload& payload, const ProducerRef& producer) {
    return make_emit_room(st, payload, producer);
}

// Inline in the emits of this file, like `make_emit_room`; `commit_emit` is the same for the other files.
[[gnu::always_inline]] inline const Envelope& GraphCore::write_emit(Changing ch, RouteState& st, EmitRoom& room,
                                                                    SharedPayload& payload, ProducerRef& producer,
                                                                    std::optional<std::uint64_t> control_epoch,
                                                                    const TaintList* marks, AuditOrder order) {
    const std::uint64_t seq = room.seq;
    NewEnvelope& e = room.envelope;
    e->route = st.route;
    e->producer = std::move(producer);
    e->set_clock_domain(st.clock_domain);
    e->set_credit_class(st.credit_class);
    e->set_capabilities(st.capabilities);
    // The causality id "control-epoch-<epoch>" follows from the control epoch (ClosedEnvelope::causality_id).
    e->taints = marks ? *marks : st.builder_marks[control_epoch.has_value()];
    e->set_time_ms(platform::unix_ms(platform::wall_clock_now()));
    e->set_control_epoch(control_epoch);
    e->seq_source = seq;
    store_payload(ch, st, seq, payload);
    e->payload = std::move(payload);
    Envelope made = std::move(e);
    const base::SharedText& producer_id = made->producer.producer_id;
    if (order == AuditOrder::BeforeLatest) record_write_audit(ch, st, room.audit, producer_id, seq);
    Envelope old = std::exchange(st.latest, made);
    const bool old_newest = was_newest(st, old);
    push_history(ch, st, std::move(made));  // the latest envelope keeps the record, and with it the producer
    if (order == AuditOrder::AfterHistory) record_write_audit(ch, st, room.audit, producer_id, seq);
    trim_history(ch, st, st.cap);
    release_replaced(ch, st, old, old_newest);
    return st.latest;
}

const Envelope& GraphCore::commit_emit(Changing ch, RouteState& st, EmitRoom& room, SharedPayload& payload,
                                       ProducerRef& producer, std::optional<std::uint64_t> control_epoch,
                                       const TaintList* marks, AuditOrder order) {
    return write_emit(ch, st, room, payload, producer, control_epoch, marks, order);
}

[[gnu::always_inline]] inline const Envelope& GraphCore::emit_in_place(RouteState& st, SharedPayload& payload,
                                                                       ProducerRef& producer,
                                                                       std::optional<std::uint64_t> control_epoch,
                                                                       const TaintList* marks, AuditOrder order) {
    if (!st.registered()) [[unlikely]]
        return emit_to_new(st, std::move(payload), std::move(producer), control_epoch, marks, order);
    EmitRoom room = make_emit_room(st, payload, producer);
    return write_emit(begin_change(), st, room, payload, producer, control_epoch, marks, order);
}

const Envelope& GraphCore::emit_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                                   std::optional<std::uint64_t> control_epoch, const TaintList* marks,
                                   AuditOrder order) {
    return emit_in_place(st, payload, producer, control_epoch, marks, order);
}

// A new route is registered with its first emit, made ready together with it.
[[gnu::noinline]] const Envelope& GraphCore::emit_to_new(RouteState& st, SharedPayload payload, ProducerRef producer,
                                                         std::optional<std::uint64_t> control_epoch,
                                                         const TaintList* marks, AuditOrder order) {
    PendingRegistrations pending;
    prepare_registration(st, pending);
    EmitRoom room = prepare_emit(st, payload, producer);
    const Changing ch = begin_change();
    commit_registration(ch, pending);
    return commit_emit(ch, st, room, payload, producer, control_epoch, marks, order);
}

// The same effects as `emit_to` with the audit recorded first, while the latest envelope and the history are
// still those from before this emit.
void GraphCore::emit_shared_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                               std::optional<std::uint64_t> control_epoch) {
    emit_to(st, std::move(payload), std::move(producer), control_epoch, nullptr, AuditOrder::BeforeLatest);
}

Envelope GraphCore::emit_one(const Route& route, SharedPayload payload, ProducerRef producer,
                             std::optional<std::uint64_t> control_epoch, EnvelopeList& routed) {
    RouteState& st = state_of(route);
    if (st.routed) {
        // The first step of propagation made ready with the emit: room in the list for the envelope, its
        // mirror and its sinks, and in the queue of the mailbox the route feeds. A write into a mailbox that
        // waits for its first sink then changes nothing when it finds no memory.
        make_room(routed, 1 + (st.binding ? 1 : 0) + st.sinks.size());
        if (st.mailbox_in) st.mailbox_in->make_room(1);
    }
    Envelope e = emit_in_place(st, payload, producer, control_epoch, nullptr, AuditOrder::AfterHistory);
    if (!st.routed) return e;
    propagate(begin_change(), st, std::move(e), true, routed);  // the mark is set already: the emit changed the route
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
    return emit_in_place(*st, payload, producer, control_epoch, nullptr, AuditOrder::AfterHistory);
}

bool GraphCore::emit_single_if_unrouted_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                             std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return false;
    emit_in_place(*st, payload, producer, control_epoch, nullptr, AuditOrder::BeforeLatest);
    return true;
}

}  // namespace velmora::core

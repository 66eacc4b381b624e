// Writing into one route: the single-route emits that refuse a routed route, one emit as a call of its own or
// as a step of a change under way, and `emit_one`, which writes into the route and hands a routed route's
// envelope to propagation inside a journaled change.
#include "core/graph_write.hpp"

namespace velmora::core {

// Room for one more envelope in the route's history and store. A bounded history holds at most its cap and the
// envelope being appended, the store one more: the rings grow no further than that.
[[gnu::noinline]] void GraphCore::make_route_room(RouteState& st) {
    const std::size_t bound = st.cap ? static_cast<std::size_t>(std::min<std::uint64_t>(*st.cap, SIZE_MAX - 2)) + 2
                                     : static_cast<std::size_t>(-1);
    st.payloads.make_room(1, bound);
    st.history.make_room(1, bound);
}

// What a write changes of the route's scalars, kept so that its undo can put them back.
[[gnu::noinline]] UndoRecord& GraphCore::note_write(UndoJournal& journal, RouteState& st, const EmitRoom& room) {
    UndoRecord& r = journal.add(UndoRecord::Kind::Write);
    r.route = &st;
    r.env = st.latest;
    r.descents = st.history_descents;
    r.flag = st.has_history;
    r.writer = st.audit_writer;
    r.writer_slot = st.audit_writer_slot;
    r.number = room.seq;
    r.audit_appended = !room.audit.remembered && room.audit.entry;
    r.index = room.audit.slot;
    if (!r.audit_appended && r.index < st.audit.size()) r.seq = st.audit[r.index].seq_source;
    return r;
}

const Envelope& GraphCore::emit_alone(RouteState& st, SharedPayload& payload, ProducerRef& producer,
                                      std::optional<std::uint64_t> control_epoch, AuditOrder order) {
    if (!st.registered()) [[unlikely]] {
        // A new route is registered with its first emit, made ready together with it.
        PendingRegistrations pending;
        prepare_registration(st, pending);
        EmitRoom room = prepare_write(st, payload, producer);
        const Changing ch = begin_change();
        commit_registration(ch, pending);
        return write(ch, st, room, payload, producer, control_epoch, nullptr, order);
    }
    EmitRoom room = prepare_write(st, payload, producer);
    return write(begin_change(), st, room, payload, producer, control_epoch, nullptr, order);
}

const Envelope& GraphCore::emit_step(const Changing& ch, RouteState& st, SharedPayload payload, ProducerRef producer,
                                     std::optional<std::uint64_t> control_epoch, const TaintList* marks,
                                     AuditOrder order) {
    if (!st.registered()) [[unlikely]] register_in(ch, st);
    EmitRoom room = prepare_write(st, payload, producer);
    return write(ch, st, room, payload, producer, control_epoch, marks, order);
}

Envelope GraphCore::emit_one(const Route& route, SharedPayload payload, ProducerRef producer,
                             std::optional<std::uint64_t> control_epoch, EnvelopeList& routed) {
    RouteState& st = state_of(route);
    if (!st.routed) return emit_alone(st, payload, producer, control_epoch, AuditOrder::AfterHistory);
    journaled([&](const Changing& ch) {
        Envelope e = emit_step(ch, st, std::move(payload), std::move(producer), control_epoch);
        propagate(ch, st, std::move(e), routed);
    });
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
    return emit_alone(*st, payload, producer, control_epoch, AuditOrder::AfterHistory);
}

bool GraphCore::emit_single_if_unrouted_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                             std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return false;
    emit_alone(*st, payload, producer, control_epoch, AuditOrder::BeforeLatest);
    return true;
}

}  // namespace velmora::core

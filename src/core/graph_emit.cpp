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

VELMORA_EMIT_STEP const Envelope& GraphCore::emit_alone(RouteState& st, SharedPayload& payload, ProducerRef& producer,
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

Envelope GraphCore::emit_one(const Route& route, SharedPayload& payload, ProducerRef& producer,
                             std::optional<std::uint64_t> control_epoch, EnvelopeList& routed, std::size_t answers,
                             std::size_t* needed) {
    RouteState& st = state_of(route);
    if (!st.routed) {
        if (answers != kAnyAnswers && answers != 1) [[unlikely]] {
            *needed = 1;
            return nullptr;
        }
        return emit_alone(st, payload, producer, control_epoch, AuditOrder::AfterHistory);
    }
    if (const std::size_t count = planned_count(st)) {
        if (answers != kAnyAnswers && answers != count) {
            *needed = count;
            return nullptr;
        }
        fan_out_planned(st, payload, producer, control_epoch, routed);
        return nullptr;
    }
    // The count of a propagation through mailboxes is known once it has run: one that differs from the
    // answers made ready is undone at once, under the same lock, so that the caller's answer, once the count
    // matches, is only filled in: nothing can fail after the change, and no code the filling runs (a garbage
    // collection) can change the graph between the change and its answer.
    const bool counted = answers != kAnyAnswers;
    if (counted) hold_next_ = true;
    journaled([&](const Changing& ch) {
        // Copies when the run may be undone for its count: the caller emits the same payload again.
        Envelope e = counted ? emit_step(ch, st, payload, producer, control_epoch)
                             : emit_step(ch, st, std::move(payload), std::move(producer), control_epoch);
        propagate(ch, st, std::move(e), routed);
    });
    if (counted) {
        if (routed.size() != answers) {
            *needed = routed.size();
            routed.clear();
            undo_held(journal_number_);
            change_begun_ = false;  // the graph is as it was
        } else {
            forget_held();
        }
    }
    return nullptr;
}

// A routed emit whose propagation is one hop that reaches no mailbox: the route's own write, its binding's
// mirror and one copy per sink, each into a registered route of its own. Every write is made ready before the
// first changes anything (the route's own first, so that it may take the record room of the payload's block),
// then all are written: nothing to undo.
std::size_t GraphCore::planned_count(const RouteState& st) {
    if (st.mailbox_in || !st.registered()) return 0;
    const RouteState* mirror = nullptr;
    if (st.binding) {
        mirror = find(st.binding->desired);
        if (!mirror || !mirror->registered() || mirror == &st || mirror->mailbox_in) return 0;
    }
    const std::size_t n = st.sinks.size();
    for (std::size_t i = 0; i < n; ++i) {
        const RouteState* sink = st.sinks[i];
        if (sink == &st || sink == mirror || sink->mailbox_in || !sink->registered()) return 0;
        for (std::size_t j = 0; j < i; ++j)
            if (st.sinks[j] == sink) return 0;
    }
    return 1 + (mirror ? 1 : 0) + n;
}

void GraphCore::fan_out_planned(RouteState& st, SharedPayload& payload, ProducerRef& producer,
                                std::optional<std::uint64_t> control_epoch, EnvelopeList& out) {
    RouteState* mirror = st.binding ? find_mut(st.binding->desired) : nullptr;
    const std::size_t n = st.sinks.size();
    make_room(out, 1 + (mirror ? 1 : 0) + n);
    EmitRoom own = prepare_write(st, payload, producer);
    // The sinks' writes, in the graph's scratch list (kept with its room for the next emit).
    auto& rooms = planned_rooms_;
    rooms.clear();
    if (rooms.capacity() < n + 1) rooms.reserve(std::max(n + 1, 2 * rooms.capacity()));
    auto& bytes = planned_bytes_;
    bytes.clear();
    if (bytes.capacity() < n + 1) bytes.reserve(std::max(n + 1, 2 * bytes.capacity()));
    auto& producers = planned_producers_;
    producers.clear();
    if (producers.capacity() < n + 1) producers.reserve(std::max(n + 1, 2 * producers.capacity()));
    if (mirror) {
        if (st.reconciler_text.empty()) st.reconciler_text = base::SharedText(st.route->display());
        bytes.push_back(payload);
        producers.push_back(ProducerRef{st.reconciler_text, producer_kind::Reconciler});
        rooms.push_back(prepare_write(*mirror, bytes.back(), producers.back()));
    }
    for (RouteState* sink : st.sinks) {
        bytes.push_back(payload);
        producers.push_back(producer);
        rooms.push_back(prepare_write(*sink, bytes.back(), producers.back()));
    }
    const Changing ch = begin_change();
    const Envelope& e = write(ch, st, own, payload, producer, control_epoch);
    out.push_back(e);
    std::size_t k = 0;
    if (mirror) {
        out.push_back(write(ch, *mirror, rooms[0], bytes[0], producers[0], e->control_epoch()));
        k = 1;
    }
    for (RouteState* sink : st.sinks) {
        out.push_back(write(ch, *sink, rooms[k], bytes[k], producers[k], e->control_epoch()));
        ++k;
    }
    rooms.clear();
    bytes.clear();
    producers.clear();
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

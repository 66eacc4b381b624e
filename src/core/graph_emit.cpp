// Writing into one route: the single-route emits that refuse a routed route, one emit as a call of its own or
// as a step of a change under way, and `emit_one`, which writes into a routed route and its propagation as
// planned ahead, or, when it cannot be planned, inside a journaled change.
#include "core/graph_write.hpp"

#include "base/belief.hpp"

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
    if (const std::size_t count = plan_propagation(st)) {
        if (answers != kAnyAnswers && answers != count) {
            *needed = count;
            return nullptr;
        }
        write_planned(payload, producer, control_epoch, routed);
        return nullptr;
    }
    // The count of a propagation that could not be planned is known once it has run: one that differs from the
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

// Walks the propagation in the order `propagate` and the deliveries' work list run it (depth first: a sink's
// mailbox delivers, and its deliveries fan out, before the next sink is written), recording each write and
// each mailbox step. It changes nothing a caller can see (it marks the routes it writes with the plan's
// number); it gives up (0) on any shape whose writes could depend on one another: a route written twice, a
// drain that would find envelopes waiting or a queue without room. A mailbox is reached through the one route
// that is its ingress, so one reached twice is a route written twice.
std::size_t GraphCore::plan_propagation(RouteState& st) {
    auto& steps = planned_steps_;
    auto& fanouts = planned_fanouts_;
    steps.clear();
    fanouts.clear();
    const std::uint64_t mark = ++plan_number_;
    std::uint32_t writes = 0;
    auto add_write = [&](RouteState* route, RouteState* mirrored) {
        if (route->plan_mark == mark) return false;
        // Every route a plan reaches is registered: the emitted one is routed (made so by a registration), and
        // a connection registers both its ends, a mailbox its two routes, a binding all of its own.
        if (VELMORA_NEVER(!route->registered())) return false;
        route->plan_mark = mark;
        steps.push_back({PlannedStep::Kind::Write, writes++, route, mirrored, nullptr});
        return true;
    };
    // A write whose envelope fans out: its binding's mirror now, its sinks as the walk reaches them, then its
    // own mailbox step.
    auto add_fanout = [&](RouteState* route) {
        const std::uint32_t w = writes;
        if (!add_write(route, nullptr)) return false;
        if (route->binding) {
            RouteState* mirror = find_mut(route->binding->desired);
            // The binding registered its mirror with itself.
            if (VELMORA_NEVER(!mirror)) return false;
            const bool mirrored = add_write(mirror, route);  // the mirror is not propagated further
            // Only the emitted route has a binding (a delivery's route, on the read plane, is no request), and
            // its mirror is on the shadow layer, where no request route is: the plan's second write.
            if (VELMORA_NEVER(!mirrored)) return false;
        }
        fanouts.push_back({route, w, 0});
        return true;
    };
    auto add_mailbox_step = [&](RouteState* route, std::uint32_t w) {
        MailboxState* box = route->mailbox_in;
        if (!box) return true;
        RouteState* egress = find_mut(box->egress_route);
        // A mailbox registers its egress route with itself and is the one mailbox delivering there: both its
        // routes are made from its name, and a name holds one mailbox.
        if (VELMORA_NEVER(!egress || egress->mailbox_out != box)) return false;
        if (egress->sinks.empty()) {
            // No sink to deliver to: the envelope waits in the queue, or meets the overflow policy of a full
            // one, as propagation's offer does; the offer allocates only the queue room made ready with the
            // writes. No mailbox is draining: a plan is made only by an emit that begins a call.
            if (VELMORA_NEVER(box->draining())) return false;
            steps.push_back({PlannedStep::Kind::Queue, w, nullptr, nullptr, box});
            return true;
        }
        // Envelopes waiting are delivered first, and a queue without room follows its overflow policy: what
        // is delivered then depends on the queue, so the propagation runs as it comes.
        if (!box->queue().empty() || box->capacity == 0) return false;
        steps.push_back({PlannedStep::Kind::Deliver, 0, nullptr, nullptr, box});
        return add_fanout(egress);  // the delivery, on the egress route
    };
    const bool started = add_fanout(&st);
    // The emitted route is routed, hence registered, and the plan's first write.
    if (VELMORA_NEVER(!started)) return 0;
    while (!fanouts.empty()) {
        PlannedFanOut& f = fanouts.back();
        if (f.next < f.route->sinks.size()) {
            RouteState* sink = f.route->sinks[f.next++];  // one hop: the sink's own sinks are not followed
            const std::uint32_t w = writes;
            if (!add_write(sink, nullptr) || !add_mailbox_step(sink, w)) return 0;
            continue;
        }
        const PlannedFanOut done = f;
        fanouts.pop_back();
        if (!add_mailbox_step(done.route, done.write)) return 0;
    }
    planned_writes_ = writes;
    return writes;
}

// Every write of the plan is made ready, in the plan's order (the route's own first, so that it may take the
// record room of the payload's block), before the first changes anything; then all are written, each envelope
// appended to `out` as it is made, with the mailboxes' steps between them: nothing can fail, nothing to undo.
// Every write carries what propagation hands each step along: the emit's payload block and control epoch, and
// the emit's producer or, for a mirror, its route's reconciler. One call site each of the two steps keeps the
// code they inline in one copy.
void GraphCore::write_planned(SharedPayload& payload, ProducerRef& producer, std::optional<std::uint64_t> control_epoch,
                              EnvelopeList& out) {
    const std::size_t n = planned_writes_;
    make_room(out, n);
    // The prepared writes, in the graph's scratch list (kept with its room for the next emit), emptied however
    // this ends.
    auto& rooms = planned_rooms_;
    struct Emptied {
        std::vector<EmitRoom>& rooms;
        ~Emptied() { rooms.clear(); }
    } emptied{rooms};
    if (rooms.capacity() < n) rooms.reserve(std::max(n, 2 * rooms.capacity()));
    for (const PlannedStep& s : planned_steps_) {
        if (s.kind == PlannedStep::Kind::Queue) {
            s.box->make_room(1);
        } else if (s.kind == PlannedStep::Kind::Write) {
            ProducerRef reconciler;
            if (s.mirrored) {
                RouteState& m = *s.mirrored;
                if (m.reconciler_text.empty()) m.reconciler_text = base::SharedText(m.route->display());
                reconciler = ProducerRef{m.reconciler_text, producer_kind::Reconciler};
            }
            rooms.push_back(prepare_write(*s.route, payload, s.mirrored ? reconciler : producer));
        }
    }
    const Changing ch = begin_change();
    const std::size_t first = out.size();
    // The payload and producer pass into the route's own envelope; every later write takes its own reference.
    const ClosedEnvelope* made = nullptr;
    for (const PlannedStep& s : planned_steps_) {
        switch (s.kind) {
            case PlannedStep::Kind::Write: {
                SharedPayload bytes = made ? made->payload : std::move(payload);
                ProducerRef who = s.mirrored ? ProducerRef{s.mirrored->reconciler_text, producer_kind::Reconciler}
                                             : made ? made->producer : std::move(producer);
                out.push_back(write(ch, *s.route, rooms[s.write], bytes, who, control_epoch));
                if (!made) made = out[first].get();
                break;
            }
            case PlannedStep::Kind::Queue:
                s.box->offer(ch, out[first + s.write], nullptr);
                break;
            case PlannedStep::Kind::Deliver:
                s.box->delivered_at_once(ch);
                break;
        }
    }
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

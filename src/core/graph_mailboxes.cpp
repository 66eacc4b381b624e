// Mailboxes in the graph: registering them, the mailbox step that every propagation ends with (queue the
// envelope on the mailbox this route feeds, then deliver what its egress route can take), and draining a
// mailbox's queue onto its egress route and that route's sinks.
//
// Deliveries re-enter propagation: a delivery's sink can be another mailbox's ingress, whose drain delivers
// in turn, and so on down a chain of any length. They therefore run from a work list (`delivery_steps_`)
// rather than through recursion, so the native stack stays as deep however long the chain is; running the
// innermost step first gives the depth-first order that recursion would. A mailbox whose egress feeds its
// own ingress, or a ring of mailboxes, would still deliver without end: a drain entered for a mailbox that
// is already draining does nothing, and what it was handed stays queued for that mailbox's next drain. That
// is no error: the writer's emit succeeds, and the queue's capacity and overflow policy bound what waits.
#include "core/graph_core.hpp"

#include <utility>

namespace velmora::core {

MailboxState* GraphCore::first_mailbox_fed_by(const Route& ingress) {
    for (auto& [name, box] : mailboxes_)
        if (*box.ingress_route == *ingress) return &box;
    return nullptr;
}

void GraphCore::register_mailbox(MailboxState state) {
    // Everything that allocates comes first: the two registrations and a new name's map node.
    PendingRegistrations pending;
    RouteState& in = state_of(state.ingress_route);
    prepare_registration(in, pending);
    RouteState& out = state_of(state.egress_route);
    prepare_registration(out, pending);
    auto it = mailboxes_.find(state.name);
    Route replaced_ingress;
    decltype(mailboxes_)::node_type node;
    if (it == mailboxes_.end()) node = detached_node<decltype(mailboxes_)>(state.name, std::move(state));
    else replaced_ingress = it->second.ingress_route;
    const Changing ch = begin_change();
    commit_registration(ch, pending);
    if (node) it = mailboxes_.insert(std::move(node)).position;
    else it->second.replace(ch, std::move(state));  // a replaced mailbox's queue goes with it
    out.mailbox_out = &it->second;
    in.routed = true;
    in.mailbox_in = first_mailbox_fed_by(in.route);
    if (replaced_ingress && !(*replaced_ingress == *in.route))
        if (RouteState* old = find_mut(replaced_ingress)) old->mailbox_in = first_mailbox_fed_by(old->route);
}

const MailboxState* GraphCore::find_mailbox(std::string_view name) const {
    auto it = mailboxes_.find(name);
    return it == mailboxes_.end() ? nullptr : &it->second;
}

void GraphCore::mailbox_step(const Changing& ch, RouteState& st, const Envelope& e, EnvelopeList& out) {
    MailboxState* box = st.mailbox_in;
    if (!box) return;  // no mailbox reads this route: the envelope is not kept
    // Room first, then the record: once the record is written, the offer cannot fail.
    box->make_room(1);
    MailboxState::Offered* offered = nullptr;
    if (UndoJournal* j = ch.journal()) {
        MailboxOfferUndo& undo = j->add<MailboxOfferUndo>();
        undo.box = box;
        offered = &undo.offered;
    }
    box->offer(ch, e, offered);
    if (RouteState* egress = find_mut(box->egress_route)) drain_mailbox(ch, *egress, out);
}

// Delivers the queue as it is when the drain begins, oldest first, each envelope as a new envelope on the
// mailbox's egress route (with the writer's producer, control epoch and bytes) followed by its propagation.
// An envelope leaves the queue only once its delivery is written, so a drain that fails part way loses none.
// Nothing happens while the egress route has no sink: the queue waits for one. A drain that starts inside
// the deliveries under way only goes on the work list; it runs next, before what was under way goes on.
void GraphCore::drain_mailbox(const Changing& ch, RouteState& egress, EnvelopeList& out) {
    MailboxState* box = egress.mailbox_out;
    if (!box || egress.sinks.empty() || box->depth() == 0 || box->draining()) return;
    const bool outermost = delivery_depth_ == 0;
    try {
        DeliveryStep& drain = push_step(DeliveryStep::Kind::Drain);
        drain.box = box;
        drain.route = &egress;
        box->begin_drain(ch);
        if (outermost) run_deliveries(ch, out);
    } catch (...) {
        // Leave no step behind, and no mailbox marked as draining, for the next call.
        if (outermost)
            while (delivery_depth_ != 0) pop_step(ch);
        throw;
    }
}

GraphCore::DeliveryStep& GraphCore::push_step(DeliveryStep::Kind kind) {
    if (delivery_depth_ == delivery_steps_.size()) delivery_steps_.emplace_back();
    DeliveryStep& step = delivery_steps_[delivery_depth_++];
    step.kind = kind;
    return step;
}

void GraphCore::pop_step(const Changing& ch) noexcept {
    DeliveryStep& step = delivery_steps_[--delivery_depth_];
    if (step.box) step.box->end_drain(ch);
    step.box = nullptr;
    step.route = nullptr;
    step.envelope.reset();
    step.bytes = SharedPayload();
    step.sinks.clear();  // the list keeps its room for the next step in this place
    step.next = 0;
}

// The fan-out of a delivery, as a routed emit's: the delivery and its mirror now, the sinks one by one as
// the work list reaches them, then its route's own mailbox step.
void GraphCore::push_fanout(const Changing& ch, RouteState& st, Envelope delivery, EnvelopeList& out) {
    DeliveryStep& fanout = push_step(DeliveryStep::Kind::FanOut);
    fanout.route = &st;
    fanout.sinks.assign(st.sinks.begin(), st.sinks.end());  // a copy: the emits may change the route's list
    fanout.bytes = open_fanout(ch, st, delivery, fanout.sinks.size(), out);
    fanout.envelope = std::move(delivery);
}

// Runs the work list until it is empty, always the innermost step first. A step that pushes another leaves
// its own reference behind: the list may move when it grows.
void GraphCore::run_deliveries(const Changing& ch, EnvelopeList& out) {
    while (delivery_depth_ != 0) {
        DeliveryStep& step = delivery_steps_[delivery_depth_ - 1];
        if (step.kind == DeliveryStep::Kind::Drain) {
            MailboxState& box = *step.box;
            if (!box.drain_has_next()) {
                pop_step(ch);
                continue;
            }
            const Envelope& queued = box.drain_next();  // stays in the queue until `delivered`
            RouteState& on = *step.route;
            Envelope delivery = emit_step(ch, on, queued->payload, queued->producer, queued->control_epoch());
            Envelope* keep = nullptr;
            if (UndoJournal* j = ch.journal()) {
                MailboxDeliveryUndo& undo = j->add<MailboxDeliveryUndo>();
                undo.box = &box;
                keep = &undo.envelope;
            }
            box.delivered(ch, keep);
            push_fanout(ch, on, std::move(delivery), out);
            continue;
        }
        // A fan-out: its next sink, or, when none is left, its route's own mailbox step.
        if (step.next < step.sinks.size()) {
            RouteState& sink = *step.sinks[step.next++];
            Envelope copy = emit_step(ch, sink, step.bytes, step.envelope->producer, step.envelope->control_epoch());
            out.push_back(copy);  // one hop: the sink's own sinks are not followed
            mailbox_step(ch, sink, copy, out);
            continue;
        }
        RouteState& st = *step.route;
        Envelope delivered = std::move(step.envelope);
        pop_step(ch);
        mailbox_step(ch, st, delivered, out);
    }
}

}  // namespace velmora::core

// Mailboxes in the graph: registering them, the mailbox step that every propagation ends with (queue the
// envelope on the mailbox this route feeds, then deliver what its egress route can take), and draining a
// mailbox's queue onto its egress route and that route's sinks.
//
// Deliveries re-enter propagation, so a mailbox whose egress feeds its own ingress, or a ring of mailboxes,
// would recurse without end. A drain entered for a mailbox that is already draining therefore does nothing,
// and what it was handed stays queued for that mailbox's next drain; and no drain runs deeper than
// `kMaxNestedDrains` inside others, which leaves the envelopes of a longer chain queued as well. Neither is an
// error: the writer's emit succeeds, and the queue's capacity and overflow policy bound what waits.
#include "core/graph_core.hpp"

#include <utility>

namespace velmora::core {
namespace {

constexpr unsigned kMaxNestedDrains = 64;

// Marks a mailbox as draining, and counts the nesting, for as long as one drain runs.
class DrainScope {
public:
    DrainScope(MailboxState& box, unsigned& nested) noexcept : box_(box), nested_(nested) {
        box_.draining = true;
        ++nested_;
    }
    ~DrainScope() {
        box_.draining = false;
        --nested_;
    }
    DrainScope(const DrainScope&) = delete;
    DrainScope& operator=(const DrainScope&) = delete;

private:
    MailboxState& box_;
    unsigned& nested_;
};

}  // namespace

MailboxState* GraphCore::first_mailbox_fed_by(const Route& ingress) {
    for (auto& [name, box] : mailboxes_)
        if (*box.ingress_route == *ingress) return &box;
    return nullptr;
}

void GraphCore::register_mailbox(MailboxState state) {
    RouteState& in = register_route(state.ingress_route);
    RouteState& out = register_route(state.egress_route);
    auto [it, made] = mailboxes_.try_emplace(state.name);
    Route replaced_ingress = made ? nullptr : it->second.ingress_route;
    it->second = std::move(state);  // a replaced mailbox's queue goes with it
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

void GraphCore::mailbox_step(RouteState& st, const Envelope& e, EnvelopeList& out) {
    MailboxState* box = st.mailbox_in;
    if (!box) return;  // no mailbox reads this route: the envelope is not kept
    box->offer(e);
    if (RouteState* egress = find_mut(box->egress_route)) drain_mailbox(*egress, out);
}

// Takes the whole queue out first, then delivers each envelope, oldest first, as a new envelope on the
// mailbox's egress route (with the writer's producer, control epoch and bytes) followed by its propagation.
// Nothing happens while the egress route has no sink: the queue waits for one.
void GraphCore::drain_mailbox(RouteState& egress, EnvelopeList& out) {
    MailboxState* box = egress.mailbox_out;
    if (!box || egress.sinks.empty() || box->queue.empty()) return;
    if (box->draining || nested_drains_ >= kMaxNestedDrains) return;
    DrainScope scope(*box, nested_drains_);
    std::deque<Envelope> taken;
    taken.swap(box->queue);
    box->delivered_messages += taken.size();
    RouteState& on = state_of(box->egress_route);
    for (Envelope& queued : taken) {
        Envelope delivery = emit_to(on, queued->payload, queued->producer, queued->control_epoch());
        queued.reset();
        propagate(on, std::move(delivery), true, out);
    }
}

}  // namespace velmora::core

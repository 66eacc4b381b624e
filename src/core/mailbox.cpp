// Mailboxes: their routes, and the queue: making one, offering an envelope under each overflow policy, the
// drain's steps, and undoing an offer or a delivery from what a journaled change kept of it.
#include "core/mailbox.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace velmora::core {
namespace {

Route mailbox_route(const std::string& name, std::uint8_t plane, std::uint8_t variant, const char* schema_id) {
    // Built directly: for any non-blank name these routes keep every route rule (Request on the write plane
    // outside the shadow layer, Meta on the read plane, non-blank owner, family and stream).
    return std::make_shared<const RouteKey>(NamespaceKey{plane, layer::Internal, name}, "mailbox", name, variant,
                                            SchemaKey{schema_id, 1});
}

}  // namespace

Route mailbox_ingress_route(const std::string& name) {
    return mailbox_route(name, plane::Write, variant::Request, "MailboxIngress");
}

Route mailbox_egress_route(const std::string& name) {
    return mailbox_route(name, plane::Read, variant::Meta, "MailboxEgress");
}

MailboxState MailboxState::make(std::string name, const MailboxSettings& settings) {
    MailboxState m;
    m.ingress_route = mailbox_ingress_route(name);
    m.egress_route = mailbox_egress_route(name);
    m.name = std::move(name);
    m.capacity = settings.capacity;
    m.ordering_policy = settings.ordering_policy;
    m.overflow_policy = settings.overflow_policy;
    m.delivery_mode = settings.delivery_mode;
    return m;
}

void MailboxState::replace(const Changing&, MailboxState&& other) noexcept {
    name = std::move(other.name);
    ingress_route = std::move(other.ingress_route);
    egress_route = std::move(other.egress_route);
    capacity = other.capacity;
    ordering_policy = other.ordering_policy;
    overflow_policy = other.overflow_policy;
    delivery_mode = other.delivery_mode;
    counters_ = other.counters_;
    queue_ = std::move(other.queue_);
    in_flight_ = other.in_flight_;
    draining_ = other.draining_;
}

void MailboxState::offer_full(const Changing&, Envelope envelope, Offered* offered) {
    make_room(1);  // every path that appends finds room made
    auto append = [&] {
        queue_.push_back(std::move(envelope));
        counters_.largest_queue_depth = std::max<std::uint64_t>(counters_.largest_queue_depth, depth());
    };
    auto noted = [&](Offered::How how) {
        if (offered) offered->how = how;
    };
    if (offered) offered->before = counters_;
    noted(Offered::How::Counted);
    switch (overflow_policy) {
        case overflow_policy::Block:
        case overflow_policy::RejectWrite:
            ++counters_.blocked_writes;
            break;
        case overflow_policy::DropOldest: {
            // The oldest waiting envelope: those of a drain under way are no longer waiting.
            if (depth() != 0) {
                auto at = queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
                if (offered) {
                    offered->how = Offered::How::DroppedOldest;
                    offered->taken_at = in_flight_;
                    offered->taken = std::move(*at);
                }
                if (in_flight_ == 0) queue_.pop_front();
                else queue_.erase(at);
            } else {
                noted(Offered::How::Appended);
            }
            append();
            ++counters_.dropped_messages;
            break;
        }
        case overflow_policy::CoalesceLatest:
            if (depth() == 0) {  // only a capacity of 0 gets here
                noted(Offered::How::Appended);
                append();
            } else {
                if (offered) {
                    offered->how = Offered::How::Coalesced;
                    offered->taken = std::move(queue_.back());
                }
                queue_.back() = std::move(envelope);
            }
            ++counters_.coalesced_messages;
            break;
        default:  // drop_newest, deadline_drop, spill_to_store
            ++counters_.dropped_messages;
            break;
    }
}

// No undo of its own: between calls no mailbox is draining, and a journaled change that fails ends every drain
// under way (`end_drain`) before it undoes its steps.
void MailboxState::begin_drain(const Changing&) noexcept {
    draining_ = true;
    in_flight_ = queue_.size();
}

void MailboxState::undo_delivered(const Changing&, Envelope envelope) noexcept {
    queue_.push_front(std::move(envelope));
    --counters_.delivered_messages;
}

void MailboxState::undo_offer(const Changing&, Offered& offered) noexcept {
    using How = Offered::How;
    if (offered.how == How::Queued) {
        queue_.pop_back();
        counters_.largest_queue_depth = offered.before.largest_queue_depth;
        return;
    }
    switch (offered.how) {
        case How::Appended:
            queue_.pop_back();
            break;
        case How::DroppedOldest:
            queue_.pop_back();
            // The queue has room: the append being undone used the slot the dropped envelope left.
            if (offered.taken_at == 0) queue_.push_front(std::move(offered.taken));
            else queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(offered.taken_at), std::move(offered.taken));
            break;
        case How::Coalesced:
            queue_.back() = std::move(offered.taken);
            break;
        case How::Queued:
        case How::Counted:
            break;
    }
    counters_ = offered.before;
}

}  // namespace velmora::core

// Mailboxes: their routes, and the queue: making one and offering an envelope under each overflow policy.
#include "core/mailbox.hpp"

#include "core/undo_journal.hpp"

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

void MailboxState::offer_full(const Changing& ch, Envelope envelope) {
    make_room(1);  // every path that appends finds room made
    UndoJournal* j = ch.journal();
    auto append = [&] {
        queue_.push_back(std::move(envelope));
        largest_queue_depth = std::max<std::uint64_t>(largest_queue_depth, depth());
    };
    UndoRecord* r = nullptr;
    if (j) {
        r = &j->add(UndoRecord::Kind::MailboxOffer);
        r->box = this;
        r->counters[0] = blocked_writes;
        r->counters[1] = dropped_messages;
        r->counters[2] = coalesced_messages;
        r->counters[3] = largest_queue_depth;
        r->how = UndoRecord::OfferCounted;
    }
    switch (overflow_policy) {
        case overflow_policy::Block:
        case overflow_policy::RejectWrite:
            ++blocked_writes;
            break;
        case overflow_policy::DropOldest: {
            // The oldest waiting envelope: those of a drain under way are no longer waiting.
            if (depth() != 0) {
                auto at = queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
                if (r) {
                    r->how = UndoRecord::OfferDroppedOldest;
                    r->holds |= UndoRecord::HoldsEnv;
                    r->index = in_flight_;
                    r->env = std::move(*at);
                }
                if (in_flight_ == 0) queue_.pop_front();
                else queue_.erase(at);
            } else if (r) {
                r->how = UndoRecord::OfferAppended;
            }
            append();
            ++dropped_messages;
            break;
        }
        case overflow_policy::CoalesceLatest:
            if (depth() == 0) {  // only a capacity of 0 gets here
                if (r) r->how = UndoRecord::OfferAppended;
                append();
            } else {
                if (r) {
                    r->how = UndoRecord::OfferCoalesced;
                    r->holds |= UndoRecord::HoldsEnv;
                    r->env = std::move(queue_.back());
                }
                queue_.back() = std::move(envelope);
            }
            ++coalesced_messages;
            break;
        default:  // drop_newest, deadline_drop, spill_to_store
            ++dropped_messages;
            break;
    }
}

// No undo record: between calls no mailbox is draining, and a journaled change that fails ends every drain
// under way (`end_drain`) before it undoes its records.
void MailboxState::begin_drain(const Changing&) noexcept {
    draining_ = true;
    in_flight_ = queue_.size();
}

void MailboxState::undo(UndoRecord& r) noexcept {
    switch (r.kind) {
        case UndoRecord::Kind::MailboxDelivered:
            // The drain has ended by now: the envelope waits at the front again.
            queue_.push_front(std::move(r.env));
            --delivered_messages;
            return;
        case UndoRecord::Kind::MailboxOffer:
            if (r.how == UndoRecord::OfferQueued) {
                queue_.pop_back();
                largest_queue_depth = r.counters[3];
                return;
            }
            switch (r.how) {
                case UndoRecord::OfferAppended:
                    queue_.pop_back();
                    break;
                case UndoRecord::OfferDroppedOldest:
                    queue_.pop_back();
                    // The queue has room: the append being undone used the slot the dropped envelope left.
                    if (r.index == 0) queue_.push_front(std::move(r.env));
                    else queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(r.index), std::move(r.env));
                    break;
                case UndoRecord::OfferCoalesced:
                    queue_.back() = std::move(r.env);
                    break;
                default:
                    break;
            }
            blocked_writes = r.counters[0];
            dropped_messages = r.counters[1];
            coalesced_messages = r.counters[2];
            largest_queue_depth = r.counters[3];
            return;
        default:
            return;
    }
}

}  // namespace velmora::core

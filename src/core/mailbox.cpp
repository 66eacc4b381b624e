// Mailboxes: their routes, and the queue: making one and offering an envelope under each overflow policy.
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

void MailboxState::offer(Changing, Envelope envelope) {
    auto append = [&] {
        make_room(1);
        queue_.push_back(std::move(envelope));
        largest_queue_depth = std::max<std::uint64_t>(largest_queue_depth, depth());
    };
    if (depth() < capacity) {
        append();
        return;
    }
    switch (overflow_policy) {
        case overflow_policy::Block:
        case overflow_policy::RejectWrite:
            ++blocked_writes;
            break;
        case overflow_policy::DropOldest:
            // The oldest waiting envelope: those of a drain under way are no longer waiting.
            if (in_flight_ == 0) queue_.pop_front();
            else if (depth() != 0) queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
            append();
            ++dropped_messages;
            break;
        case overflow_policy::CoalesceLatest:
            if (depth() == 0) append();  // only a capacity of 0 gets here
            else queue_.back() = std::move(envelope);
            ++coalesced_messages;
            break;
        default:  // drop_newest, deadline_drop, spill_to_store
            ++dropped_messages;
            break;
    }
}

}  // namespace velmora::core

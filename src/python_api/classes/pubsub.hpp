// Python classes: PubSubMessage, PubSubSubscription, PubSubDelivery, InMemoryPubSub.
#pragma once
#include <memory>
#include <string>

#include "base/guarded_cell.hpp"
#include "python_api/frame/class.hpp"
#include "streams/pubsub_core.hpp"

namespace velmora::py {

// Never null; the record is shared with the broker that handed it out and never changes.
struct PubSubMessageV {
    static constexpr const char* py_name = "PubSubMessage";
    streams::SharedMessage message;
};
struct PubSubSubscriptionV {
    static constexpr const char* py_name = "PubSubSubscription";
    streams::PubSubSubscription subscription;
};
struct PubSubDeliveryV {
    static constexpr const char* py_name = "PubSubDelivery";
    static constexpr bool pooled = true;  // one per publish
    streams::PubSubDelivery delivery;
};

// One broker behind its mutex. Its calls read it or change it whole, so running out of memory never poisons
// it; anything else unwinding out of a call does ("pubsub mutex poisoned").
using PubSubBrokerCell = base::GuardedCell<streams::PubSubCore>;

struct InMemoryPubSubV {
    static constexpr const char* py_name = "InMemoryPubSub";
    static constexpr bool stateful = true;
    std::shared_ptr<PubSubBrokerCell> cell;
};

template <>
void describe<PubSubMessageV>(ClassBuilder<PubSubMessageV>& b);
template <>
void describe<PubSubSubscriptionV>(ClassBuilder<PubSubSubscriptionV>& b);
template <>
void describe<PubSubDeliveryV>(ClassBuilder<PubSubDeliveryV>& b);
template <>
void describe<InMemoryPubSubV>(ClassBuilder<InMemoryPubSubV>& b);

}  // namespace velmora::py

// Python classes: PubSubMessage, PubSubSubscription, PubSubDelivery, InMemoryPubSub.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct PubSubMessageV {
    static constexpr const char* py_name = "PubSubMessage";
};
struct PubSubSubscriptionV {
    static constexpr const char* py_name = "PubSubSubscription";
};
struct PubSubDeliveryV {
    static constexpr const char* py_name = "PubSubDelivery";
};
struct InMemoryPubSubV {
    static constexpr const char* py_name = "InMemoryPubSub";
    static constexpr bool stateful = true;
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

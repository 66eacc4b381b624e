#include "python_api/classes/pubsub.hpp"

namespace velmora::py {

template <>
void describe<PubSubMessageV>(ClassBuilder<PubSubMessageV>& b) {
    b.unbuilt_constructor<"PubSubMessage(topic, payload, offset=0)">();
}

template <>
void describe<PubSubSubscriptionV>(ClassBuilder<PubSubSubscriptionV>& b) {
    (void)b;
}

template <>
void describe<PubSubDeliveryV>(ClassBuilder<PubSubDeliveryV>& b) {
    (void)b;
}

template <>
void describe<InMemoryPubSubV>(ClassBuilder<InMemoryPubSubV>& b) {
    b.unbuilt_constructor<"InMemoryPubSub(*, retained_messages=1024)">();
}

}  // namespace velmora::py

// Python classes: PubSubMessage, PubSubSubscription, PubSubDelivery, InMemoryPubSub.
#pragma once
#include <memory>
#include <string>
#include <variant>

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
    streams::PubSubDelivery delivery;
};

// One broker behind its mutex (defined with the class's bodies).
struct PubSubBrokerCell;

struct InMemoryPubSubV {
    static constexpr const char* py_name = "InMemoryPubSub";
    static constexpr bool stateful = true;
    std::shared_ptr<PubSubBrokerCell> cell;
};

// The value of an engine result, or its error text raised as ValueError (the broker and observability cores
// report every refusal this way).
template <class T>
PyResult<T> value_or_value_error(std::variant<T, std::string>&& result) {
    if (auto* error = std::get_if<std::string>(&result)) return PythonError::value_error(std::move(*error));
    return std::get<T>(std::move(result));
}

template <>
void describe<PubSubMessageV>(ClassBuilder<PubSubMessageV>& b);
template <>
void describe<PubSubSubscriptionV>(ClassBuilder<PubSubSubscriptionV>& b);
template <>
void describe<PubSubDeliveryV>(ClassBuilder<PubSubDeliveryV>& b);
template <>
void describe<InMemoryPubSubV>(ClassBuilder<InMemoryPubSubV>& b);

}  // namespace velmora::py

// The bodies and class tables of PubSubMessage, PubSubSubscription, PubSubDelivery, InMemoryPubSub.
#include "python_api/classes/pubsub.hpp"

#include "base/whole_change.hpp"
#include "python_api/frame/reserved_object.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {

namespace {

using streams::PubSubCore;

// --- PubSubMessage ---

PyResult<PubSubMessageV> message_new(std::string topic, Bytes payload, Def<std::uint64_t, 0> offset) {
    // The topic and the payload must both be non-empty. The offset is taken as given: it defaults
    // to 0 and is not checked.
    VM_CHECK(require_non_empty_string("pubsub topic", topic));
    // An empty payload such as b"" raises ValueError here. No message object is made.
    if (payload.size() == 0) return PythonError::value_error("pubsub payload must be non-empty bytes");
    // The message is frozen as a shared const record, the same holder that poll and latest wrap.
    // Getters and repr therefore read it in place.
    return PubSubMessageV{std::make_shared<const streams::PubSubMessage>(
        streams::PubSubMessage{std::move(topic), std::move(payload).take(), offset.value})};
}

const std::string& message_topic(const PubSubMessageV& m) { return m.message->topic; }
// The view points into the shared record, which this object keeps alive.
BytesView message_payload(const PubSubMessageV& m) { return BytesView{m.message->payload}; }
std::uint64_t message_offset(const PubSubMessageV& m) { return m.message->offset; }

// Only the payload's length is shown, never its bytes. For example, a 3-byte payload at offset 7
// shows offset=7 and payload_len=3.
std::string message_repr(const PubSubMessageV& m) {
    return "PubSubMessage(topic=" + quoted(m.message->topic) + ", offset=" + std::to_string(m.message->offset) +
           ", payload_len=" + std::to_string(m.message->payload.size()) + ")";
}

// --- PubSubSubscription ---


std::string subscription_repr(const PubSubSubscriptionV& s) {
    return "PubSubSubscription(name=" + quoted(s.subscription.name) + ", topic=" + quoted(s.subscription.topic) +
           ")";
}

// --- PubSubDelivery ---

const std::vector<std::string>& delivery_delivered_to(const PubSubDeliveryV& d) { return *d.delivery.delivered_to; }
// The count is the length of delivered_to, the names this one publish reached. It is not the
// broker's current subscription count.
std::uint64_t delivery_subscriber_count(const PubSubDeliveryV& d) { return d.delivery.delivered_to->size(); }

std::string delivery_repr(const PubSubDeliveryV& d) {
    return "PubSubDelivery(topic=" + quoted(d.delivery.topic) + ", offset=" + std::to_string(d.delivery.offset) +
           ", subscriber_count=" + std::to_string(d.delivery.delivered_to->size()) + ")";
}

// --- InMemoryPubSub ---

PyResult<InMemoryPubSubV> broker_new(Def<std::uint64_t, 1024> retained_messages) {
    // Zero is refused here. The default is 1024.
    VM_CHECK(require_positive("retained_messages", retained_messages.value));
    // The broker lives in a shared cell behind its mutex, and every method goes through that cell.
    return InMemoryPubSubV{std::make_shared<PubSubBrokerCell>("pubsub", retained_messages.value)};
}

// Every call reads the broker (`read`) or changes it whole (`change_whole`): running out of memory before a
// change leaves the broker as it was and usable, and no change can stop part way.
// The answer's object is made before the change, so that a raise means nothing was published.
PyResult<PyRef> broker_publish(const InMemoryPubSubV& self, const TextView& topic, const Bytes& payload) {
    // The answer object is reserved before the broker is touched. If this allocation fails,
    // nothing is prepared and nothing is published.
    VM_TRY(auto answer, ReservedObject<PubSubDeliveryV>::make());
    PubSubCore::PreparedPublish prepared;
    // First, prepare runs on a const core and may fail without changing anything. Then the
    // noexcept commit applies what prepare built. prepared lives out here so the delivery can be
    // taken after the commit.
    auto done = base::change_whole_in(
        *self.cell, prepared,
        [&](const PubSubCore& core, PubSubCore::PreparedPublish& p) {
            return core.prepare_publish(topic.text, payload.view(), p);
        },
        [](PubSubCore& core, PubSubCore::PreparedPublish& p) noexcept { core.commit_publish(p); });
    // A prepare failure is lifted into a Python error, and the broker is left as it was.
    if (!done) return lift_error(std::move(done).error());
    // The delivery is moved out of prepared and into the object reserved at the start.
    return std::move(answer).fill(std::move(prepared).delivery());
}

PyResult<PyRef> broker_subscribe(const InMemoryPubSubV& self, std::string topic, std::optional<std::string> name,
                                 Def<bool, false> replay) {
    // The subscription object is reserved first, for the same reason as in publish.
    VM_TRY(auto answer, ReservedObject<PubSubSubscriptionV>::make());
    // change_whole makes the prepared value itself and returns what commit returns, here the
    // subscription record.
    VM_TRY(auto subscription, lift(base::change_whole<PubSubCore::PreparedSubscribe>(
        *self.cell,
        [&](const PubSubCore& core, PubSubCore::PreparedSubscribe& p) {
            // replay holds the Python keyword replay_from_beginning. The topic and name are moved
            // into prepare and not used after it.
            return core.prepare_subscribe(std::move(topic), std::move(name), replay.value, p);
        },
        [](PubSubCore& core, PubSubCore::PreparedSubscribe& p) noexcept { return core.commit_subscribe(p); })));
    return std::move(answer).fill(std::move(subscription));
}

// The cursor moves only once the list of messages is made: a poll that runs out of memory hands over nothing
// and takes nothing. The messages are read, the list is made with the mutex free, and the cursor moves past
// them only if no other poll of the subscription moved it meanwhile (else the poll reads again).
PyResult<PyRef> broker_poll(const InMemoryPubSubV& self, const TextView& subscription,
                            std::optional<std::uint64_t> max_messages) {
    // The loop repeats only when advance reports Stale.
    for (;;) {
        // peek reads under the mutex without moving the cursor. take records which messages were
        // seen.
        VM_TRY(auto take, lift(self.cell->read([&](const PubSubCore& core) {
            return core.peek(subscription.text, max_messages);
        })));
        // The list is built with the mutex free, and each entry shares its message record. If
        // building fails, the error returns before advance, so the cursor has not moved.
        VM_TRY(PyRef list, new_object_list<PubSubMessageV>(
                               take.messages, [](const streams::SharedMessage& m) { return PubSubMessageV{m}; }));
        // advance runs under the mutex and is noexcept. It checks take against the cursor as it
        // now stands.
        VM_TRY(auto moved, lift(self.cell->with([&](PubSubCore& core) noexcept {
            return core.advance(subscription.text, take);
        })));
        // Stale means another poll moved the cursor after this peek. If two polls peek the same
        // messages, only the first to advance returns them, and the other drops its list and reads
        // again.
        if (moved != PubSubCore::Advance::Stale) return list;
    }
}

// A missing topic is passed on as nullopt, leaving the choice to the core's latest.
PyResult<PyRef> broker_latest(const InMemoryPubSubV& self, const std::optional<TextView>& topic) {
    VM_TRY(auto message, lift(self.cell->read([&](const PubSubCore& core) {
        return core.latest(topic ? std::optional<std::string_view>(topic->text) : std::nullopt);
    })));
    // When no message is found, the result is None.
    if (!message) return PyRef::borrow(Py_None);
    return into_python(PubSubMessageV{std::move(message)});
}

// The result is the bool that commit_unsubscribe returns. Like publish, the prepare step can fail
// without changing the broker.
PyResult<bool> broker_unsubscribe(const InMemoryPubSubV& self, const TextView& subscription) {
    return lift(base::change_whole<bool>(
        *self.cell,
        [&](const PubSubCore& core, bool& exists) { return core.prepare_unsubscribe(subscription.text, exists); },
        [&](PubSubCore& core, bool&) noexcept { return core.commit_unsubscribe(subscription.text); }));
}

PyResult<PyRef> broker_topic_offsets(const InMemoryPubSubV& self) {
    // The offsets are copied out under the mutex. The dict below is built after the lock is
    // released, so no Python allocation runs while it is held.
    VM_TRY(auto offsets, lift(self.cell->read([&](const PubSubCore& core) { return core.topic_offsets(); })));
    PyRef dict = PyRef::steal(PyDict_New());
    // If PyDict_New fails, the pending Python error is returned.
    if (!dict) return PythonError::fetch();
    for (const auto& [topic, offset] : offsets) {
        VM_TRY(PyRef key, to_py(topic));
        VM_TRY(PyRef value, to_py(offset));
        // PyDict_SetItem takes its own references, so key and value are released at the end of
        // each turn. A failure part way drops the partly filled dict.
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return PythonError::fetch();
    }
    return dict;
}

// Counters, each read under the mutex.
template <std::uint64_t (PubSubCore::*Read)() const noexcept>
PyResult<std::uint64_t> broker_counter(const InMemoryPubSubV& self) {
    // Read is a pointer to a noexcept const counter. Each getter below instantiates this template
    // once.
    return lift(self.cell->read([](const PubSubCore& core) { return (core.*Read)(); }));
}

}  // namespace

template <>
void describe<PubSubMessageV>(ClassBuilder<PubSubMessageV>& b) {
    // The signature text sets offset's default to 0.
    b.constructor<"PubSubMessage(topic, payload, offset=0)", &message_new>()
        .getter<"topic", &message_topic>()
        .getter<"payload", &message_payload>()
        .getter<"offset", &message_offset>()
        .repr<&message_repr>();
}

template <>
void describe<PubSubSubscriptionV>(ClassBuilder<PubSubSubscriptionV>& b) {
    using V = PubSubSubscriptionV;
    // The name and topic are read from the subscription record copied into the object.
    b.getter<"name", &member<&V::subscription, &streams::PubSubSubscription::name>>()
        .getter<"topic", &member<&V::subscription, &streams::PubSubSubscription::topic>>()
        .repr<&subscription_repr>();
}

template <>
void describe<PubSubDeliveryV>(ClassBuilder<PubSubDeliveryV>& b) {
    using V = PubSubDeliveryV;
    // subscriber_count is derived from delivered_to rather than stored.
    b.getter<"topic", &member<&V::delivery, &streams::PubSubDelivery::topic>>()
        .getter<"offset", &member<&V::delivery, &streams::PubSubDelivery::offset>>()
        .getter<"delivered_to", &delivery_delivered_to>()
        .getter<"subscriber_count", &delivery_subscriber_count>()
        .repr<&delivery_repr>();
}

template <>
void describe<InMemoryPubSubV>(ClassBuilder<InMemoryPubSubV>& b) {
    // No borrow mode is given here: the cell's mutex guards each call. retained_messages is
    // keyword-only, and the Python getter subscriber_count reads the core's subscription_count.
    b.constructor<"InMemoryPubSub(*, retained_messages=1024)", &broker_new>()
        .getter<"retained_messages", &broker_counter<&PubSubCore::retained_messages>>()
        .getter<"message_count", &broker_counter<&PubSubCore::message_count>>()
        .getter<"subscriber_count", &broker_counter<&PubSubCore::subscription_count>>()
        .method<"subscribe($self, topic, *, name=None, replay_from_beginning=False)", &broker_subscribe>()
        .method<"unsubscribe($self, subscription)", &broker_unsubscribe>()
        .method<"publish($self, topic, payload)", &broker_publish>()
        .method<"poll($self, subscription, *, max_messages=None)", &broker_poll>()
        .method<"latest($self, topic=None)", &broker_latest>()
        .method_noargs<"topic_offsets", &broker_topic_offsets>();
}

}  // namespace velmora::py

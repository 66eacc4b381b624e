// The state of one in-memory publish/subscribe broker: a bounded ring of retained messages numbered by one
// offset counter shared by all topics, and named subscriptions, each a topic filter with a read cursor.
//
// The core takes no lock: its owner serialises every call. Errors are the plain texts the owners raise as
// ValueError (value errors of the shared result type); a failing call changes nothing (except the generated-name counter of subscribe).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmora::streams {

// One message: the topic exactly as published, the payload bytes, and the broker-wide offset.
struct PubSubMessage {
    std::string topic;
    std::string payload;
    std::uint64_t offset = 0;
};

// A message handed out by poll and latest. Handed-out messages are never changed, so a copy shares the
// ring's record instead of duplicating its bytes.
using SharedMessage = std::shared_ptr<const PubSubMessage>;

struct PubSubSubscription {
    std::string name;
    std::string topic;
};

// The names of the subscriptions a message was delivered to, in the byte order of the names. Never changed
// once made, so consecutive publishes on one topic share one list.
using SubscriberNames = std::shared_ptr<const std::vector<std::string>>;

// What one publish did. `delivered_to` is never null.
struct PubSubDelivery {
    std::string topic;
    std::uint64_t offset = 0;
    SubscriberNames delivered_to;
};

// The one-character topic that a subscription uses to match every topic.
inline constexpr std::string_view kWildcardTopic = "*";

class PubSubCore {
public:
    // The caller has refused 0: the newest message always stays retained.
    explicit PubSubCore(std::uint64_t retained_messages) : retained_messages_(retained_messages) {}

    // The topic and payload are copied once, into the ring slot they occupy.
    base::Result<PubSubDelivery> publish(std::string_view topic, std::string_view payload);
    base::Result<PubSubSubscription> subscribe(std::string topic, std::optional<std::string> name,
                                         bool replay_from_beginning);
    base::Result<bool> unsubscribe(std::string_view name);
    // The matching messages from the subscription's cursor on, oldest first; absent = no limit.
    base::Result<std::vector<SharedMessage>> poll(std::string_view name, std::optional<std::uint64_t> max_messages);
    // Moves the subscription's cursor back to `offset` when it lies past it, so that the next poll hands out
    // again the messages from there on that the ring still holds. An unknown name changes nothing.
    void rewind(std::string_view name, std::uint64_t offset) noexcept;
    // The newest message of the topic, or of any topic when the topic is absent or the wildcard.
    base::Result<SharedMessage> latest(std::optional<std::string_view> topic) const;
    // Each topic with a retained message and the offset of its newest one, in the byte order of the topics.
    std::vector<std::pair<std::string, std::uint64_t>> topic_offsets() const;

    std::uint64_t message_count() const noexcept { return ring_.size(); }
    std::uint64_t subscription_count() const noexcept { return subscriptions_.size(); }
    std::uint64_t retained_messages() const noexcept { return retained_messages_; }

private:
    // A growable circular buffer: it grows like a vector until it holds the retention limit, then each
    // publish takes the oldest slot. The slot's record is rewritten in place when nothing outside the ring
    // still shares it, so a steady stream of publishes allocates nothing.
    class Ring {
    public:
        std::size_t size() const noexcept { return slots_.size(); }
        bool empty() const noexcept { return slots_.empty(); }
        // i = 0 is the oldest message.
        const std::shared_ptr<PubSubMessage>& operator[](std::size_t i) const noexcept {
            std::size_t at = head_ + i;
            return slots_[at < slots_.size() ? at : at - slots_.size()];
        }
        const PubSubMessage& front() const noexcept { return *(*this)[0]; }
        // Appends a message; when the ring already holds `limit` messages the oldest one gives its slot.
        void push(std::string_view topic, std::string_view payload, std::uint64_t offset, std::uint64_t limit);

    private:
        std::vector<std::shared_ptr<PubSubMessage>> slots_;
        std::size_t head_ = 0;  // the slot of the oldest message
    };

    struct Cursor {
        std::string topic;
        std::uint64_t next_offset = 0;
    };

    // The ring's offsets are consecutive (every publish appends the next offset and eviction takes the
    // front), so the message of an offset is found by subtraction instead of a walk.
    std::size_t first_index_at_or_after(std::uint64_t offset) const noexcept;
    // The subscriptions matching a topic: the list of a recent publish on the same topic when no
    // subscription has come or gone since, else a new walk of the subscriptions.
    const SubscriberNames& subscribers_of(std::string_view topic);
    void forget_subscribers() noexcept;

    Ring ring_;
    // std::less<std::string> compares as unsigned bytes: the byte order of the UTF-8 names.
    std::map<std::string, Cursor, std::less<>> subscriptions_;
    // The delivery lists of the last few topics published, replaced round robin and dropped whenever the
    // subscriptions change; a few entries cover the usual handful of hot topics at a bounded cost.
    struct RecentDelivery {
        std::string topic;
        SubscriberNames names;  // null: an empty entry
    };
    std::array<RecentDelivery, 8> recent_;
    std::size_t recent_next_ = 0;
    std::uint64_t retained_messages_;
    std::uint64_t next_offset_ = 0;
    std::uint64_t next_subscription_number_ = 1;
};

}  // namespace velmora::streams

// The state of one in-memory publish/subscribe broker: a bounded ring of retained messages numbered by one
// offset counter shared by all topics, and named subscriptions, each a topic filter with a read cursor.
//
// The core takes no lock: its owner serialises every call. Errors are the plain texts the owners raise as
// ValueError; a failing call changes nothing (except the generated-name counter of subscribe).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::streams {

// One message: the topic exactly as published, the payload bytes, and the broker-wide offset.
struct PubSubMessage {
    std::string topic;
    std::string payload;
    std::uint64_t offset = 0;
};

struct PubSubSubscription {
    std::string name;
    std::string topic;
};

// What one publish did: the subscriptions whose topic matches, in the byte order of their names.
struct PubSubDelivery {
    std::string topic;
    std::uint64_t offset = 0;
    std::vector<std::string> delivered_to;
};

// The one-character topic that a subscription uses to match every topic.
inline constexpr std::string_view kWildcardTopic = "*";

class PubSubCore {
public:
    // The caller has refused 0: the newest message always stays retained.
    explicit PubSubCore(std::uint64_t retained_messages) : retained_messages_(retained_messages) {}

    // A value, or the error text.
    template <class T>
    using Result = std::variant<T, std::string>;

    Result<PubSubDelivery> publish(std::string topic, std::string payload);
    Result<PubSubSubscription> subscribe(std::string topic, std::optional<std::string> name,
                                         bool replay_from_beginning);
    Result<bool> unsubscribe(std::string_view name);
    // Copies of the matching messages from the subscription's cursor on, oldest first; absent = no limit.
    Result<std::vector<PubSubMessage>> poll(std::string_view name, std::optional<std::uint64_t> max_messages);
    // The newest message of the topic, or of any topic when the topic is absent or the wildcard.
    Result<std::optional<PubSubMessage>> latest(std::optional<std::string_view> topic) const;
    // Each topic with a retained message and the offset of its newest one, in the byte order of the topics.
    std::vector<std::pair<std::string, std::uint64_t>> topic_offsets() const;

    std::uint64_t message_count() const noexcept { return ring_.size(); }
    std::uint64_t subscription_count() const noexcept { return subscriptions_.size(); }
    std::uint64_t retained_messages() const noexcept { return retained_messages_; }

private:
    struct Cursor {
        std::string topic;
        std::uint64_t next_offset = 0;
    };

    // The ring's offsets are consecutive (every publish appends the next offset and eviction takes the
    // front), so the message of an offset is found by subtraction instead of a walk.
    std::size_t first_index_at_or_after(std::uint64_t offset) const noexcept;

    std::deque<PubSubMessage> ring_;
    // std::less<std::string> compares as unsigned bytes: the byte order of the UTF-8 names.
    std::map<std::string, Cursor, std::less<>> subscriptions_;
    std::uint64_t retained_messages_;
    std::uint64_t next_offset_ = 0;
    std::uint64_t next_subscription_number_ = 1;
};

}  // namespace velmora::streams

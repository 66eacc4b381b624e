// The state of one in-memory publish/subscribe broker: a bounded ring of retained messages numbered by one
// offset counter shared by all topics, and named subscriptions, each a topic filter with a read cursor.
//
// The core takes no lock: its owner serialises every call. Errors are the plain texts the owners raise as
// ValueError (value errors of the shared result type); a failing call changes nothing (except the
// generated-name counter of subscribe).
//
// Every change comes in two steps: `prepare_*` reads the core and allocates all the change needs (the new
// record, room in the ring, the delivery list, the subscription's map node) or refuses it, and `commit_*`,
// which cannot throw, makes the change. Running out of memory therefore always comes before the change: the
// core is then as it was. A poll is split the same way, so that its owner can hand the messages over before
// the cursor moves past them.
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

#include "base/guarded_cell.hpp"
#include "base/result.hpp"
#include "base/ring.hpp"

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

    class PreparedPublish;
    class PreparedSubscribe;
    // The messages a poll hands over and where the subscription's cursor goes once they are handed over.
    struct PollTake {
        std::vector<SharedMessage> messages;
        std::uint64_t subscription_id = 0;  // which subscription of that name read them
        std::uint64_t from = 0;             // its cursor when they were read
        std::uint64_t to = 0;               // its cursor after them
    };
    enum class Advance : std::uint8_t { Moved, Stale, Gone };

    // The topic and payload (views that must stay valid until the commit) are copied once, into the ring slot
    // they occupy. publish = prepare_publish, then commit_publish, then the prepared change's delivery.
    base::Status prepare_publish(std::string_view topic, std::string_view payload, PreparedPublish& into) const;
    void commit_publish(PreparedPublish& prepared) noexcept;
    base::Result<PubSubDelivery> publish(std::string_view topic, std::string_view payload);

    // A refusal for a duplicate generated name is itself a change (the name number is used up): it comes
    // out of the commit.
    base::Status prepare_subscribe(std::string topic, std::optional<std::string> name, bool replay_from_beginning,
                                   PreparedSubscribe& into) const;
    base::Result<PubSubSubscription> commit_subscribe(PreparedSubscribe& prepared) noexcept;
    base::Result<PubSubSubscription> subscribe(std::string topic, std::optional<std::string> name,
                                               bool replay_from_beginning);

    // Whether a subscription of that name exists (the refusals of unsubscribe come from here).
    base::Status prepare_unsubscribe(std::string_view name, bool& exists) const;
    bool commit_unsubscribe(std::string_view name) noexcept;
    base::Result<bool> unsubscribe(std::string_view name);

    // The matching messages from the subscription's cursor on, oldest first (absent = no limit); moves
    // nothing.
    base::Result<PollTake> peek(std::string_view name, std::optional<std::uint64_t> max_messages) const;
    // Moves the cursor past a take once it is handed over: Stale (nothing moves) when the cursor is no longer
    // where the take began, Gone when the subscription was removed or made anew meanwhile.
    Advance advance(std::string_view name, const PollTake& take) noexcept;
    // peek, then advance.
    base::Result<std::vector<SharedMessage>> poll(std::string_view name, std::optional<std::uint64_t> max_messages);
    // The newest message of the topic, or of any topic when the topic is absent or the wildcard.
    base::Result<SharedMessage> latest(std::optional<std::string_view> topic) const;
    // Each topic with a retained message and the offset of its newest one, in the byte order of the topics.
    std::vector<std::pair<std::string, std::uint64_t>> topic_offsets() const;

    std::uint64_t message_count() const noexcept { return ring_.size(); }
    std::uint64_t subscription_count() const noexcept { return subscriptions_.size(); }
    std::uint64_t retained_messages() const noexcept { return retained_messages_; }

private:
    // The retained messages, oldest first, in the system's one ring: it grows up to the retention limit, then
    // each publish takes the oldest message's place. Its record is rewritten in place when nothing outside the
    // ring still shares it, so a steady stream of publishes allocates nothing.
    using Record = std::shared_ptr<PubSubMessage>;
    // What one push needs: a new record (none: the oldest record is rewritten in place), and the larger slots
    // the ring grows into while it is below the limit and full.
    struct PushRoom {
        Record record;
        base::Ring<Record>::Room slots;
    };
    void push_room(std::string_view topic, std::string_view payload, PushRoom& into) const;
    void push(PushRoom&& room, std::string_view topic, std::string_view payload, std::uint64_t offset) noexcept;

    struct Cursor {
        std::string topic;
        std::uint64_t next_offset = 0;
        std::uint64_t id = 0;  // unique per subscription made: a name subscribed again is another one
    };
    using Subscriptions = std::map<std::string, Cursor, std::less<>>;

    // The delivery list of a topic: the cache's own (not copied, the common case), or a new one with the cache
    // entry to remember it by.
    struct Subscribers {
        const SubscriberNames* cached = nullptr;
        SubscriberNames names;
        std::string cache_topic;
    };

    // The ring's offsets are consecutive (every publish appends the next offset and eviction takes the
    // front), so the message of an offset is found by subtraction instead of a walk.
    std::size_t first_index_at_or_after(std::uint64_t offset) const noexcept;
    // The subscriptions matching a topic: the list of a recent publish on the same topic when no
    // subscription has come or gone since, else a new walk of the subscriptions.
    void subscribers_of(std::string_view topic, Subscribers& into) const;
    void remember_subscribers(Subscribers&& subscribers) noexcept;
    void forget_subscribers() noexcept;

    base::Ring<Record> ring_;
    // std::less<std::string> compares as unsigned bytes: the byte order of the UTF-8 names.
    Subscriptions subscriptions_;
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
    std::uint64_t next_subscription_id_ = 1;
};

class PubSubCore::PreparedPublish {
public:
    // What the publish did (made ready with the change; taken once it is committed).
    const PubSubDelivery& delivery() const& noexcept { return delivery_; }
    PubSubDelivery&& delivery() && noexcept { return std::move(delivery_); }

private:
    friend class PubSubCore;
    std::string_view topic_, payload_;
    PushRoom room_;
    Subscribers subscribers_;
    PubSubDelivery delivery_;
};

class PubSubCore::PreparedSubscribe {
    friend class PubSubCore;
    Subscriptions::node_type node_;         // empty for a refusal
    std::optional<base::Error> duplicate_;  // the refusal of a generated name that is taken
    bool generated_ = false;
    PubSubSubscription answer_;
};

}  // namespace velmora::streams

// The broker's calls change plain data and start no thread.
template <>
inline constexpr bool velmora::base::kStartsNoThreads<velmora::streams::PubSubCore> = true;

// The in-memory broker: the ring, publishing, subscriptions, polls and the delivery lists.
#include "streams/pubsub_core.hpp"

#include <algorithm>
#include <atomic>

#include "base/text.hpp"

namespace velmora::streams {
namespace {

constexpr const char* kTopicError = "pubsub topic must be a non-empty string";
constexpr const char* kNameError = "pubsub subscription name must be a non-empty string";

inline bool topic_matches(std::string_view filter, std::string_view topic) noexcept {
    return filter == kWildcardTopic || filter == topic;
}

// Whether a slot's buffer can take the text without allocating, and is not far larger than needed: a slot
// that once held a big payload must not keep that memory for every later small message.
bool fits(const std::string& buffer, std::string_view text) noexcept {
    constexpr std::size_t kSlack = 256;
    return buffer.capacity() >= text.size() && buffer.capacity() <= 2 * text.size() + kSlack;
}

}  // namespace

void PubSubCore::Ring::push(std::string_view topic, std::string_view payload, std::uint64_t offset,
                            std::uint64_t limit) {
    if (slots_.size() < limit) {
        // Growing: nothing has been overwritten yet, so the oldest slot is still the first one.
        slots_.push_back(
            std::make_shared<PubSubMessage>(PubSubMessage{std::string(topic), std::string(payload), offset}));
        return;
    }
    std::shared_ptr<PubSubMessage>& slot = slots_[head_];
    // The record is rewritten in place only when nothing outside the ring still reads it (a handed-out copy
    // keeps the evicted record) and the rewrite cannot allocate, so a failure never leaves a half-written
    // record behind.
    if (slot.use_count() == 1 && fits(slot->topic, topic) && fits(slot->payload, payload)) {
        // The last outside holder may have let go on another thread; see its reads before rewriting.
        std::atomic_thread_fence(std::memory_order_acquire);
        slot->topic.assign(topic);
        slot->payload.assign(payload);
        slot->offset = offset;
    } else {
        slot = std::make_shared<PubSubMessage>(PubSubMessage{std::string(topic), std::string(payload), offset});
    }
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
}

std::size_t PubSubCore::first_index_at_or_after(std::uint64_t offset) const noexcept {
    if (ring_.empty()) return 0;
    std::uint64_t front = ring_.front().offset;
    if (offset <= front) return 0;
    std::uint64_t skip = offset - front;
    return skip >= ring_.size() ? ring_.size() : static_cast<std::size_t>(skip);
}

base::Result<PubSubDelivery> PubSubCore::publish(std::string_view topic, std::string_view payload) {
    if (base::is_blank(topic)) return base::Error::value(kTopicError);
    if (payload.empty()) return base::Error::value("pubsub payload must be non-empty bytes");
    std::uint64_t offset = next_offset_;
    // Eviction of the oldest message is the slot reuse of a full ring: the new message always stays.
    ring_.push(topic, payload, offset, retained_messages_);
    next_offset_ = offset + 1;
    // Delivery is decided by the subscriptions' topics alone; cursors move only when a subscription polls.
    return PubSubDelivery{std::string(topic), offset, subscribers_of(topic)};
}

const SubscriberNames& PubSubCore::subscribers_of(std::string_view topic) {
    for (const RecentDelivery& r : recent_)
        if (r.names && r.topic == topic) return r.names;
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& [name, cursor] : subscriptions_)
        if (topic_matches(cursor.topic, topic)) names->push_back(name);
    RecentDelivery& slot = recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % recent_.size();
    slot.topic.assign(topic);
    slot.names = std::move(names);
    return slot.names;
}

void PubSubCore::forget_subscribers() noexcept {
    for (RecentDelivery& r : recent_) r.names.reset();
}

base::Result<PubSubSubscription> PubSubCore::subscribe(std::string topic, std::optional<std::string> name,
                                                             bool replay_from_beginning) {
    if (base::is_blank(topic)) return base::Error::value(kTopicError);
    if (!name) {
        // The number is used up even when the generated name is already taken, so the next call moves on.
        name = "subscription-" + std::to_string(next_subscription_number_++);
    } else if (base::is_blank(*name)) {
        return base::Error::value(kNameError);
    }
    if (subscriptions_.contains(*name)) return base::Error::value("duplicate subscription name: " + *name);
    std::uint64_t start = replay_from_beginning && !ring_.empty() ? ring_.front().offset : next_offset_;
    subscriptions_.emplace(*name, Cursor{topic, start});
    forget_subscribers();
    return PubSubSubscription{std::move(*name), std::move(topic)};
}

base::Result<bool> PubSubCore::unsubscribe(std::string_view name) {
    if (base::is_blank(name)) return base::Error::value(kNameError);
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return false;
    subscriptions_.erase(it);
    forget_subscribers();
    return true;
}

base::Result<std::vector<SharedMessage>> PubSubCore::poll(std::string_view name,
                                                                std::optional<std::uint64_t> max_messages) {
    if (base::is_blank(name)) return base::Error::value(kNameError);
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return base::Error::value("unknown subscription: " + std::string(name));
    if (max_messages && *max_messages == 0) return base::Error::value("max_messages must be positive when provided");
    Cursor& cursor = it->second;
    std::uint64_t limit = max_messages.value_or(UINT64_MAX);
    std::vector<SharedMessage> taken;
    std::size_t begin = first_index_at_or_after(cursor.next_offset);
    // Room for the common case; a filter that skips most of a long ring must not reserve the whole ring.
    constexpr std::uint64_t kReserveCap = 4096;
    taken.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({limit, ring_.size() - begin, kReserveCap})));
    for (std::size_t i = begin; i < ring_.size() && taken.size() < limit; ++i) {
        const auto& m = ring_[i];
        if (!topic_matches(cursor.topic, m->topic)) continue;
        taken.push_back(m);
        cursor.next_offset = m->offset + 1;
    }
    return taken;
}

void PubSubCore::rewind(std::string_view name, std::uint64_t offset) noexcept {
    if (auto it = subscriptions_.find(name); it != subscriptions_.end())
        it->second.next_offset = std::min(it->second.next_offset, offset);
}

base::Result<SharedMessage> PubSubCore::latest(std::optional<std::string_view> topic) const {
    if (topic && base::is_blank(*topic)) return base::Error::value(kTopicError);
    bool any = !topic || *topic == kWildcardTopic;
    for (std::size_t i = ring_.size(); i-- > 0;)
        if (any || ring_[i]->topic == *topic) return SharedMessage(ring_[i]);
    return SharedMessage();
}

std::vector<std::pair<std::string, std::uint64_t>> PubSubCore::topic_offsets() const {
    // Newest first, so the first offset seen for a topic is its newest one.
    std::map<std::string_view, std::uint64_t> newest;
    for (std::size_t i = ring_.size(); i-- > 0;) newest.emplace(ring_[i]->topic, ring_[i]->offset);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(newest.size());
    for (const auto& [topic, offset] : newest) out.emplace_back(std::string(topic), offset);
    return out;
}

}  // namespace velmora::streams

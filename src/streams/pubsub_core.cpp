#include "streams/pubsub_core.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace velmora::streams {
namespace {

constexpr const char* kTopicError = "pubsub topic must be a non-empty string";
constexpr const char* kNameError = "pubsub subscription name must be a non-empty string";

bool topic_matches(std::string_view filter, std::string_view topic) noexcept {
    return filter == kWildcardTopic || filter == topic;
}

}  // namespace

std::size_t PubSubCore::first_index_at_or_after(std::uint64_t offset) const noexcept {
    if (ring_.empty()) return 0;
    std::uint64_t front = ring_.front().offset;
    if (offset <= front) return 0;
    std::uint64_t skip = offset - front;
    return skip >= ring_.size() ? ring_.size() : static_cast<std::size_t>(skip);
}

PubSubCore::Result<PubSubDelivery> PubSubCore::publish(std::string topic, std::string payload) {
    if (core::is_blank(topic)) return kTopicError;
    if (payload.empty()) return "pubsub payload must be non-empty bytes";
    std::uint64_t offset = next_offset_;
    ring_.push_back(PubSubMessage{topic, std::move(payload), offset});
    next_offset_ = offset + 1;
    while (ring_.size() > retained_messages_) ring_.pop_front();
    // Delivery is decided by the subscriptions' topics alone; cursors move only when a subscription polls.
    PubSubDelivery delivery{std::move(topic), offset, {}};
    for (const auto& [name, cursor] : subscriptions_)
        if (topic_matches(cursor.topic, delivery.topic)) delivery.delivered_to.push_back(name);
    return delivery;
}

PubSubCore::Result<PubSubSubscription> PubSubCore::subscribe(std::string topic, std::optional<std::string> name,
                                                             bool replay_from_beginning) {
    if (core::is_blank(topic)) return kTopicError;
    if (!name) {
        // The number is used up even when the generated name is already taken, so the next call moves on.
        name = "subscription-" + std::to_string(next_subscription_number_++);
    } else if (core::is_blank(*name)) {
        return kNameError;
    }
    if (subscriptions_.contains(*name)) return "duplicate subscription name: " + *name;
    std::uint64_t start = replay_from_beginning && !ring_.empty() ? ring_.front().offset : next_offset_;
    subscriptions_.emplace(*name, Cursor{topic, start});
    return PubSubSubscription{std::move(*name), std::move(topic)};
}

PubSubCore::Result<bool> PubSubCore::unsubscribe(std::string_view name) {
    if (core::is_blank(name)) return std::string(kNameError);
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return false;
    subscriptions_.erase(it);
    return true;
}

PubSubCore::Result<std::vector<PubSubMessage>> PubSubCore::poll(std::string_view name,
                                                                std::optional<std::uint64_t> max_messages) {
    if (core::is_blank(name)) return kNameError;
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return "unknown subscription: " + std::string(name);
    if (max_messages && *max_messages == 0) return "max_messages must be positive when provided";
    Cursor& cursor = it->second;
    std::uint64_t limit = max_messages.value_or(UINT64_MAX);
    std::vector<PubSubMessage> taken;
    std::size_t begin = first_index_at_or_after(cursor.next_offset);
    // Room for the common case; a filter that skips most of a long ring must not reserve the whole ring.
    constexpr std::uint64_t kReserveCap = 4096;
    taken.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({limit, ring_.size() - begin, kReserveCap})));
    for (std::size_t i = begin; i < ring_.size() && taken.size() < limit; ++i) {
        const PubSubMessage& m = ring_[i];
        if (!topic_matches(cursor.topic, m.topic)) continue;
        taken.push_back(m);
        cursor.next_offset = m.offset + 1;
    }
    return taken;
}

PubSubCore::Result<std::optional<PubSubMessage>> PubSubCore::latest(std::optional<std::string_view> topic) const {
    if (topic && core::is_blank(*topic)) return kTopicError;
    bool any = !topic || *topic == kWildcardTopic;
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it)
        if (any || it->topic == *topic) return std::optional<PubSubMessage>(*it);
    return std::optional<PubSubMessage>();
}

std::vector<std::pair<std::string, std::uint64_t>> PubSubCore::topic_offsets() const {
    // Newest first, so the first offset seen for a topic is its newest one.
    std::map<std::string_view, std::uint64_t> newest;
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) newest.emplace(it->topic, it->offset);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(newest.size());
    for (const auto& [topic, offset] : newest) out.emplace_back(std::string(topic), offset);
    return out;
}

}  // namespace velmora::streams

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

void PubSubCore::push_room(std::string_view topic, std::string_view payload, PushRoom& room) const {
    auto fresh = [&] {
        return std::make_shared<PubSubMessage>(PubSubMessage{std::string(topic), std::string(payload), next_offset_});
    };
    if (ring_.size() < retained_messages_) {
        room.record = fresh();
        room.slots = ring_.room(1, static_cast<std::size_t>(std::min<std::uint64_t>(retained_messages_, SIZE_MAX)));
        return;
    }
    const Record& oldest = ring_.front();
    // The record is rewritten in place only when nothing outside the ring still reads it (a handed-out copy
    // keeps the evicted record) and the rewrite cannot allocate. Nothing outside can take a new copy before
    // the push: copies are made only under the owner's serialisation.
    if (!(oldest.use_count() == 1 && fits(oldest->topic, topic) && fits(oldest->payload, payload))) room.record = fresh();
}

void PubSubCore::push(PushRoom&& room, std::string_view topic, std::string_view payload,
                      std::uint64_t offset) noexcept {
    if (ring_.size() < retained_messages_) {
        ring_.adopt(std::move(room.slots));
        ring_.push_back(std::move(room.record));
        return;
    }
    Record& oldest = ring_.front();
    if (room.record) {
        oldest = std::move(room.record);
    } else {
        // The last outside holder may have let go on another thread; see its reads before rewriting.
        std::atomic_thread_fence(std::memory_order_acquire);
        oldest->topic.assign(topic);  // within the capacity `fits` checked: no allocation
        oldest->payload.assign(payload);
        oldest->offset = offset;
    }
    ring_.front_to_back();  // the oldest's slot now holds the newest message
}

std::size_t PubSubCore::first_index_at_or_after(std::uint64_t offset) const noexcept {
    if (ring_.empty()) return 0;
    std::uint64_t front = ring_.front()->offset;
    if (offset <= front) return 0;
    std::uint64_t skip = offset - front;
    return skip >= ring_.size() ? ring_.size() : static_cast<std::size_t>(skip);
}

base::Status PubSubCore::prepare_publish(std::string_view topic, std::string_view payload,
                                         PreparedPublish& p) const {
    if (base::is_blank(topic)) return base::Error::value(kTopicError);
    if (payload.empty()) return base::Error::value("pubsub payload must be non-empty bytes");
    p.topic_ = topic;
    p.payload_ = payload;
    // Delivery is decided by the subscriptions' topics alone; cursors move only when a subscription polls.
    subscribers_of(topic, p.subscribers_);
    p.delivery_.topic.assign(topic);
    p.delivery_.offset = next_offset_;
    p.delivery_.delivered_to = p.subscribers_.cached ? *p.subscribers_.cached : p.subscribers_.names;
    // Eviction of the oldest message is the slot reuse of a full ring: the new message always stays.
    push_room(topic, payload, p.room_);
    return base::Done{};
}

void PubSubCore::commit_publish(PreparedPublish& p) noexcept {
    push(std::move(p.room_), p.topic_, p.payload_, p.delivery_.offset);
    next_offset_ = p.delivery_.offset + 1;
    remember_subscribers(std::move(p.subscribers_));
}

base::Result<PubSubDelivery> PubSubCore::publish(std::string_view topic, std::string_view payload) {
    PreparedPublish prepared;
    if (auto refused = prepare_publish(topic, payload, prepared); !refused) return std::move(refused).error();
    commit_publish(prepared);
    return std::move(prepared).delivery();
}

void PubSubCore::subscribers_of(std::string_view topic, Subscribers& into) const {
    for (const RecentDelivery& r : recent_) {
        if (r.names && r.topic == topic) {
            into.cached = &r.names;
            return;
        }
    }
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& [name, cursor] : subscriptions_)
        if (topic_matches(cursor.topic, topic)) names->push_back(name);
    into.cache_topic.assign(topic);
    into.names = std::move(names);
}

void PubSubCore::remember_subscribers(Subscribers&& subscribers) noexcept {
    if (subscribers.cached) return;
    RecentDelivery& slot = recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % recent_.size();
    slot.topic = std::move(subscribers.cache_topic);
    slot.names = std::move(subscribers.names);
}

void PubSubCore::forget_subscribers() noexcept {
    for (RecentDelivery& r : recent_) r.names.reset();
}

base::Status PubSubCore::prepare_subscribe(std::string topic, std::optional<std::string> name,
                                           bool replay_from_beginning, PreparedSubscribe& p) const {
    if (base::is_blank(topic)) return base::Error::value(kTopicError);
    if (!name) {
        // The number is used up even when the generated name is already taken, so the next call moves on.
        name = "subscription-" + std::to_string(next_subscription_number_);
        p.generated_ = true;
    } else if (base::is_blank(*name)) {
        return base::Error::value(kNameError);
    }
    if (subscriptions_.contains(*name)) {
        if (!p.generated_) return base::Error::value("duplicate subscription name: " + *name);
        p.duplicate_ = base::Error::value("duplicate subscription name: " + *name);
        return base::Done{};
    }
    std::uint64_t start = replay_from_beginning && !ring_.empty() ? ring_.front()->offset : next_offset_;
    Subscriptions node_maker;
    node_maker.emplace(*name, Cursor{topic, start, next_subscription_id_});
    p.node_ = node_maker.extract(node_maker.begin());
    p.answer_ = PubSubSubscription{std::move(*name), std::move(topic)};
    return base::Done{};
}

base::Result<PubSubSubscription> PubSubCore::commit_subscribe(PreparedSubscribe& p) noexcept {
    if (p.generated_) ++next_subscription_number_;
    if (p.duplicate_) return std::move(*p.duplicate_);
    subscriptions_.insert(std::move(p.node_));  // a node made ready: no allocation
    ++next_subscription_id_;
    forget_subscribers();
    return std::move(p.answer_);
}

base::Result<PubSubSubscription> PubSubCore::subscribe(std::string topic, std::optional<std::string> name,
                                                       bool replay_from_beginning) {
    PreparedSubscribe prepared;
    if (auto refused = prepare_subscribe(std::move(topic), std::move(name), replay_from_beginning, prepared); !refused)
        return std::move(refused).error();
    return commit_subscribe(prepared);
}

base::Status PubSubCore::prepare_unsubscribe(std::string_view name, bool& exists) const {
    if (base::is_blank(name)) return base::Error::value(kNameError);
    exists = subscriptions_.find(name) != subscriptions_.end();
    return base::Done{};
}

bool PubSubCore::commit_unsubscribe(std::string_view name) noexcept {
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return false;
    subscriptions_.erase(it);
    forget_subscribers();
    return true;
}

base::Result<bool> PubSubCore::unsubscribe(std::string_view name) {
    bool exists = false;
    if (auto refused = prepare_unsubscribe(name, exists); !refused) return std::move(refused).error();
    return commit_unsubscribe(name);
}

base::Result<PubSubCore::PollTake> PubSubCore::peek(std::string_view name,
                                                    std::optional<std::uint64_t> max_messages) const {
    if (base::is_blank(name)) return base::Error::value(kNameError);
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return base::Error::value("unknown subscription: " + std::string(name));
    if (max_messages && *max_messages == 0) return base::Error::value("max_messages must be positive when provided");
    const Cursor& cursor = it->second;
    PollTake take;
    take.subscription_id = cursor.id;
    take.from = take.to = cursor.next_offset;
    std::uint64_t limit = max_messages.value_or(UINT64_MAX);
    std::size_t begin = first_index_at_or_after(cursor.next_offset);
    // Room for the common case; a filter that skips most of a long ring must not reserve the whole ring.
    constexpr std::uint64_t kReserveCap = 4096;
    take.messages.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>({limit, ring_.size() - begin, kReserveCap})));
    for (std::size_t i = begin; i < ring_.size() && take.messages.size() < limit; ++i) {
        const auto& m = ring_[i];
        if (!topic_matches(cursor.topic, m->topic)) continue;
        take.messages.push_back(m);
        take.to = m->offset + 1;
    }
    return take;
}

PubSubCore::Advance PubSubCore::advance(std::string_view name, const PollTake& take) noexcept {
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end() || it->second.id != take.subscription_id) return Advance::Gone;
    if (it->second.next_offset != take.from) return Advance::Stale;
    it->second.next_offset = take.to;
    return Advance::Moved;
}

base::Result<std::vector<SharedMessage>> PubSubCore::poll(std::string_view name,
                                                          std::optional<std::uint64_t> max_messages) {
    auto take = peek(name, max_messages);
    if (!take) return std::move(take).error();
    advance(name, take.value());
    return std::move(take).value().messages;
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

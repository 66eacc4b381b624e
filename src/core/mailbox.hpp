// Mailboxes: a bounded queue between the route writers emit on (the ingress) and the route its envelopes are
// delivered on (the egress). This file owns the record of one mailbox, its option codes and texts, its two
// routes and the enqueue rule; the graph finds mailboxes by route, and drains them into its propagation.
//
// A queued envelope keeps its own payload block, so what it delivers is always the bytes it was written
// with, even after the ingress route's retention has released that payload from the graph's store.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/envelope.hpp"
#include "core/route.hpp"

namespace velmora::core {

namespace delivery_mode { enum : std::uint8_t { MpscSerial, MpmcUnique, MpmcReplicated, KeyAffine }; }
namespace ordering_policy {
enum : std::uint8_t { Fifo, PriorityStable, WeightedFair, RoundRobinByProducer, KeyedFifo, LatestOnly, Unordered };
}
namespace overflow_policy {
enum : std::uint8_t { Block, DropOldest, DropNewest, CoalesceLatest, DeadlineDrop, SpillToStore, RejectWrite };
}

// The texts of each option, in code order.
inline constexpr std::array<std::string_view, 4> kDeliveryModeTexts{
    "mpsc_serial", "mpmc_unique", "mpmc_replicated", "key_affine"};
inline constexpr std::array<std::string_view, 7> kOrderingPolicyTexts{
    "fifo", "priority_stable", "weighted_fair", "round_robin_by_producer", "keyed_fifo", "latest_only", "unordered"};
inline constexpr std::array<std::string_view, 7> kOverflowPolicyTexts{
    "block", "drop_oldest", "drop_newest", "coalesce_latest", "deadline_drop", "spill_to_store", "reject_write"};

inline constexpr std::uint64_t kDefaultMailboxCapacity = 128;

// The settings a mailbox is made with. Only the overflow policy changes behaviour; the ordering policy and
// delivery mode are kept and reported.
struct MailboxSettings {
    std::uint64_t capacity = kDefaultMailboxCapacity;
    std::uint8_t delivery_mode = delivery_mode::MpscSerial;
    std::uint8_t ordering_policy = ordering_policy::Fifo;
    std::uint8_t overflow_policy = overflow_policy::Block;
};

// The two routes of the mailbox named `name` (used exactly as given):
// write.internal.<name>.mailbox.<name>.request.v1, schema "MailboxIngress", and
// read.internal.<name>.mailbox.<name>.meta.v1, schema "MailboxEgress".
Route mailbox_ingress_route(const std::string& name);
Route mailbox_egress_route(const std::string& name);

struct MailboxState {
    std::string name;
    Route ingress_route;
    Route egress_route;
    std::deque<Envelope> queue;  // oldest first; its length is the depth
    std::uint64_t capacity = kDefaultMailboxCapacity;
    std::uint8_t ordering_policy = ordering_policy::Fifo;
    std::uint8_t overflow_policy = overflow_policy::Block;
    std::uint8_t delivery_mode = delivery_mode::MpscSerial;
    std::uint64_t blocked_writes = 0;      // refused under "block" or "reject_write"
    std::uint64_t dropped_messages = 0;    // discarded under "drop_oldest", "drop_newest", "deadline_drop", "spill_to_store"
    std::uint64_t coalesced_messages = 0;  // queued envelopes replaced under "coalesce_latest"
    std::uint64_t delivered_messages = 0;  // taken from the queue for delivery
    std::uint64_t largest_queue_depth = 0; // the greatest depth right after an append
    // Set while the graph delivers this mailbox's queue: a mailbox reached again through its own deliveries
    // (a cycle of mailboxes) keeps what it is handed queued for its next drain instead of recursing.
    bool draining = false;

    // A new, empty mailbox of that name, on its two routes.
    static MailboxState make(std::string name, const MailboxSettings& settings);

    std::uint64_t depth() const noexcept { return queue.size(); }
    // Capacity minus depth; 0 when the depth exceeds the capacity.
    std::uint64_t available_credit() const noexcept { return depth() >= capacity ? 0 : capacity - depth(); }

    // Queues the envelope, or applies the overflow policy when the queue is full. Never refuses the writer:
    // a refusal or drop only shows in the counters.
    void offer(Envelope envelope);
};

}  // namespace velmora::core

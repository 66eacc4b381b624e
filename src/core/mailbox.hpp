// Mailboxes: a bounded queue between the route writers emit on (the ingress) and the route its envelopes are
// delivered on (the egress). This file owns the record of one mailbox, its option codes and texts, its two
// routes and the enqueue rule; the graph finds mailboxes by route, and drains them into its propagation.
//
// A queued envelope keeps its own payload block, so what it delivers is always the bytes it was written
// with, even after the ingress route's retention has released that payload from the graph's store.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/change_mark.hpp"
#include "core/envelope.hpp"
#include "base/ring.hpp"
#include "core/route.hpp"

namespace velmora::core {

struct UndoRecord;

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
    std::uint64_t capacity = kDefaultMailboxCapacity;
    std::uint8_t ordering_policy = ordering_policy::Fifo;
    std::uint8_t overflow_policy = overflow_policy::Block;
    std::uint8_t delivery_mode = delivery_mode::MpscSerial;
    std::uint64_t blocked_writes = 0;      // refused under "block" or "reject_write"
    std::uint64_t dropped_messages = 0;    // discarded under "drop_oldest", "drop_newest", "deadline_drop", "spill_to_store"
    std::uint64_t coalesced_messages = 0;  // queued envelopes replaced under "coalesce_latest"
    std::uint64_t delivered_messages = 0;  // taken from the queue and delivered
    std::uint64_t largest_queue_depth = 0; // the greatest depth right after an append

    // A new, empty mailbox of that name, on its two routes.
    static MailboxState make(std::string name, const MailboxSettings& settings);

    // The queue, oldest first: a drain's envelopes under way, then those waiting.
    const base::Ring<Envelope>& queue() const noexcept { return queue_; }
    // The envelopes waiting; those of a drain under way are not counted.
    std::uint64_t depth() const noexcept { return queue_.size() - in_flight_; }
    // Capacity minus depth; 0 when the depth exceeds the capacity.
    std::uint64_t available_credit() const noexcept { return depth() >= capacity ? 0 : capacity - depth(); }
    // Set while the graph delivers this mailbox's queue: a mailbox reached again through its own deliveries
    // (a cycle of mailboxes) keeps what it is handed queued for its next drain instead of recursing.
    bool draining() const noexcept { return draining_; }

    // Room for n more envelopes in the queue, so that offering them allocates nothing.
    void make_room(std::size_t n) {
        const std::uint64_t bound = capacity < SIZE_MAX ? capacity + 1 : capacity;
        queue_.make_room(n, static_cast<std::size_t>(bound));
    }
    // Queues the envelope, or applies the overflow policy when the queue is full. Never refuses the writer:
    // a refusal or drop only shows in the counters. Allocates (room in the queue, the undo record of a journaled
    // change) before it changes anything.
    // The usual offer (room below the capacity) is inline where propagation runs it (undo_journal.hpp).
    inline void offer(const Changing& ch, Envelope envelope);

    // A drain delivers the envelopes waiting when it begins, oldest first. Each stays in the queue until it
    // has been delivered (`delivered` takes it out), so a delivery that fails loses nothing; envelopes queued
    // meanwhile wait behind them for the next drain, and the overflow policy counts only those.
    void begin_drain(const Changing& ch) noexcept;
    bool drain_has_next() const noexcept { return in_flight_ != 0; }
    const Envelope& drain_next() const noexcept { return queue_.front(); }
    inline void delivered(const Changing& ch);  // defined with the journal's records (undo_journal.hpp)
    // An envelope taken into the empty queue and delivered at once (a planned propagation): the counters as
    // the offer, the drain and the delivery leave them; the queue is left as it was, empty.
    void delivered_at_once(const Changing&) noexcept {
        largest_queue_depth = std::max<std::uint64_t>(largest_queue_depth, 1);
        ++delivered_messages;
    }
    // Ends the drain; what it did not deliver waits in the queue as before.
    void end_drain() noexcept {
        draining_ = false;
        in_flight_ = 0;
    }
    // Undoes one of the steps above from its journal record (newest first, every drain ended; cannot fail).
    void undo(UndoRecord& r) noexcept;

private:
    void offer_full(const Changing& ch, Envelope envelope);  // a full queue: the overflow policy

    base::Ring<Envelope> queue_;  // the drain's envelopes first, then those waiting
    std::size_t in_flight_ = 0;  // how many at the front belong to the drain under way
    bool draining_ = false;
};

}  // namespace velmora::core

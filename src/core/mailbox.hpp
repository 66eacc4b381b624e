// Mailboxes: a bounded queue between the route writers emit on (the ingress) and the route its envelopes are
// delivered on (the egress). This file owns the record of one mailbox, its option codes and texts, its two
// routes, the enqueue rule, the steps of a drain, and the undo of each step from the plain values a journaled
// change kept of it; the graph finds mailboxes by route, and drains them into its propagation.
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

// What a mailbox has counted since it was made.
struct MailboxCounters {
    std::uint64_t blocked_writes = 0;      // refused under "block" or "reject_write"
    std::uint64_t dropped_messages = 0;    // discarded under "drop_oldest", "drop_newest", "deadline_drop", "spill_to_store"
    std::uint64_t coalesced_messages = 0;  // queued envelopes replaced under "coalesce_latest"
    std::uint64_t delivered_messages = 0;  // taken from the queue and delivered
    std::uint64_t largest_queue_depth = 0; // the greatest depth right after an append
};

// A mailbox: its settings, fixed when it is made, and its queue and counters, which change only through the
// members below that take the call's `Changing` (change_mark.hpp). A copy or an assignment of a whole mailbox
// would change them without one: a mailbox is moved only into its place in the graph, and a mailbox in place is
// replaced with `replace`.
class MailboxState {
public:
    std::string name;
    Route ingress_route;
    Route egress_route;
    std::uint64_t capacity = kDefaultMailboxCapacity;
    std::uint8_t ordering_policy = ordering_policy::Fifo;
    std::uint8_t overflow_policy = overflow_policy::Block;
    std::uint8_t delivery_mode = delivery_mode::MpscSerial;

    // A new, empty mailbox of that name, on its two routes.
    static MailboxState make(std::string name, const MailboxSettings& settings);
    MailboxState(MailboxState&&) noexcept = default;
    MailboxState(const MailboxState&) = delete;
    MailboxState& operator=(const MailboxState&) = delete;
    MailboxState& operator=(MailboxState&&) = delete;
    // Takes the place of this mailbox; its queue goes with it.
    void replace(const Changing&, MailboxState&& other) noexcept;

    const MailboxCounters& counters() const noexcept { return counters_; }
    std::uint64_t blocked_writes() const noexcept { return counters_.blocked_writes; }
    std::uint64_t dropped_messages() const noexcept { return counters_.dropped_messages; }
    std::uint64_t coalesced_messages() const noexcept { return counters_.coalesced_messages; }
    std::uint64_t delivered_messages() const noexcept { return counters_.delivered_messages; }
    std::uint64_t largest_queue_depth() const noexcept { return counters_.largest_queue_depth; }
    // The queue, oldest first: a drain's envelopes under way, then those waiting.
    const base::Ring<Envelope>& queue() const noexcept { return queue_; }
    // The envelopes waiting; those of a drain under way are not counted.
    std::uint64_t depth() const noexcept { return queue_.size() - in_flight_; }
    // Capacity minus depth; 0 when the depth exceeds the capacity.
    std::uint64_t available_credit() const noexcept { return depth() >= capacity ? 0 : capacity - depth(); }
    // Set while the graph delivers this mailbox's queue: a mailbox reached again through its own deliveries
    // (a cycle of mailboxes) keeps what it is handed queued for its next drain instead of recursing.
    bool draining() const noexcept { return draining_; }

    // Room for n more envelopes in the queue, so that offering them allocates nothing. It changes no envelope
    // and no counter (what is queued reads the same), so it needs no token: it comes before the change.
    void make_room(std::size_t n) {
        const std::uint64_t bound = capacity < SIZE_MAX ? capacity + 1 : capacity;
        queue_.make_room(n, static_cast<std::size_t>(bound));
    }

    // What an offer did, in plain values, for a journaled change to keep and give back to `undo_offer`.
    struct Offered {
        enum class How : std::uint8_t {
            Queued,         // appended below the capacity: of the counters only the largest depth may change
            Counted,        // the queue was full and kept as it was; only the counters changed
            Appended,       // the queue was full and the overflow policy appended all the same
            DroppedOldest,  // the oldest waiting envelope (`taken`, from `taken_at`) gave its place to the new one
            Coalesced,      // the newest queued envelope (`taken`) was replaced by the new one
        };
        How how = How::Queued;
        MailboxCounters before;    // the counters before the offer (Queued: the largest depth only)
        Envelope taken;            // DroppedOldest, Coalesced: the envelope the offer took out of the queue
        std::size_t taken_at = 0;  // DroppedOldest: where it was in the queue
    };
    // Queues the envelope, or applies the overflow policy when the queue is full. Never refuses the writer:
    // a refusal or drop only shows in the counters. Makes room in the queue before it changes anything; given
    // `offered`, notes there what it did.
    void offer(const Changing& ch, Envelope envelope, Offered* offered) {
        if (depth() >= capacity) [[unlikely]] return offer_full(ch, std::move(envelope), offered);
        make_room(1);
        if (offered) [[unlikely]] offered->before.largest_queue_depth = counters_.largest_queue_depth;
        queue_.push_back(std::move(envelope));
        counters_.largest_queue_depth = std::max<std::uint64_t>(counters_.largest_queue_depth, depth());
    }

    // A drain delivers the envelopes waiting when it begins, oldest first. Each stays in the queue until it
    // has been delivered (`delivered` takes it out), so a delivery that fails loses nothing; envelopes queued
    // meanwhile wait behind them for the next drain, and the overflow policy counts only those.
    void begin_drain(const Changing& ch) noexcept;
    bool drain_has_next() const noexcept { return in_flight_ != 0; }
    const Envelope& drain_next() const noexcept { return queue_.front(); }
    // The front envelope has been delivered: it leaves the queue, into `*keep` when given (a journaled change
    // keeps it to put it back).
    void delivered(const Changing&, Envelope* keep) noexcept {
        if (keep) [[unlikely]] *keep = std::move(queue_.front());
        queue_.pop_front();
        --in_flight_;
        ++counters_.delivered_messages;
    }
    // An envelope taken into the empty queue and delivered at once (a planned propagation): the counters as
    // the offer, the drain and the delivery leave them; the queue is left as it was, empty.
    void delivered_at_once(const Changing&) noexcept {
        counters_.largest_queue_depth = std::max<std::uint64_t>(counters_.largest_queue_depth, 1);
        ++counters_.delivered_messages;
    }
    // Ends the drain; what it did not deliver waits in the queue as before.
    void end_drain(const Changing&) noexcept {
        draining_ = false;
        in_flight_ = 0;
    }
    // Undo an offer from what it noted, or a delivery with the envelope it kept (newest first, every drain
    // ended: the envelope waits at the front again). Neither can fail.
    void undo_offer(const Changing&, Offered& offered) noexcept;
    void undo_delivered(const Changing&, Envelope envelope) noexcept;

private:
    MailboxState() = default;
    void offer_full(const Changing& ch, Envelope envelope, Offered* offered);  // a full queue: the overflow policy

    MailboxCounters counters_;
    base::Ring<Envelope> queue_;  // the drain's envelopes first, then those waiting
    std::size_t in_flight_ = 0;  // how many at the front belong to the drain under way
    bool draining_ = false;
};

}  // namespace velmora::core

// The undo journal of one graph call whose steps cannot all be made ready before the first of them changes
// anything (a propagation that cannot be planned ahead: what a mailbox's drain delivers depends on what earlier
// steps wrote). Each step writes its record, allocating if it must, before it changes anything; once written,
// the step itself cannot fail. When anything later fails for want of memory, the records are undone newest
// first, each with calls that cannot fail, and the graph is as it was before the call. A call that succeeds
// forgets its records; the journal keeps its room for the next call.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/shared_text.hpp"
#include "core/envelope.hpp"
#include "core/payload.hpp"
#include "core/route_state.hpp"

namespace velmora::core {

struct UndoRecord {
    enum class Kind : std::uint8_t {
        Registration,      // `route` was registered
        Write,             // an envelope was written into `route` (its store, latest, history and audit)
        HistoryPop,        // `env` was taken off the front of `route`'s history
        StoreDrop,         // the entry (`seq`, `block`, `stamp`) was taken out of `route`'s store at `index`
        AuditPrune,        // `route`'s audit entries [first, last) of the journal's side list were erased
        Connection,        // an edge from `route` was added (sink list, edge list, routed flag)
        MailboxOffer,      // `box` was offered an envelope
        MailboxDelivered,  // `env` left the front of `box`'s queue
    };
    // How a write stored its payload, and what an offer did with its envelope.
    enum : std::uint8_t { StoreAppended, StoreReplaced, StoreInserted };
    enum : std::uint8_t { OfferAppended, OfferDroppedOldest, OfferCoalesced, OfferCounted, OfferQueued };
    // What the record holds a reference to, so that letting go of it touches those fields only.
    enum : std::uint8_t { HoldsEnv = 1, HoldsBlock = 2, HoldsWriter = 4, HoldsPopped = 8, HoldsDropped = 16 };

    Kind kind;
    std::uint8_t how = 0;
    bool flag = false;  // Write: `has_history` before; Connection: `routed` before
    RouteState* route = nullptr;
    MailboxState* box = nullptr;
    std::vector<RouteState*>* same_display = nullptr;  // Registration: the list of the route's display text
    Envelope env;         // Write: the latest envelope before; HistoryPop, MailboxOffer, MailboxDelivered: the one taken
    SharedPayload block;  // Write: the block a stored entry had before; StoreDrop: the block taken
    base::SharedText writer;            // Write: the audit writer before
    std::optional<std::uint64_t> seq;   // Write: the audit entry's number before
    std::uint64_t number = 0;           // Write, StoreDrop: the sequence number stored; StoreDrop: `stamp` below
    std::uint64_t stamp = 0;            // Write (replaced), StoreDrop: the entry's store stamp before
    std::size_t index = 0;              // Write: the audit slot; StoreDrop, MailboxOffer: where the entry was
    std::size_t writer_slot = 0;        // Write, AuditPrune: the audit writer's slot before
    std::size_t descents = 0;           // Write, HistoryPop: `history_descents` before
    std::size_t first = 0, last = 0;    // AuditPrune: the erased entries in the side list
    std::uint64_t counters[4] = {};     // MailboxOffer: blocked, dropped, coalesced, largest depth before (an
                                        // envelope queued below the capacity keeps the largest depth only)
    bool audit_appended = false;        // Write: the write appended a new audit entry
    bool latest_in_history = false;     // Write: the latest envelope before was the history's newest, where the
                                        // undo finds it again (the record holds no reference to it then)
    // Marked by every step that moves a reference into the record (an envelope, a block, a writer's text), one
    // bit per field: a call that succeeds lets go of those fields only, and passes over the other records.
    std::uint8_t holds = 0;
    bool writer_changed = false;        // Write: `writer` holds the audit writer before (a new writer wrote)
    // Write: the first envelope its trim took off the history, and the first stored payload it released, kept
    // in the write's own record (the usual write of a bounded history does one of each); any more get records
    // of their own.
    bool popped_here = false;
    bool dropped_here = false;
    Envelope popped;
    SharedPayload dropped_block;
    std::uint64_t dropped_seq = 0, dropped_stamp = 0;
    std::size_t dropped_index = 0;
};

// The records live in a list that is kept, with its records, from call to call: a record is reused in place,
// and each step sets every field its undo reads, so that adding one writes only what the step needs.
class UndoJournal {
public:
    bool empty() const noexcept { return used_ == 0; }
    // A new record of that kind, its room allocated now: the step it describes has changed nothing yet. The
    // reference holds until the next `add` (the list may move as it grows).
    UndoRecord& add(UndoRecord::Kind kind) {
        if (used_ == size_) [[unlikely]] grow(1);
        UndoRecord& r = records_[used_++];
        r.kind = kind;
        return r;
    }
    // Room for n more records, so that a step that cannot fail part way (a registration) can add them later.
    void reserve(std::size_t n) {
        if (size_ - used_ < n) [[unlikely]] grow(n);
    }
    // Room for n more records, and in the side list for `audit` more erased audit entries: one check when
    // both are there.
    void reserve(std::size_t n, std::size_t audit) {
        if (size_ - used_ < n || erased_room_ - erased_at_.size() < audit) [[unlikely]] {
            reserve(n);
            reserve_audit(audit);
        }
    }
    // Room in the side list for n more erased audit entries.
    void reserve_audit(std::size_t n) {
        if (erased_room_ - erased_at_.size() < n) [[unlikely]] grow_audit(n);
    }
    // Lets go of what the records hold, keeping the records for the next call.
    void forget() noexcept {
        UndoRecord* r = records_.data();
        for (std::size_t i = 0; i < used_; ++i)
            if (const std::uint8_t h = r[i].holds) release(r[i], h);
        used_ = 0;
        if (!erased_.empty()) {
            erased_.clear();
            erased_at_.clear();
        }
    }

private:
    friend class GraphCore;
    [[gnu::noinline]] void grow(std::size_t n) {
        records_.resize(std::max(used_ + n, std::max<std::size_t>(16, 2 * size_)));
        size_ = records_.size();
    }
    [[gnu::noinline]] void grow_audit(std::size_t n) {
        erased_.reserve(std::max(erased_.size() + n, 2 * erased_.capacity()));
        erased_at_.reserve(erased_.capacity());
        erased_room_ = erased_.capacity();
    }
    static void release(UndoRecord& r, std::uint8_t h) noexcept {
        r.holds = 0;
        // The usual records first: a write that trimmed one envelope and released its payload, a delivery.
        if (h == (UndoRecord::HoldsPopped | UndoRecord::HoldsDropped)) {
            r.popped = nullptr;
            r.dropped_block = SharedPayload();
            return;
        }
        if (h == UndoRecord::HoldsEnv) {
            r.env = nullptr;
            return;
        }
        if (h & UndoRecord::HoldsEnv) r.env = nullptr;
        if (h & UndoRecord::HoldsPopped) r.popped = nullptr;
        if (h & UndoRecord::HoldsDropped) r.dropped_block = SharedPayload();
        if (h & UndoRecord::HoldsBlock) [[unlikely]] r.block = SharedPayload();
        if (h & UndoRecord::HoldsWriter) [[unlikely]] r.writer = base::SharedText();
    }

    // Every record past the first `used_` holds nothing (`holds` is 0): a step that reuses one writes
    // only what it needs.
    std::vector<UndoRecord> records_;
    std::size_t used_ = 0;
    std::size_t size_ = 0;                      // records_.size(), kept so that a step's check is one compare
    std::size_t erased_room_ = 0;               // the room made in both side lists below
    std::vector<AuditEntry> erased_;            // the entries of the AuditPrune records, in erase order
    std::vector<std::size_t> erased_at_;        // where each of them was in its audit list
};

// Inline where propagation runs it: queued, and of the counters only the largest depth may change.
inline void MailboxState::offer(const Changing& ch, Envelope envelope) {
    if (depth() >= capacity) [[unlikely]] return offer_full(ch, std::move(envelope));
    make_room(1);
    if (UndoJournal* j = ch.journal()) {
        UndoRecord& q = j->add(UndoRecord::Kind::MailboxOffer);
        q.box = this;
        q.how = UndoRecord::OfferQueued;
        q.counters[3] = largest_queue_depth;
    }
    queue_.push_back(std::move(envelope));
    largest_queue_depth = std::max<std::uint64_t>(largest_queue_depth, depth());
}

// Inline where a drain runs it, once per delivery.
inline void MailboxState::delivered(const Changing& ch) {
    if (UndoJournal* j = ch.journal()) {
        UndoRecord& r = j->add(UndoRecord::Kind::MailboxDelivered);
        r.box = this;
        r.holds |= UndoRecord::HoldsEnv;
        r.env = std::move(queue_.front());
    }
    queue_.pop_front();
    --in_flight_;
    ++delivered_messages;
}

}  // namespace velmora::core

// The undo journal of one graph call whose steps cannot all be made ready before the first of them changes
// anything (a propagation that cannot be planned ahead: what a mailbox's drain delivers depends on what earlier
// steps wrote). Each step writes its record, allocating if it must, before it changes anything; once written,
// the step itself cannot fail. When anything later fails for want of memory, the records are undone newest
// first, each with calls that cannot fail, and the graph is as it was before the call. A call that succeeds
// forgets its records; the journal keeps its room for the next call.
//
// One record type per kind of step, each field named for what it holds. The journal knows the records of the
// graph's parts (routes, mailboxes); they know nothing of it: a mailbox's record keeps what the mailbox noted
// of its step in the mailbox's own plain values, and its undo hands them back to the mailbox.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/shared_text.hpp"
#include "base/belief.hpp"
#include "core/envelope.hpp"
#include "core/mailbox.hpp"
#include "core/payload.hpp"
#include "core/route_state.hpp"

namespace velmora::core {

// `route` was registered; `same_display` is the list of its display text it was appended to.
struct RegistrationUndo {
    RouteState* route = nullptr;
    std::vector<RouteState*>* same_display = nullptr;
};

// An envelope was written into `route`: its store, latest envelope, history and audit list. The first envelope
// the write's trim took off the history, and the first stored payload it released, are kept here too (the usual
// write of a bounded history does one of each); any more get records of their own.
struct WriteUndo {
    enum class Stored : std::uint8_t { Appended, Inserted, Replaced };
    RouteState* route = nullptr;
    bool had_history = false;            // `has_history` before
    std::size_t history_descents = 0;    // `history_descents` before
    // The latest envelope before, held here unless `latest_in_history`: then it was the history's newest,
    // where the undo finds it again once the write's own envelope is taken off.
    Envelope latest;
    bool latest_in_history = false;
    // The payload store: how the write stored its block under `seq`; Replaced: the entry's block and stamp before.
    Stored stored = Stored::Appended;
    std::uint64_t seq = 0;
    SharedPayload replaced_block;
    std::uint64_t replaced_stamp = 0;
    // The audit list: whether the write appended its entry, else the slot it updated and that entry's number
    // before (when the slot is in the list); the remembered writer and its slot before.
    bool audit_appended = false;
    std::size_t audit_slot = 0;
    std::optional<std::uint64_t> audit_seq;
    bool writer_changed = false;  // a new writer wrote: `writer` holds the one before
    base::SharedText writer;
    std::size_t writer_slot = 0;
    // The first envelope the trim took off the front of the history.
    bool trimmed = false;
    Envelope trimmed_envelope;
    // The first stored entry the write released, and where it was in the store.
    bool released = false;
    StoredPayload released_entry{};
    std::size_t released_at = 0;
};

// `envelope` was taken off the front of `route`'s history, which had `history_descents` before.
struct HistoryPopUndo {
    RouteState* route = nullptr;
    Envelope envelope;
    std::size_t history_descents = 0;
};

// `entry` was taken out of `route`'s payload store, where it was at `at`.
struct StoreDropUndo {
    RouteState* route = nullptr;
    StoredPayload entry{};
    std::size_t at = 0;
};

// `route`'s audit entries [first, last) of the journal's side list were erased; the writer's slot was
// `writer_slot`.
struct AuditPruneUndo {
    RouteState* route = nullptr;
    std::size_t writer_slot = 0;
    std::size_t first = 0;
    std::size_t last = 0;
};

// An edge from `source` was added (its edge, its sink and its routed flag, which was `was_routed`).
struct ConnectionUndo {
    RouteState* source = nullptr;
    bool was_routed = false;
};

// `box` was offered an envelope, and noted what it did in `offered`.
struct MailboxOfferUndo {
    MailboxState* box = nullptr;
    MailboxState::Offered offered;
};

// `envelope` left the front of `box`'s queue, delivered.
struct MailboxDeliveryUndo {
    MailboxState* box = nullptr;
    Envelope envelope;
};

// A record: one step, or nothing (a record not in use holds no reference).
using UndoRecord = std::variant<std::monostate, RegistrationUndo, WriteUndo, HistoryPopUndo, StoreDropUndo,
                                AuditPruneUndo, ConnectionUndo, MailboxOfferUndo, MailboxDeliveryUndo>;

// The records live in a list that is kept, with its room, from call to call.
class UndoJournal {
public:
    bool empty() const noexcept { return used_ == 0; }
    // A new record of that step, its room allocated now: the step it describes has changed nothing yet. The
    // reference holds until the next `add` (the list may move as it grows) and until the journal forgets.
    template <class Step>
    Step& add() {
        // Every step makes room for its records before it changes anything (`reserve`), so that a record
        // added part way through a change never allocates; the growth stays as the guard it would need.
        if (VELMORA_NEVER(used_ == size_)) [[unlikely]] grow(1);
        return records_[used_++].template emplace<Step>();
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
    // Lets go of what the records hold, keeping the list's room for the next call.
    void forget() noexcept {
        for (std::size_t i = 0; i < used_; ++i) records_[i].template emplace<std::monostate>();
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

    // Every record past the first `used_` holds nothing (std::monostate).
    std::vector<UndoRecord> records_;
    std::size_t used_ = 0;
    std::size_t size_ = 0;                      // records_.size(), kept so that a step's check is one compare
    std::size_t erased_room_ = 0;               // the room made in both side lists below
    std::vector<AuditEntry> erased_;            // the entries of the AuditPruneUndo records, in erase order
    std::vector<std::size_t> erased_at_;        // where each of them was in its audit list
};

}  // namespace velmora::core

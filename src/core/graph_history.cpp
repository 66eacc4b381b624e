// History, trimming and the audit log: appending to a route's history, trimming it to the cap, releasing
// the payloads nothing retains any more, and keeping the audit list to what the history still covers.
#include "core/graph_core.hpp"

#include "base/belief.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {
namespace {

// `same_payload_id`, answering the usual question (two ids formed from different numbers) without a call.
bool names_same_payload(const ClosedEnvelope& a, const ClosedEnvelope& b) {
    if (a.seq_source != b.seq_source && a.route_formed_id() && b.route_formed_id()) return false;
    return same_payload_id(a, b);
}

}  // namespace

std::string_view audit_action_text(AuditAction action) noexcept {
    return action == AuditAction::Write ? "write" : "payload_open";
}

void GraphCore::push_history(const Changing&, RouteState& st, Envelope envelope) noexcept {
    if (!st.history.empty() && st.history.back()->seq_source >= envelope->seq_source) ++st.history_descents;
    st.history.push_back(std::move(envelope));
    st.has_history = true;
}

Envelope GraphCore::pop_history_front(const Changing& ch, RouteState& st, Envelope*& keep) {
    if (UndoJournal* j = ch.journal()) [[unlikely]] {
        // Inside a journaled change only a write trims a history, its own route's, and it pops at most one
        // envelope (a history holds at most its cap between writes), which its own record keeps.
        if (VELMORA_ALWAYS(write_undo_ && !write_undo_->trimmed)) {
            // The write's own record puts it back (the write restores the count of descents itself).
            write_undo_->trimmed = true;
            keep = &write_undo_->trimmed_envelope;
        } else {
            HistoryPopUndo& undo = j->add<HistoryPopUndo>();
            undo.route = &st;
            undo.history_descents = st.history_descents;
            keep = &undo.envelope;
        }
    }
    Envelope front = std::move(st.history.front());
    st.history.pop_front();
    if (!st.history.empty() && front->seq_source >= st.history.front()->seq_source) --st.history_descents;
    return front;
}

bool GraphCore::retains_payload_id(const RouteState& st, const ClosedEnvelope& e) const noexcept {
    const auto& h = st.history;
    // The usual question after an emit: the latest envelope just replaced is still the history's second
    // newest (or newest) record, which settles it without comparing ids.
    if (!h.empty() && (h.back().get() == &e || (h.size() >= 2 && h[h.size() - 2].get() == &e))) return true;
    if (st.latest && names_same_payload(*st.latest, e)) return true;
    if (h.empty()) return false;
    if (st.history_descents == 0 && e.route_formed_id()) {
        // Sorted: an envelope just trimmed off the front, or the latest one just replaced (the second newest
        // of the history), is settled without a search.
        const std::uint64_t s = e.seq_source;
        if (s < h.front()->seq_source || s > h.back()->seq_source) return false;
        if (s == h.back()->seq_source) return same_payload_id(*h.back(), e);
        if (h.size() >= 2 && s == h[h.size() - 2]->seq_source) return same_payload_id(*h[h.size() - 2], e);
        auto it = std::lower_bound(h.begin(), h.end(), e.seq_source,
                                   [](const Envelope& x, std::uint64_t v) { return x->seq_source < v; });
        return it != h.end() && same_payload_id(**it, e);
    }
    for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (same_payload_id(**it, e)) return true;
    return false;
}

// Only route-formed ids are stored, so an envelope with an id of its own releases nothing.
[[gnu::noinline]] void GraphCore::release_payload(const Changing& ch, RouteState& st, const Envelope& e) {
    if (!e->route_formed_id() || retains_payload_id(st, *e)) return;
    drop_stored(ch, st, e->seq_source);
}

void GraphCore::trim_history(const Changing& ch, RouteState& st, std::optional<std::uint64_t> cap) {
    if (cap) {
        for (std::size_t n = st.history.size(); n > *cap; --n) {
            const bool rising = st.history_descents == 0;
            Envelope* keep = nullptr;
            Envelope dropped = pop_history_front(ch, st, keep);
            // Off the front of a rising history, an envelope whose id is formed from its number has a lower
            // number than every envelope left, so only the latest envelope can still name its payload.
            if (rising && dropped->route_formed_id()) {
                if (!(st.latest && names_same_payload(*st.latest, *dropped))) drop_stored(ch, st, dropped->seq_source);
            } else {
                release_payload(ch, st, dropped);
            }
            // A journaled trim runs inside a write, which made room for every record it adds: the record is
            // still in place.
            if (keep) [[unlikely]] *keep = std::move(dropped);
        }
    }
    if (st.audit.size() >= 2) prune_audit(ch, st);
}

void GraphCore::record_write_audit(const Changing& ch, RouteState& st, AuditSlot& slot,
                                   const base::SharedText& producer_id, std::uint64_t seq) {
    if (!slot.remembered) {
        if (slot.entry) {
            // A new entry, made with room for it when the emit was prepared.
            slot.slot = st.audit.size();
            st.audit.push_back(std::move(*slot.entry));
        }
        st.audit_writer = producer_id;
        st.audit_writer_slot = slot.slot;
    }
    AuditEntry& a = st.audit[slot.slot];
    a.seq_source = seq;
    a.payload_id.reset();
    if (st.audit.size() >= 2) prune_audit(ch, st);
}

// Kept out of line, so that the usual emit stays small. A producer has at most one "write" entry.
[[gnu::noinline]] GraphCore::AuditSlot GraphCore::find_write_entry(RouteState& st, const base::SharedText& producer_id) {
    for (std::size_t slot = 0; slot < st.audit.size(); ++slot)
        if (st.audit[slot].action == AuditAction::Write && st.audit[slot].actor == producer_id.view())
            return {slot, false, nullptr};
    make_room(st.audit, 1);
    return {static_cast<std::size_t>(-1), false,
            std::make_unique<AuditEntry>(AuditEntry{std::nullopt, st.route, AuditAction::Write, std::nullopt, producer_id.str()})};
}

void GraphCore::prune_audit(const Changing& ch, RouteState& st) {
    std::optional<std::uint64_t> oldest, newest;
    if (!st.history.empty()) oldest = st.history.front()->seq_source;
    if (st.latest) newest = st.latest->seq_source;
    auto expired = [&](const AuditEntry& a) {
        if (!a.seq_source) return false;
        return !(*a.seq_source == newest || (oldest && *a.seq_source >= *oldest));
    };
    // Erases in place, keeping the order and moving the writer's slot along with its entry.
    auto& audit = st.audit;
    std::size_t kept = 0;
    AuditPruneUndo* undo = nullptr;
    UndoJournal* journal = ch.journal();
    for (std::size_t i = 0; i < audit.size(); ++i) {
        if (expired(audit[i])) {
            if (journal) [[unlikely]] {
                // Nothing has moved before the first expired entry: its record and room are made there.
                if (!undo) {
                    journal->reserve_audit(audit.size() - i);
                    undo = &journal->add<AuditPruneUndo>();
                    undo->route = &st;
                    undo->writer_slot = st.audit_writer_slot;
                    undo->first = journal->erased_.size();
                }
                journal->erased_at_.push_back(i);
                journal->erased_.push_back(std::move(audit[i]));
                undo->last = journal->erased_.size();
            }
            if (i == st.audit_writer_slot) st.audit_writer_slot = static_cast<std::size_t>(-1);
            continue;
        }
        if (i == st.audit_writer_slot) st.audit_writer_slot = kept;
        if (kept != i) audit[kept] = std::move(audit[i]);
        ++kept;
    }
    audit.erase(audit.begin() + static_cast<std::ptrdiff_t>(kept), audit.end());
}

}  // namespace velmora::core

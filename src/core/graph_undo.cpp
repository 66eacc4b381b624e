// The undo journal in the graph: registering a route inside a change under way, forgetting the records of a
// call that succeeded, and undoing those of one that ran out of memory, newest first.
#include "core/graph_core.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/belief.hpp"

namespace velmora::core {

void GraphCore::register_in(const Changing& ch, RouteState& st) {
    PendingRegistrations pending;
    prepare_registration(st, pending);
    UndoJournal* j = ch.journal();
    // Only a journaled change registers a route part way (`emit_step` inside `journaled`); the others make
    // their registrations ready before they begin.
    if (VELMORA_ALWAYS(j != nullptr)) j->reserve(pending.count);
    commit_registration(ch, pending);
}

void GraphCore::forget_journal() noexcept {
    journal_.forget();
}

void GraphCore::close_journal(bool hold, std::uint64_t stamp) noexcept {
    if (!hold) {
        forget_journal();
        return;
    }
    held_ = true;
    held_stamp_ = stamp;
    ++journal_number_;
}

void GraphCore::forget_held() noexcept {
    held_ = false;
    forget_journal();
}

void GraphCore::undo_held(std::uint64_t number) noexcept {
    // Its one caller undoes the journal its own counted run has just held.
    if (VELMORA_NEVER(!held_ || number != journal_number_)) return;
    held_ = false;
    roll_back(Changing(&journal_), held_stamp_);
}

void GraphCore::roll_back(const Changing& ch, std::uint64_t stamp) noexcept {
    write_undo_ = nullptr;
    // The deliveries under way end first: a drain's records put back what it took. The outermost drain's
    // catch has ended them already when memory ran out, and a held journal is undone after its call succeeded.
    while (VELMORA_NEVER(delivery_depth_ != 0)) pop_step(ch);
    for (std::size_t i = journal_.used_; i-- != 0;)
        std::visit([&](auto& step) { undo(ch, step); }, journal_.records_[i]);
    forget_journal();
    store_stamp_ = stamp;
}

void GraphCore::undo(const Changing&, std::monostate&) noexcept {}  // GCOVR_EXCL_LINE: records in use hold a step

void GraphCore::undo(const Changing&, RegistrationUndo& r) noexcept {
    RouteState& st = *r.route;
    st.descriptor.reset();
    st.clock_domain = {};
    st.credit_class = {};
    st.capabilities = {};
    st.fixed_codes = 0;
    st.builder_marks[0] = TaintList();
    st.builder_marks[1] = TaintList();
    r.same_display->pop_back();
    unsorted_routes_.pop_back();
    st.policy = RetentionPolicy();
    st.cap.reset();
}

void GraphCore::undo(const Changing&, WriteUndo& r) noexcept {
    RouteState& st = *r.route;
    // What the write released and trimmed first (it did so after everything below), then the write.
    if (r.released) {
        auto& p = st.payloads;
        p.insert(p.begin() + static_cast<std::ptrdiff_t>(r.released_at), std::move(r.released_entry));
    }
    if (r.trimmed) st.history.push_front(std::move(r.trimmed_envelope));
    if (r.audit_appended) st.audit.pop_back();
    // A write that appended no entry updated the one in its slot, which the undo of the later records has put
    // back in its place.
    else if (VELMORA_ALWAYS(r.audit_slot < st.audit.size())) st.audit[r.audit_slot].seq_source = r.audit_seq;
    if (r.writer_changed) st.audit_writer = std::move(r.writer);
    st.audit_writer_slot = r.writer_slot;
    st.history.pop_back();
    st.history_descents = r.history_descents;
    st.has_history = r.had_history;
    if (r.latest_in_history) st.latest = st.history.back();
    else st.latest = std::move(r.latest);
    auto& p = st.payloads;
    auto at = std::lower_bound(p.begin(), p.end(), r.seq,
                               [](const StoredPayload& s, std::uint64_t v) { return s.seq < v; });
    if (r.stored == WriteUndo::Stored::Replaced) {
        at->block = std::move(r.replaced_block);
        at->stamp = r.replaced_stamp;
    } else {
        p.erase(at);
    }
}

// GCOVR_EXCL_START: the guards' own records, which the beliefs in pop_history_front and drop_stored say no
// journaled change makes (a write's record keeps its one pop and its one release).
void GraphCore::undo(const Changing&, HistoryPopUndo& r) noexcept {
    r.route->history.push_front(std::move(r.envelope));
    r.route->history_descents = r.history_descents;
}

void GraphCore::undo(const Changing&, StoreDropUndo& r) noexcept {
    auto& p = r.route->payloads;
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(r.at), std::move(r.entry));
}
// GCOVR_EXCL_STOP

void GraphCore::undo(const Changing&, AuditPruneUndo& r) noexcept {
    auto& audit = r.route->audit;
    // Put back in their places, lowest first; the list kept its room when they were erased.
    for (std::size_t k = r.first; k < r.last; ++k)
        audit.insert(audit.begin() + static_cast<std::ptrdiff_t>(journal_.erased_at_[k]), std::move(journal_.erased_[k]));
    journal_.erased_.resize(r.first);
    journal_.erased_at_.resize(r.first);
    r.route->audit_writer_slot = r.writer_slot;
}

void GraphCore::undo(const Changing&, ConnectionUndo& r) noexcept {
    edges_.pop_back();
    r.source->sinks.pop_back();
    r.source->routed = r.was_routed;
}

void GraphCore::undo(const Changing& ch, MailboxOfferUndo& r) noexcept { r.box->undo_offer(ch, r.offered); }

void GraphCore::undo(const Changing& ch, MailboxDeliveryUndo& r) noexcept {
    r.box->undo_delivered(ch, std::move(r.envelope));
}

}  // namespace velmora::core

// The undo journal in the graph: registering a route inside a change under way, forgetting the records of a
// call that succeeded, and undoing those of one that ran out of memory, newest first.
#include "core/graph_core.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {

void GraphCore::register_in(const Changing& ch, RouteState& st) {
    PendingRegistrations pending;
    prepare_registration(st, pending);
    if (UndoJournal* j = ch.journal()) j->reserve(pending.count);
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
    if (!held_ || number != journal_number_) return;
    held_ = false;
    roll_back(held_stamp_);
}

void GraphCore::roll_back(std::uint64_t stamp) noexcept {
    write_undo_ = nullptr;
    // The deliveries under way end first: a drain's records put back what it took.
    while (delivery_depth_ != 0) pop_step();
    for (std::size_t i = journal_.used_; i-- != 0;) undo(journal_.records_[i]);
    forget_journal();
    store_stamp_ = stamp;
}

void GraphCore::undo(UndoRecord& r) noexcept {
    using Kind = UndoRecord::Kind;
    switch (r.kind) {
        case Kind::Registration: {
            RouteState& st = *r.route;
            st.descriptor.reset();
            st.clock_domain = {};
            st.credit_class = {};
            st.capabilities = {};
            st.builder_marks[0] = TaintList();
            st.builder_marks[1] = TaintList();
            r.same_display->pop_back();
            unsorted_routes_.pop_back();
            st.policy = RetentionPolicy();
            st.cap.reset();
            return;
        }
        case Kind::Write: {
            RouteState& st = *r.route;
            // What the write released and trimmed first (it did so after everything below), then the write.
            if (r.dropped_here) {
                auto& p = st.payloads;
                StoredPayload back{r.dropped_seq, std::move(r.dropped_block), r.dropped_stamp};
                if (r.dropped_index == 0) p.push_front(std::move(back));
                else p.insert(p.begin() + static_cast<std::ptrdiff_t>(r.dropped_index), std::move(back));
            }
            if (r.popped_here) st.history.push_front(std::move(r.popped));
            if (r.audit_appended) st.audit.pop_back();
            else if (r.index < st.audit.size()) st.audit[r.index].seq_source = r.seq;
            if (r.writer_changed) st.audit_writer = std::move(r.writer);
            st.audit_writer_slot = r.writer_slot;
            st.history.pop_back();
            st.history_descents = r.descents;
            st.has_history = r.flag;
            if (r.latest_in_history) st.latest = st.history.back();
            else st.latest = std::move(r.env);
            auto& p = st.payloads;
            auto at = std::lower_bound(p.begin(), p.end(), r.number,
                                       [](const StoredPayload& s, std::uint64_t v) { return s.seq < v; });
            if (r.how == UndoRecord::StoreReplaced) {
                at->block = std::move(r.block);
                at->stamp = r.stamp;
            } else {
                p.erase(at);
            }
            return;
        }
        case Kind::HistoryPop:
            r.route->history.push_front(std::move(r.env));
            r.route->history_descents = r.descents;
            return;
        case Kind::StoreDrop: {
            auto& p = r.route->payloads;
            StoredPayload back{r.number, std::move(r.block), r.stamp};
            if (r.index == 0) p.push_front(std::move(back));
            else p.insert(p.begin() + static_cast<std::ptrdiff_t>(r.index), std::move(back));
            return;
        }
        case Kind::AuditPrune: {
            auto& audit = r.route->audit;
            // Put back in their places, lowest first; the list kept its room when they were erased.
            for (std::size_t k = r.first; k < r.last; ++k)
                audit.insert(audit.begin() + static_cast<std::ptrdiff_t>(journal_.erased_at_[k]),
                             std::move(journal_.erased_[k]));
            journal_.erased_.resize(r.first);
            journal_.erased_at_.resize(r.first);
            r.route->audit_writer_slot = r.writer_slot;
            return;
        }
        case Kind::Connection:
            edges_.pop_back();
            r.route->sinks.pop_back();
            r.route->routed = r.flag;
            return;
        case Kind::MailboxOffer:
        case Kind::MailboxDelivered:
            r.box->undo(r);
            return;
    }
}

}  // namespace velmora::core

// History, trimming and the audit log: appending to a route's history, trimming it to the cap, releasing
// the payloads nothing retains any more, and keeping the audit list to what the history still covers.
#include "core/graph_core.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {

std::string_view audit_action_text(AuditAction action) noexcept {
    return action == AuditAction::Write ? "write" : "payload_open";
}

void GraphCore::push_history(RouteState& st, Envelope envelope) {
    if (!st.history.empty() && st.history.back()->seq_source >= envelope->seq_source) ++st.history_descents;
    st.history.push_back(std::move(envelope));
    st.has_history = true;
}

Envelope GraphCore::pop_history_front(RouteState& st) {
    Envelope front = std::move(st.history.front());
    st.history.pop_front();
    if (!st.history.empty() && front->seq_source >= st.history.front()->seq_source) --st.history_descents;
    return front;
}

bool GraphCore::retains_payload_id(const RouteState& st, const ClosedEnvelope& e) const {
    const auto& h = st.history;
    // The usual question after an emit: the latest envelope just replaced is still the history's second
    // newest (or newest) record, which settles it without comparing ids.
    if (!h.empty() && (h.back().get() == &e || (h.size() >= 2 && h[h.size() - 2].get() == &e))) return true;
    if (st.latest && same_payload_id(*st.latest, e)) return true;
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

void GraphCore::release_payload(RouteState& st, const Envelope& e) {
    if (retains_payload_id(st, *e)) return;
    if (e->route_formed_id()) drop_stored(st, e->seq_source);
}

void GraphCore::trim_history(RouteState& st, std::optional<std::uint64_t> cap) {
    if (cap) {
        while (st.history.size() > *cap) {
            Envelope dropped = pop_history_front(st);
            release_payload(st, dropped);
        }
    }
    if (st.audit.size() >= 2) prune_audit(st);
}

void GraphCore::record_write_audit(RouteState& st, std::string_view producer_id, std::uint64_t seq) {
    bool found = false;
    for (AuditEntry& a : st.audit) {
        if (a.action == AuditAction::Write && a.actor == producer_id) {
            a.seq_source = seq;
            a.payload_id.reset();
            found = true;
            break;
        }
    }
    if (!found) st.audit.push_back({seq, st.route, AuditAction::Write, std::nullopt, std::string(producer_id)});
    if (st.audit.size() >= 2) prune_audit(st);
}

void GraphCore::prune_audit(RouteState& st) {
    std::optional<std::uint64_t> oldest, newest;
    if (!st.history.empty()) oldest = st.history.front()->seq_source;
    if (st.latest) newest = st.latest->seq_source;
    std::erase_if(st.audit, [&](const AuditEntry& a) {
        if (!a.seq_source) return false;
        return !(*a.seq_source == newest || (oldest && *a.seq_source >= *oldest));
    });
}

}  // namespace velmora::core

// The payload store: every route's stored payload blocks under their sequence numbers, the lookup by payload
// id across routes that share a display text, and opening a route's latest payload.
#include "core/graph_core.hpp"

#include "base/belief.hpp"

#include <algorithm>
#include <utility>

namespace velmora::core {
namespace {

// The position of the first stored payload whose sequence number is not below seq.
template <class Deque>
auto stored_lower_bound(Deque& p, std::uint64_t seq) {
    return std::lower_bound(p.begin(), p.end(), seq, [](const StoredPayload& s, std::uint64_t v) { return s.seq < v; });
}

}  // namespace

void GraphCore::store_payload(const Changing&, RouteState& st, std::uint64_t seq, SharedPayload block,
                              WriteUndo* undo) noexcept {
    auto& p = st.payloads;
    const std::uint64_t stamp = ++store_stamp_;
    if (p.empty() || p.back().seq < seq) {
        p.push_back({seq, std::move(block), stamp});
        if (undo) undo->stored = WriteUndo::Stored::Appended;
        return;
    }
    auto it = stored_lower_bound(p, seq);
    if (it != p.end() && it->seq == seq) {
        if (undo) {
            undo->stored = WriteUndo::Stored::Replaced;
            undo->replaced_block = std::move(it->block);
            undo->replaced_stamp = it->stamp;
        }
        it->block = std::move(block);
        it->stamp = stamp;
    } else {
        p.insert(it, {seq, std::move(block), stamp});
        if (undo) undo->stored = WriteUndo::Stored::Inserted;
    }
}

const StoredPayload* GraphCore::stored(const RouteState& st, std::uint64_t seq) const {
    const auto& p = st.payloads;
    if (p.empty()) return nullptr;
    if (p.back().seq == seq) return &p.back();
    auto it = stored_lower_bound(p, seq);
    return it != p.end() && it->seq == seq ? &*it : nullptr;
}

void GraphCore::drop_stored(const Changing& ch, RouteState& st, std::uint64_t seq) {
    auto& p = st.payloads;
    if (p.empty()) return;
    auto it = p.front().seq == seq ? p.begin() : stored_lower_bound(p, seq);
    if (it == p.end() || it->seq != seq) return;
    if (UndoJournal* j = ch.journal()) [[unlikely]] {
        // Inside a journaled change only a write releases a stored payload, its own route's, and at most one (the
        // tables' runs never found a second), which its own record keeps. The separate record stays as the guard.
        if (VELMORA_ALWAYS(write_undo_ && !write_undo_->released)) {
            WriteUndo& w = *write_undo_;  // the write's own record puts it back
            w.released = true;
            w.released_at = static_cast<std::size_t>(it - p.begin());
            w.released_entry = std::move(*it);
        } else {
            StoreDropUndo& undo = j->add<StoreDropUndo>();
            undo.route = &st;
            undo.at = static_cast<std::size_t>(it - p.begin());
            undo.entry = std::move(*it);
        }
    }
    if (it == p.begin()) p.pop_front();
    else p.erase(it);
}

bool GraphCore::stores_payload_of(const ClosedEnvelope& e) const {
    if (!e.route_formed_id()) return false;  // ids of their own are never stored
    const RouteState* st = find(e.route);
    return st && stored(*st, e.seq_source);
}

SharedPayload GraphCore::payload_bytes_of(const ClosedEnvelope& e) const {
    if (stores_payload_of(e)) return e.payload;
    return SharedPayload::copy_of(e.inline_bytes());
}

std::optional<SharedPayload> GraphCore::payload_by_id(std::string_view payload_id) const {
    auto parsed = parse_route_payload_id(payload_id);
    if (!parsed) return std::nullopt;
    auto it = routes_by_display_.find(parsed->display);
    if (it == routes_by_display_.end()) return std::nullopt;
    const StoredPayload* newest = nullptr;
    for (const RouteState* st : it->second) {
        const StoredPayload* s = stored(*st, parsed->seq);
        if (s && (!newest || s->stamp > newest->stamp)) newest = s;
    }
    if (!newest) return std::nullopt;
    return newest->block;
}

std::optional<OpenedEnvelope> GraphCore::open_latest(const Route& route) {
    RouteState* st = find_mut(route);
    if (!st || !st->latest) return std::nullopt;
    Envelope latest = st->latest;
    if (!stores_payload_of(*latest)) return std::nullopt;
    std::string id = latest->payload_id();
    auto entry = std::find_if(st->audit.begin(), st->audit.end(), [](const AuditEntry& a) {
        return a.action == AuditAction::PayloadOpen && a.actor == "reader";
    });
    // The id, and a new entry with room for it, are made before anything changes.
    std::optional<AuditEntry> added;
    if (entry == st->audit.end()) {
        make_room(st->audit, 1);
        added.emplace(AuditEntry{latest->seq_source, st->route, AuditAction::PayloadOpen, std::nullopt, "reader"});
    }
    const Changing ch = begin_change();
    if (added) {
        added->payload_id = std::move(id);
        st->audit.push_back(std::move(*added));
    } else {
        entry->payload_id = std::move(id);
        entry->seq_source = latest->seq_source;
    }
    if (st->audit.size() >= 2) prune_audit(ch, *st);
    SharedPayload bytes = latest->payload;
    return OpenedEnvelope{std::move(latest), std::move(bytes)};
}

}  // namespace velmora::core

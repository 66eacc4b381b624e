// The read side of the graph: the catalog, descriptors, latest envelopes and histories, the topology, the
// validation report, retention and credit snapshots and the retention violations.
//
// Nothing here changes the core: no registration (a route never seen is answered with defaults), no audit
// entry, no payload store change. Routes are sorted by the display text their key already holds, compared
// bytewise (std::string_view compares as unsigned bytes, a prefix first), so every list has a defined order
// whatever the hashed maps yield. The orders kept for the next listing are replaced all or nothing, so a read
// that runs out of memory leaves the core as it found it (and the graph's cell usable).
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/graph_core.hpp"
#include "core/graph_read.hpp"

namespace velmora::core {
namespace {

std::string_view display(const RouteState* st) noexcept { return st->route->display(); }

// The history cap a route's retention policy gives: its own once registered (kept with the policy), its
// layer's default before.
std::optional<std::uint64_t> cap_of(const RouteState* st, const Route& route) {
    if (st && st->registered()) return st->cap;
    return history_cap(RetentionPolicy::default_for_layer(route->layer()));
}

// True when a history whose numbers rise strictly holds an envelope with this number.
bool sorted_history_has(const base::Ring<Envelope>& h, std::uint64_t seq) {
    auto it = std::lower_bound(h.begin(), h.end(), seq, [](const Envelope& e, std::uint64_t v) { return e->seq_source < v; });
    return it != h.end() && (*it)->seq_source == seq;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Queries

const std::vector<const RouteState*>& GraphCore::registered_by_display() const {
    if (unsorted_routes_.empty()) return sorted_routes_;
    // Sort the routes registered since the last listing, on records that hold their display text's view,
    // then merge them into the order kept so far; that order is replaced only once the merge is whole.
    struct Keyed {
        std::string_view display;
        const RouteState* st;
    };
    std::vector<Keyed> added;
    added.reserve(unsorted_routes_.size());
    for (const RouteState* st : unsorted_routes_) added.push_back({display(st), st});
    std::sort(added.begin(), added.end(), [](const Keyed& a, const Keyed& b) { return a.display < b.display; });
    std::vector<const RouteState*> merged;
    merged.reserve(sorted_routes_.size() + added.size());
    auto old = sorted_routes_.begin();
    for (const Keyed& k : added) {
        while (old != sorted_routes_.end() && !(k.display < display(*old))) merged.push_back(*old++);
        merged.push_back(k.st);
    }
    merged.insert(merged.end(), old, sorted_routes_.end());
    sorted_routes_ = std::move(merged);
    unsorted_routes_.clear();
    return sorted_routes_;
}

std::vector<Route> GraphCore::catalog() const {
    const std::vector<const RouteState*>& states = registered_by_display();
    std::vector<Route> out;
    out.reserve(states.size());
    for (const RouteState* st : states) out.push_back(st->route);
    return out;
}

PortDescriptor GraphCore::describe_route(const Route& route) const {
    const RouteState* st = find(route);
    if (st && st->registered()) return *st->descriptor;
    return PortDescriptor::default_for_route(route);
}

Envelope GraphCore::latest(const Route& route) const {
    const RouteState* st = find(route);
    return st ? st->latest : nullptr;
}

EnvelopeList GraphCore::replay(const Route& route) const {
    const RouteState* st = find(route);
    if (!st) return {};
    return EnvelopeList(st->history.begin(), st->history.end());
}

namespace {

// The positions of the connections for which keep(edge) holds, in connect order, then stably sorted by source
// display text and then sink display text. The sort works on records holding views of both texts, so comparing
// two edges does not chase their route keys.
template <class Keep>
std::vector<std::size_t> sorted_edge_positions(const std::vector<Edge>& edges, Keep&& keep) {
    struct Keyed {
        std::string_view source;
        std::string_view sink;
        std::size_t position;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (keep(edges[i])) keyed.push_back({edges[i].source->route->display(), edges[i].sink->route->display(), i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const int c = a.source.compare(b.source);
        return c != 0 ? c < 0 : a.sink < b.sink;
    });
    std::vector<std::size_t> out;
    out.reserve(keyed.size());
    for (const Keyed& k : keyed) out.push_back(k.position);
    return out;
}

bool same_edges(const std::vector<Edge>& a, const std::vector<Edge>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Edge& x, const Edge& y) { return x.source == y.source && x.sink == y.sink; });
}

}  // namespace

std::vector<TopologyEdge> GraphCore::topology() const {
    // Connections change seldom next to how often they are listed: reuse the last order while they are the same.
    if (!same_edges(edges_, listed_edges_)) {
        // Both are built before either is kept: a listing that runs out of memory leaves the last one whole.
        std::vector<std::size_t> order = sorted_edge_positions(edges_, [](const Edge&) { return true; });
        std::vector<Edge> listed = edges_;
        topology_order_ = std::move(order);
        listed_edges_ = std::move(listed);
    }
    std::vector<TopologyEdge> out;
    out.reserve(topology_order_.size());
    for (std::size_t i : topology_order_) out.push_back({edges_[i].source->route, edges_[i].sink->route});
    return out;
}

std::vector<std::string> GraphCore::validate_graph() const {
    std::vector<std::string> out = schema_mismatch_issues();
    std::vector<std::string> mailboxes = mailbox_capacity_issues();
    out.insert(out.end(), std::make_move_iterator(mailboxes.begin()), std::make_move_iterator(mailboxes.end()));
    return out;
}

std::vector<std::string> GraphCore::schema_mismatch_issues() const {
    std::vector<std::size_t> mismatched = sorted_edge_positions(
        edges_, [](const Edge& e) { return !(e.source->route->schema() == e.sink->route->schema()); });
    std::vector<std::string> out;
    out.reserve(mismatched.size());
    for (std::size_t i : mismatched) {
        std::string text = "Schema mismatch: ";
        text += edges_[i].source->route->display();
        text += " -> ";
        text += edges_[i].sink->route->display();
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> GraphCore::mailbox_capacity_issues() const {
    std::vector<std::string> out;
    for (const auto& [name, mailbox] : mailboxes_)
        if (mailbox.capacity == 0) out.push_back("Mailbox " + name + " must declare positive capacity");
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Retention

// True when the route's latest envelope or one of its history envelopes names the payload id that the route's
// display text and this sequence number form.
bool GraphCore::names_payload(const RouteState& st, std::uint64_t seq) const {
    if (st.latest && st.latest->route_formed_id() && st.latest->seq_source == seq) return true;
    const auto& h = st.history;
    if (h.empty()) return false;
    if (st.history_descents == 0) {
        const std::uint64_t lo = h.front()->seq_source, hi = h.back()->seq_source;
        if (hi - lo + 1 == h.size()) return lo <= seq && seq <= hi;  // every number from front to back
        return sorted_history_has(h, seq);
    }
    return std::any_of(h.rbegin(), h.rend(), [&](const Envelope& e) { return e->route_formed_id() && e->seq_source == seq; });
}

std::uint64_t GraphCore::retained_payload_count(const RouteState& st) const {
    const auto& h = st.history;
    std::uint64_t n = 0;
    const Envelope& l = st.latest;
    if (st.history_descents == 0 && !h.empty() && h.back()->seq_source - h.front()->seq_source + 1 == h.size()) {
        // The usual shape: the history holds every number from its front to its back, so the stored entries in
        // that range are counted by halving the route's sorted store, without visiting each envelope.
        const std::uint64_t lo = h.front()->seq_source, hi = h.back()->seq_source;
        const auto& p = st.payloads;
        auto first = std::lower_bound(p.begin(), p.end(), lo, [](const StoredPayload& x, std::uint64_t v) { return x.seq < v; });
        auto last = std::upper_bound(first, p.end(), hi, [](std::uint64_t v, const StoredPayload& x) { return v < x.seq; });
        n = static_cast<std::uint64_t>(last - first);
        if (l && l->route_formed_id() && (l->seq_source < lo || l->seq_source > hi) && stored(st, l->seq_source)) ++n;
        return n;
    }
    if (st.history_descents == 0) {
        // Rising sequence numbers: every history envelope names a different id.
        for (const Envelope& e : h)
            if (e->route_formed_id() && stored(st, e->seq_source)) ++n;
        if (l && l->route_formed_id() && !sorted_history_has(h, l->seq_source) && stored(st, l->seq_source)) ++n;
        return n;
    }
    std::vector<std::uint64_t> seqs;
    seqs.reserve(h.size() + 1);
    for (const Envelope& e : h)
        if (e->route_formed_id()) seqs.push_back(e->seq_source);
    if (st.latest && st.latest->route_formed_id()) seqs.push_back(st.latest->seq_source);
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    for (std::uint64_t s : seqs)
        if (stored(st, s)) ++n;
    return n;
}

std::uint64_t GraphCore::retained_payload_count(const Route& route) const {
    const RouteState* st = find(route);
    return st ? retained_payload_count(*st) : 0;
}

RetentionSnapshot GraphCore::retention_snapshot_of(const RouteState* st, const Route& route) const {
    RetentionSnapshot s;
    s.route = route;
    s.history_limit = cap_of(st, route);
    if (!st) return s;
    if (st->latest) {
        s.latest_seq_source = st->latest->seq_source;
        s.metadata_event_count = st->latest->seq_source;
    }
    s.replay_count = st->history.size();
    s.payload_count = retained_payload_count(*st);
    return s;
}

RetentionSnapshot GraphCore::retention_snapshot_of(const Route& route) const {
    return retention_snapshot_of(find(route), route);
}

std::vector<RetentionSnapshot> GraphCore::retention_snapshots() const {
    const std::vector<const RouteState*>& states = registered_by_display();
    std::vector<RetentionSnapshot> out;
    out.reserve(states.size());
    for (const RouteState* st : states) out.push_back(retention_snapshot_of(st, st->route));
    return out;
}

std::vector<std::string> GraphCore::retention_violations() const {
    std::vector<std::string> out;
    // Stored payloads that their own route no longer names; another route with the same display text forms
    // the same ids, so those are asked before an id is reported.
    std::vector<std::pair<const RouteState*, std::uint64_t>> unnamed;
    for (const auto& [route, owned] : states_) {
        const RouteState& st = *owned;
        for (const StoredPayload& p : st.payloads)
            if (!names_payload(st, p.seq)) unnamed.emplace_back(&st, p.seq);
        if (!(st.registered() || st.latest || st.has_history || !st.audit.empty())) continue;
        const std::string& d = st.route->display();
        if (st.has_history) {
            auto cap = cap_of(&st, st.route);
            if (cap && st.history.size() > *cap)
                out.push_back(d + " replay retained " + std::to_string(st.history.size()) + " events beyond limit " +
                              std::to_string(*cap));
        }
        // Exactly the entries the next prune would drop.
        for (const AuditEntry& a : st.audit) {
            if (!a.seq_source) continue;
            const std::uint64_t s = *a.seq_source;
            const bool is_newest = st.latest && st.latest->seq_source == s;
            const bool in_window = !st.history.empty() && s >= st.history.front()->seq_source;
            if (!is_newest && !in_window) out.push_back(d + " audit retained expired seq_source " + std::to_string(s));
        }
    }
    std::vector<std::pair<std::string_view, std::uint64_t>> orphans;
    for (const auto& [st, seq] : unnamed) {
        auto same = routes_by_display_.find(display(st));
        bool named = false;
        if (same != routes_by_display_.end())
            for (const RouteState* other : same->second)
                if (other != st && names_payload(*other, seq)) named = true;
        if (!named) orphans.emplace_back(display(st), seq);
    }
    std::sort(orphans.begin(), orphans.end());
    orphans.erase(std::unique(orphans.begin(), orphans.end()), orphans.end());
    for (const auto& [d, seq] : orphans)
        out.push_back("payload " + route_payload_id(d, seq) + " is not retained by latest/history");
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Credit

namespace {

// The figures of a route: those of the mailbox that reads or delivers on it, else unlimited credit and its
// history length as the deepest queue.
CreditSnapshot credit_of(const RouteState* st, const Route& route, const MailboxState* mailbox) {
    CreditSnapshot c;
    c.route = route;
    if (st && st->registered()) c.credit_class = st->descriptor->credit_class;
    else c.credit_class = PortDescriptor::default_for_route(route).credit_class;
    if (mailbox) {
        c.available = mailbox->available_credit();
        c.blocked_senders = mailbox->blocked_writes();
        c.dropped_messages = mailbox->dropped_messages();
        c.largest_queue_depth = mailbox->largest_queue_depth();
    } else {
        c.available = std::numeric_limits<std::uint64_t>::max();
        c.largest_queue_depth = st ? st->history.size() : 0;
    }
    return c;
}

}  // namespace

CreditSnapshot GraphCore::credit_snapshot_of(const RouteState* st, const Route& route) const {
    // The first mailbox in name order whose ingress or egress route this is.
    for (const auto& [name, mailbox] : mailboxes_)
        if (RouteEq{}(mailbox.ingress_route, route) || RouteEq{}(mailbox.egress_route, route))
            return credit_of(st, route, &mailbox);
    return credit_of(st, route, nullptr);
}

CreditSnapshot GraphCore::credit_snapshot_of(const Route& route) const { return credit_snapshot_of(find(route), route); }

std::vector<CreditSnapshot> GraphCore::credit_snapshots() const {
    // One walk over the mailboxes in name order finds each route's first mailbox, instead of one walk per route.
    std::unordered_map<const RouteState*, const MailboxState*> first_mailbox;
    for (const auto& [name, mailbox] : mailboxes_)
        for (const Route& r : {mailbox.ingress_route, mailbox.egress_route})
            if (const RouteState* st = find(r)) first_mailbox.try_emplace(st, &mailbox);
    const std::vector<const RouteState*>& states = registered_by_display();
    std::vector<CreditSnapshot> out;
    out.reserve(states.size());
    for (const RouteState* st : states) {
        auto m = first_mailbox.find(st);
        out.push_back(credit_of(st, st->route, m == first_mailbox.end() ? nullptr : m->second));
    }
    return out;
}

}  // namespace velmora::core

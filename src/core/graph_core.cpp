/*
 * Keeps the graph's per-route state and the emit paths built on it. Each route gets a RouteState,
 * made on first use and kept behind a pointer in a seeded hash map, and registered when first
 * needed: a default port descriptor, retention policy, history cap and precomputed taint marks. An
 * emit builds the next envelope in sequence, stores its payload by sequence number, makes it the
 * latest, appends it to the history, records the producer's write audit and trims to the cap. Only
 * then is the replaced envelope's payload released, if nothing still names it. Routed emits are
 * also copied to a binding's desired route and one hop of sinks, and materializers copy emits onto
 * target routes, carrying taint marks over.
 */
#include "core/graph_core.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include "core/fault.hpp"
#include "platform/system.hpp"

namespace velmora::core {
namespace {

// Static arrays, because descriptors keep spans into them as their capability and transport lists,
// so the arrays must outlive every descriptor.
constexpr std::string_view kRead[] = {"read"};
constexpr std::string_view kWrite[] = {"write"};
constexpr std::string_view kPayloadOpen[] = {"payload_open"};
constexpr std::string_view kMemory[] = {"memory"};
constexpr std::string_view kMemoryAndBulkLink[] = {"memory", "bulk_link"};

// Policy name that gives a route a history of `history_limit` envelopes; a limit of 0 under this
// policy is replaced by kDefaultHistoryLimit in configure_retention.
constexpr std::string_view kBoundedHistory = "bounded_history";
constexpr std::uint64_t kDefaultHistoryLimit = 8;

// Random keys for the graph's hashed maps, drawn once per process, so no result can come to depend on their
// iteration order.
std::uint64_t process_hash_seed() {
    // A function-local static is initialised once, even with concurrent first calls; two draws
    // fill the high and low halves of the 64-bit seed.
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

// True when the envelope builder gives envelopes of this route no taint mark without a control epoch.
bool builder_marks_nothing(const RouteKey& k) noexcept {
    // Only write-request routes (COHERENCE_WRITE_PENDING) and ephemeral routes (DET_NONREPLAYABLE)
    // get marks in `registered`, so every other route's envelopes carry none unless a control
    // epoch adds SCHED_READY.
    return !(k.plane() == plane::Write && k.variant() == variant::Request) && k.layer() != layer::Ephemeral;
}

template <class C, class T>
bool contains(const C& c, const T& v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

// The position of the first stored payload whose sequence number is not below seq.
template <class Deque>
auto stored_lower_bound(Deque& p, std::uint64_t seq) {
    // Needs the deque sorted by ascending seq, which store_payload keeps.
    return std::lower_bound(p.begin(), p.end(), seq, [](const StoredPayload& s, std::uint64_t v) { return s.seq < v; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Retention and descriptors

RetentionPolicy RetentionPolicy::default_for_layer(std::uint8_t l) {
    // Internal routes keep only the latest envelope, ephemeral ones keep nothing for replay, and
    // bulk and all other layers keep a bounded history of kDefaultHistoryLimit; bulk differs from
    // the rest only in storing payloads externally.
    switch (l) {
        case layer::Internal: return {1, "latest_only", "memory", "latest", "separate_store"};
        case layer::Ephemeral: return {1, "none", "memory", "none", "non_replayable"};
        case layer::Bulk: return {kDefaultHistoryLimit, "bounded_history", "memory", "last_8", "external_store"};
        default: return {kDefaultHistoryLimit, "bounded_history", "memory", "last_8", "separate_store"};
    }
}

// Maps a policy to the most envelopes its history may hold: bounded_history gives history_limit,
// latest_only gives 1, none gives 0, and any other name gives no cap, so trim_history then leaves
// the history unbounded.
std::optional<std::uint64_t> history_cap(const RetentionPolicy& policy) {
    if (policy.latest_replay_policy == kBoundedHistory) return policy.history_limit;
    if (policy.latest_replay_policy == "latest_only") return 1;
    if (policy.latest_replay_policy == "none") return 0;
    return std::nullopt;
}

PortDescriptor PortDescriptor::default_for_route(const Route& route) {
    const RouteKey& k = *route;
    const bool write = k.plane() == plane::Write;
    const bool bulk = k.layer() == layer::Bulk;
    const bool ephemeral = k.layer() == layer::Ephemeral;
    const bool internal = k.layer() == layer::Internal;

    // The checks run in order, so an internal route is a mailbox on any plane; a raw read route is
    // a device, and a shadow write route a reconciler.
    std::uint8_t kind;
    if (internal) kind = producer_kind::Mailbox;
    else if (k.plane() == plane::Read) kind = k.layer() == layer::Raw ? producer_kind::Device : producer_kind::Application;
    else if (write) kind = k.layer() == layer::Shadow ? producer_kind::Reconciler : producer_kind::Application;
    else if (k.plane() == plane::State) kind = producer_kind::Application;
    else kind = producer_kind::QueryService;

    PortDescriptor d;
    d.route = route;
    d.ns = k.ns();
    d.default_producer = ProducerRef{k.owner(), kind};
    d.runtime = "in_memory";
    d.family = k.family();
    d.aliases = {k.display()};
    d.human_description = "Velmora port for " + k.display();
    d.variant = k.variant();
    d.schema = k.schema();
    d.encoding = "structured";
    d.codec_id = kIdentityCodec;
    d.payload_schema_id = k.schema().schema_id;
    // Owner-only opening for internal routes, lazy external opening for bulk, lazy for the rest.
    d.payload_open_policy = internal ? "owner_only" : bulk ? "lazy_external" : "lazy";
    d.clock_domain = ephemeral ? "ephemeral" : write ? "control_epoch" : "monotonic";
    d.ordering_basis = write ? "control_epoch_or_ingest" : "ingest";
    d.chunking = bulk ? "recommended" : "none";
    d.coalescing = write ? "allowed" : "optional";
    d.expiry_policy = ephemeral ? "ttl_required" : "retain_latest";
    d.sequenced = true;
    d.partitioning = "unpartitioned";
    d.ordering_scope = "route_local";
    d.partition_key = "none";
    d.dedupe_key = "none";
    d.payload_semantics = "opaque";
    d.backpressure_policy = "propagate";
    d.credit_class = bulk ? "bulk_payload" : write ? "control" : "default";
    d.rate_limit = "none";
    d.payload_transfer = "inline";
    d.overflow_policy = "reject_write";
    d.latest_replay_policy = ephemeral ? "none" : "latest_only";
    d.durability_class = "memory";
    d.replay_window = "none";
    d.payload_retention_policy = bulk ? "external_store" : ephemeral ? "non_replayable" : "separate_store";
    d.capabilities = kRead;
    d.write_capabilities = kWrite;
    d.open_capabilities = kPayloadOpen;
    d.encryption = "none";
    d.delivery_guarantee = "best_effort";
    d.visibility = "private";
    d.read_authority = "owner";
    d.write_authority = "owner";
    d.shared = false;
    d.lifetime_scope = "process";
    // Both branches are spelled as spans because the two arrays differ in length and a plain
    // conditional would not find a common type.
    d.transports = bulk ? std::span<const std::string_view>(kMemoryAndBulkLink) : std::span<const std::string_view>(kMemory);
    d.device_profile = "generic";
    d.service_tier = "standard";
    // Only ephemeral routes get a lease holder, the route's owner.
    if (ephemeral) d.lease_holder = k.owner();
    d.debug_enabled = true;
    d.trace_enabled = true;
    d.metrics_enabled = true;
    d.inline_payload_enabled = !bulk;
    d.audit_enabled = true;
    return d;
}

std::string_view audit_action_text(AuditAction action) noexcept {
    // Any action other than Write reads as "payload_open".
    return action == AuditAction::Write ? "write" : "payload_open";
}

ProducerRef default_producer() { return ProducerRef{"python", producer_kind::Application}; }

// ---------------------------------------------------------------------------------------------------------
// Route states and registration

std::size_t GraphCore::SeededRouteHash::operator()(const Route& r) const noexcept {
    // The per-process seed is mixed into the route's stable hash, then shifted and multiplied so
    // that the seed's effect reaches the low bits the buckets use.
    std::uint64_t h = r->stable_hash() ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

// The map starts with 16 buckets and hashes with this process's seed.
GraphCore::GraphCore() : states_(16, SeededRouteHash{process_hash_seed()}) {}

const RouteState* GraphCore::find(const Route& route) const {
    auto it = states_.find(route);
    return it == states_.end() ? nullptr : it->second.get();
}

RouteState* GraphCore::find_mut(const Route& route) {
    auto it = states_.find(route);
    return it == states_.end() ? nullptr : it->second.get();
}

// Values are unique_ptr so a RouteState never moves when the map rehashes; sinks, targets, edges
// and routes_by_display_ keep raw pointers to states.
RouteState& GraphCore::state_of(const Route& route) {
    auto [it, made] = states_.try_emplace(route);
    if (made) {
        it->second = std::make_unique<RouteState>();
        it->second->route = route;
    }
    return *it->second;
}

// Idempotent: a descriptor is what marks a state registered, so the second call returns at once.
// An invalid route key here is an internal fault.
RouteState& GraphCore::registered(RouteState& st) {
    if (st.descriptor) return st;
    const RouteKey& k = *st.route;
    if (auto broken = validate_route(k.ns(), k.family(), k.stream(), k.variant()))
        internal_fault("invalid route registered: " + *broken);
    st.descriptor = std::make_unique<PortDescriptor>(PortDescriptor::default_for_route(st.route));
    std::vector<TaintMark> marks;
    if (k.plane() == plane::Write && k.variant() == variant::Request)
        marks.push_back({taint_domain::Coherence, "COHERENCE_WRITE_PENDING", k.display()});
    if (k.layer() == layer::Ephemeral) marks.push_back({taint_domain::Determinism, "DET_NONREPLAYABLE", k.display()});
    // Index 0 is taken before SCHED_READY is appended, so index 1 (used when an emit has a control
    // epoch) has the same marks plus SCHED_READY; a write-request route's envelope with an epoch
    // carries COHERENCE_WRITE_PENDING then SCHED_READY.
    st.builder_marks[0] = TaintList(marks);
    marks.push_back({taint_domain::Scheduling, "SCHED_READY", k.display()});
    st.builder_marks[1] = TaintList(std::move(marks));
    // Several states may share one display string, so each display maps to a list; payload_by_id
    // searches all of them.
    routes_by_display_[k.display()].push_back(&st);
    st.policy = RetentionPolicy::default_for_layer(k.layer());
    st.cap = core::history_cap(st.policy);
    return st;
}

RouteState& GraphCore::register_route(const Route& route) { return registered(state_of(route)); }

// Registers the route if needed, copies the policy into its descriptor, and trims the existing
// history to the new cap at once, releasing payloads of envelopes dropped. The normalised policy
// is returned: bounded_history with limit 0 comes back with limit 8.
RetentionPolicy GraphCore::configure_retention(const Route& route, RetentionPolicy policy) {
    RouteState& st = register_route(route);
    if (policy.latest_replay_policy == kBoundedHistory && !policy.history_limit) policy.history_limit = kDefaultHistoryLimit;
    PortDescriptor& d = *st.descriptor;
    d.latest_replay_policy = policy.latest_replay_policy;
    d.durability_class = policy.durability_class;
    d.replay_window = policy.replay_window;
    d.payload_retention_policy = policy.payload_retention_policy;
    st.cap = core::history_cap(policy);
    st.policy = policy;
    trim_history(st, st.cap);
    return policy;
}

// An unregistered route gets its layer's default cap without creating any state for it.
std::optional<std::uint64_t> GraphCore::history_cap(const Route& route) const {
    const RouteState* st = find(route);
    if (st && st->registered()) return st->cap;
    return core::history_cap(RetentionPolicy::default_for_layer(route->layer()));
}

// ---------------------------------------------------------------------------------------------------------
// The payload store

void GraphCore::store_payload(RouteState& st, std::uint64_t seq, SharedPayload block) {
    auto& p = st.payloads;
    const std::uint64_t stamp = ++store_stamp_;
    if (p.empty() || p.back().seq < seq) {
        p.push_back({seq, std::move(block), stamp});
        return;
    }
    auto it = stored_lower_bound(p, seq);
    if (it != p.end() && it->seq == seq) {
        it->block = std::move(block);
        it->stamp = stamp;
    } else {
        p.insert(it, {seq, std::move(block), stamp});
    }
}

// The newest entry is checked first, since opens most often ask for the latest envelope's seq.
const StoredPayload* GraphCore::stored(const RouteState& st, std::uint64_t seq) const {
    const auto& p = st.payloads;
    if (p.empty()) return nullptr;
    if (p.back().seq == seq) return &p.back();
    auto it = stored_lower_bound(p, seq);
    return it != p.end() && it->seq == seq ? &*it : nullptr;
}

// The front is checked first, since trimming releases the oldest envelope's payload; an absent seq
// is ignored.
void GraphCore::drop_stored(RouteState& st, std::uint64_t seq) {
    auto& p = st.payloads;
    if (p.empty()) return;
    if (p.front().seq == seq) {
        p.pop_front();
        return;
    }
    auto it = stored_lower_bound(p, seq);
    if (it != p.end() && it->seq == seq) p.erase(it);
}

bool GraphCore::stores_payload_of(const ClosedEnvelope& e) const {
    // Only payloads with route-formed ids are ever stored, so others are answered without a
    // lookup.
    if (!e.route_formed_id()) return false;  // ids of their own are never stored
    const RouteState* st = find(e.route);
    return st && stored(*st, e.seq_source);
}

SharedPayload GraphCore::payload_bytes_of(const ClosedEnvelope& e) const {
    // Envelopes whose payload is not in the store fall back to a copy of their inline bytes.
    if (stores_payload_of(e)) return e.payload;
    return SharedPayload::copy_of(e.inline_bytes);
}

// Among states sharing the parsed display, the stored block with the highest stamp wins: if two
// routes both store seq 5 with stamps 10 and 14, the block stamped 14 is returned. An unparsable
// id or unknown display gives nullopt.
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

// ---------------------------------------------------------------------------------------------------------
// Latest, history, audit

void GraphCore::push_history(RouteState& st, Envelope envelope) {
    // history_descents counts neighbouring pairs whose seq does not rise; for seqs 3, 4, 4 it is
    // 1. At 0 the history is strictly ascending and retains_payload_id may use binary search.
    if (!st.history.empty() && st.history.back()->seq_source >= envelope->seq_source) ++st.history_descents;
    st.history.push_back(std::move(envelope));
    st.has_history = true;
}

Envelope GraphCore::pop_history_front(RouteState& st) {
    Envelope front = std::move(st.history.front());
    st.history.pop_front();
    // Removing the front removes its pair with the new front, so a descent between them is taken
    // off the count.
    if (!st.history.empty() && front->seq_source >= st.history.front()->seq_source) --st.history_descents;
    return front;
}

// Answers whether the latest envelope or any envelope in the history still names the payload id of
// e, which decides whether its stored block may go.
bool GraphCore::retains_payload_id(const RouteState& st, const ClosedEnvelope& e) const {
    if (st.latest && same_payload_id(*st.latest, e)) return true;
    const auto& h = st.history;
    if (h.empty()) return false;
    if (st.history_descents == 0 && e.route_formed_id()) {
        // Sorted: an envelope just trimmed off the front, or the latest one just replaced (the second newest
        // of the history), is settled without a search.
        const std::uint64_t s = e.seq_source;
        // With the history strictly ascending, a seq outside the range of the front and back
        // cannot be present, and the two newest entries are checked before a binary search.
        if (s < h.front()->seq_source || s > h.back()->seq_source) return false;
        if (s == h.back()->seq_source) return same_payload_id(*h.back(), e);
        if (h.size() >= 2 && s == h[h.size() - 2]->seq_source) return same_payload_id(*h[h.size() - 2], e);
        auto it = std::lower_bound(h.begin(), h.end(), e.seq_source,
                                   [](const Envelope& x, std::uint64_t v) { return x->seq_source < v; });
        return it != h.end() && same_payload_id(**it, e);
    }
    // Unsorted history, or an id not formed from the route: a linear scan, newest first.
    for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (same_payload_id(**it, e)) return true;
    return false;
}

// Drops the stored block only once no retained envelope names it, and only for route-formed ids,
// which are the only ones stored.
void GraphCore::release_payload(RouteState& st, const Envelope& e) {
    if (retains_payload_id(st, *e)) return;
    if (e->route_formed_id()) drop_stored(st, e->seq_source);
}

// A missing cap leaves the history whole; a cap of 0 empties it, releasing each dropped envelope's
// payload as it goes.
void GraphCore::trim_history(RouteState& st, std::optional<std::uint64_t> cap) {
    if (cap) {
        while (st.history.size() > *cap) {
            Envelope dropped = pop_history_front(st);
            release_payload(st, dropped);
        }
    }
    if (st.audit.size() >= 2) prune_audit(st);
}

// Each producer id has at most one Write entry, updated in place to the newest seq; its payload id
// is cleared since writes name none.
void GraphCore::record_write_audit(RouteState& st, const std::string& producer_id, std::uint64_t seq) {
    bool found = false;
    for (AuditEntry& a : st.audit) {
        if (a.action == AuditAction::Write && a.actor == producer_id) {
            a.seq_source = seq;
            a.payload_id.reset();
            found = true;
            break;
        }
    }
    if (!found) st.audit.push_back({seq, st.route, AuditAction::Write, std::nullopt, producer_id});
    if (st.audit.size() >= 2) prune_audit(st);
}

// Keeps entries with no seq, the entry at the latest envelope's seq, and those at or after the
// oldest history seq. With history 5 to 8 and latest 8, an entry at seq 3 goes; with neither
// latest nor history, every entry with a seq goes.
void GraphCore::prune_audit(RouteState& st) {
    std::optional<std::uint64_t> oldest, newest;
    if (!st.history.empty()) oldest = st.history.front()->seq_source;
    if (st.latest) newest = st.latest->seq_source;
    std::erase_if(st.audit, [&](const AuditEntry& a) {
        if (!a.seq_source) return false;
        return !(*a.seq_source == newest || (oldest && *a.seq_source >= *oldest));
    });
}

// ---------------------------------------------------------------------------------------------------------
// Building and emitting

Envelope GraphCore::build_envelope(RouteState& st, SharedPayload payload, ProducerRef producer,
                                   std::optional<std::uint64_t> control_epoch) {
    // Registers on first build. The seq is one past the latest envelope's, or 1 when there is
    // none, so whatever was last made latest sets the sequence; a latest seq at the u64 maximum is
    // an internal fault.
    registered(st);
    if (!st.descriptor) internal_fault("registered route descriptor missing");
    const PortDescriptor& d = *st.descriptor;
    std::uint64_t seq = 1;
    if (st.latest) {
        if (st.latest->seq_source == std::numeric_limits<std::uint64_t>::max())
            internal_fault("route sequence overflowed u64");
        seq = st.latest->seq_source + 1;
    }
    auto e = std::make_shared<ClosedEnvelope>();
    e->route = st.route;
    e->producer = std::move(producer);
    e->clock_domain = d.clock_domain;
    e->credit_class = d.credit_class;
    e->capabilities = d.capabilities;
    // The causality id "control-epoch-<epoch>" follows from the control epoch (ClosedEnvelope::causality_id).
    e->taints = st.builder_marks[control_epoch.has_value()];
    const std::uint64_t now = platform::unix_ms(platform::wall_clock_now());
    // Event time and ingest time are the same wall-clock milliseconds.
    e->event_time_ms = now;
    e->ingest_time_ms = now;
    e->logical_length_bytes = payload.size();
    e->control_epoch = control_epoch;
    e->seq_source = seq;
    // The payload is stored under the new seq before the envelope is returned, so
    // stores_payload_of answers true for route-formed ids.
    store_payload(st, seq, payload);
    e->payload = std::move(payload);
    return e;
}

// The replaced latest is released only after the new envelope is in the history and the trim has
// run, so its block stays while the history still names it and goes if the trim has dropped it.
Envelope GraphCore::emit_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                            std::optional<std::uint64_t> control_epoch) {
    Envelope e = build_envelope(st, std::move(payload), std::move(producer), control_epoch);
    Envelope old = std::exchange(st.latest, e);
    push_history(st, e);
    record_write_audit(st, e->producer.producer_id, e->seq_source);
    trim_history(st, st.cap);
    if (old) release_payload(st, old);
    return e;
}

// The same effects as `emit_to` with the audit recorded first, while the latest envelope and the history
// are still those from before this emit.
void GraphCore::emit_shared_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                               std::optional<std::uint64_t> control_epoch) {
    // Returns nothing, so callers that need no envelope can use it.
    Envelope e = build_envelope(st, std::move(payload), std::move(producer), control_epoch);
    record_write_audit(st, e->producer.producer_id, e->seq_source);
    Envelope old = std::exchange(st.latest, e);
    push_history(st, std::move(e));
    trim_history(st, st.cap);
    if (old) release_payload(st, old);
}

Envelope GraphCore::emit_to_route(const Route& route, SharedPayload payload, ProducerRef producer,
                                  std::optional<std::uint64_t> control_epoch) {
    return emit_to(state_of(route), std::move(payload), std::move(producer), control_epoch);
}

void GraphCore::emit_shared(const Route& route, SharedPayload payload, ProducerRef producer,
                            std::optional<std::uint64_t> control_epoch) {
    emit_shared_to(state_of(route), std::move(payload), std::move(producer), control_epoch);
}

// Answers nullopt when the route has no state, no latest envelope or no stored payload for it.
// Opens are audited under one "reader" PayloadOpen entry, updated in place with the latest seq and
// payload id.
std::optional<OpenedEnvelope> GraphCore::open_latest(const Route& route) {
    RouteState* st = find_mut(route);
    if (!st || !st->latest) return std::nullopt;
    Envelope latest = st->latest;
    if (!stores_payload_of(*latest)) return std::nullopt;
    std::string id = latest->payload_id();
    auto entry = std::find_if(st->audit.begin(), st->audit.end(), [](const AuditEntry& a) {
        return a.action == AuditAction::PayloadOpen && a.actor == "reader";
    });
    if (entry != st->audit.end()) {
        entry->payload_id = std::move(id);
        entry->seq_source = latest->seq_source;
    } else {
        st->audit.push_back({latest->seq_source, st->route, AuditAction::PayloadOpen, std::move(id), "reader"});
    }
    if (st->audit.size() >= 2) prune_audit(*st);
    SharedPayload bytes = latest->payload;
    return OpenedEnvelope{std::move(latest), std::move(bytes)};
}

// Sets the latest envelope only: no registration, history, audit, payload store or release of the
// replaced envelope.
void GraphCore::store_latest_only(Envelope envelope) {
    RouteState& st = state_of(envelope->route);
    st.latest = std::move(envelope);
}

// ---------------------------------------------------------------------------------------------------------
// Propagation and connections

EnvelopeList GraphCore::emit(const Route& route, SharedPayload payload, ProducerRef producer,
                             std::optional<std::uint64_t> control_epoch) {
    // An unrouted route answers just its own envelope; a routed one answers that envelope first,
    // followed by its propagated copies.
    RouteState& st = state_of(route);
    Envelope e = emit_to(st, std::move(payload), std::move(producer), control_epoch);
    EnvelopeList out;
    if (st.routed) propagate(st, std::move(e), true, out);
    else out.push_back(std::move(e));
    return out;
}

// Output order is the envelope, then the binding's mirror, then each sink's copy; a route with a
// binding and two sinks yields four envelopes. The bytes are taken once and shared by every copy.
void GraphCore::propagate(RouteState& st, Envelope e, bool follow, EnvelopeList& out) {
    out.push_back(e);
    if (follow) {
        // Copies: the emits below may change the binding and sink lists they came from.
        std::shared_ptr<const WriteBinding> binding = st.binding;
        std::vector<RouteState*> sinks = st.sinks;
        // Makes room for the mirror and one copy per sink.
        out.reserve(out.size() + (binding ? 1 : 0) + sinks.size());
        SharedPayload bytes;
        if (binding || !sinks.empty()) bytes = payload_bytes_of(*e);
        if (binding) {
            // The mirror on the desired route is not propagated further.
            ProducerRef reconciler{st.route->display(), producer_kind::Reconciler};
            out.push_back(emit_to(state_of(binding->desired), bytes, std::move(reconciler), e->control_epoch));
        }
        for (RouteState* sink : sinks) {
            Envelope copy = emit_to(*sink, bytes, e->producer, e->control_epoch);
            propagate(*sink, std::move(copy), false, out);  // one hop: the sink's own sinks are not followed
        }
    }
    mailbox_step(st, e, out);
}

// The mailbox step of every propagation, whatever `follow` was: the mailbox whose ingress route this is
// queues the envelope and delivers what its egress route can take. A route that no mailbox reads (every
// route, until mailboxes register here) discards the envelope.
void GraphCore::mailbox_step(RouteState& st, const Envelope& e, EnvelopeList& out) {
    (void)st;
    (void)e;
    (void)out;
}

// Delivers the queue of the mailbox whose egress route this is to the route's sinks. A route that is no
// mailbox's egress delivers nothing.
void GraphCore::drain_mailbox(RouteState& egress, EnvelopeList& out) {
    (void)egress;
    (void)out;
}

// Creates state for an unknown route; a routed route gives null, so the single-route emit helpers
// below refuse routes that propagation must handle.
RouteState* GraphCore::unrouted_state(const Route& route) {
    RouteState* st = find_mut(route);
    if (!st) return &state_of(route);
    return st->routed ? nullptr : st;
}

Envelope GraphCore::emit_single_if_unrouted(const Route& route, SharedPayload payload, ProducerRef producer,
                                            std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return nullptr;
    return emit_to(*st, std::move(payload), std::move(producer), control_epoch);
}

bool GraphCore::emit_single_if_unrouted_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                             std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return false;
    emit_shared_to(*st, std::move(payload), std::move(producer), control_epoch);
    return true;
}

void GraphCore::emit_bytes_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                std::optional<std::uint64_t> control_epoch) {
    emit_shared_to(state_of(route), std::move(payload), std::move(producer), control_epoch);
}

// Registers both ends even when the edge already exists, in which case nothing else changes and
// false is returned. A new edge marks the source routed, so its later emits propagate.
bool GraphCore::connect(const Route& source, const Route& sink) {
    RouteState& s = register_route(source);
    RouteState& t = register_route(sink);
    for (const Edge& edge : edges_)
        if (edge.source == &s && edge.sink == &t) return false;
    edges_.push_back({&s, &t});
    s.sinks.push_back(&t);
    s.routed = true;
    EnvelopeList delivered;  // a connect answers only whether the edge is new
    drain_mailbox(s, delivered);
    return true;
}

// Unknown routes or a missing edge give false without registering anything. The source stays
// routed while it has a binding, another sink or is a mailbox ingress.
bool GraphCore::disconnect(const Route& source, const Route& sink) {
    RouteState* s = find_mut(source);
    RouteState* t = find_mut(sink);
    if (!s || !t) return false;
    auto it = std::find_if(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.source == s && e.sink == t; });
    if (it == edges_.end()) return false;
    edges_.erase(it);
    std::erase(s->sinks, t);
    s->routed = s->binding || !s->sinks.empty() || s->mailbox_ingress;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Materializers

bool GraphCore::register_materializer(const Route& source, const Route& target) {
    // A duplicate pair gives false; each added or removed pair advances materializer_generation_.
    RouteState& s = register_route(source);
    RouteState& t = register_route(target);
    if (contains(s.targets, &t)) return false;
    s.targets.push_back(&t);
    ++materializer_generation_;
    return true;
}

bool GraphCore::unregister_materializer(const Route& source, const Route& target) {
    RouteState* s = find_mut(source);
    RouteState* t = find_mut(target);
    if (!s || !t) return false;
    auto it = std::find(s->targets.begin(), s->targets.end(), t);
    if (it == s->targets.end()) return false;
    s->targets.erase(it);
    ++materializer_generation_;
    return true;
}

bool GraphCore::has_materializer(const Route& source, const Route& target) const {
    const RouteState* s = find(source);
    const RouteState* t = find(target);
    return s && t && contains(s->targets, t);
}

// Emits the payload on the route and on the target. Where neither envelope can carry a taint mark, both
// share one block; otherwise the target inherits the route envelope's marks.
void GraphCore::emit_pair(RouteState& st, const Route& target, SharedPayload payload, ProducerRef producer,
                          std::optional<std::uint64_t> control_epoch) {
    // The shared path is taken only when no envelope of either route can carry a mark, so the
    // target has none to inherit. The target's envelope always names the default producer, and the
    // target is created if it has no state.
    RouteState& t = state_of(target);
    if (!control_epoch && builder_marks_nothing(*st.route) && builder_marks_nothing(*t.route)) {
        emit_shared_to(st, payload, std::move(producer), std::nullopt);
        emit_shared_to(t, std::move(payload), default_producer(), std::nullopt);
        return;
    }
    Envelope source = emit_to(st, payload, std::move(producer), control_epoch);
    materialize_payload(source, t, std::move(payload));
}

bool GraphCore::emit_single_if_unrouted_and_materializer_drop(const Route& route, const Route& target,
                                                              SharedPayload payload, ProducerRef producer,
                                                              std::optional<std::uint64_t> control_epoch) {
    RouteState* st = find_mut(route);
    // Requires an existing unrouted source and a registered pair; otherwise false, with nothing
    // emitted.
    if (!st || st->routed) return false;  // a registered pair has a registered source
    const RouteState* t = find(target);
    if (!t || !contains(st->targets, t)) return false;
    emit_pair(*st, target, std::move(payload), std::move(producer), control_epoch);
    return true;
}

bool GraphCore::emit_with_profile(const Route& route, const Route& target, SharedPayload payload,
                                  ProducerRef producer, std::optional<std::uint64_t> control_epoch) {
    // Unlike the function above, the pair need not be registered; only a routed source is refused.
    RouteState* st = unrouted_state(route);
    if (!st) return false;
    emit_pair(*st, target, std::move(payload), std::move(producer), control_epoch);
    return true;
}

// Replaces the target's latest envelope with a copy carrying the source's marks, and the history's
// newest entry too when it is still the envelope just made; with a cap of 0 the history holds
// nothing to replace.
Envelope GraphCore::inherit_taints(RouteState& target, const Envelope& made, const ClosedEnvelope& source) {
    Envelope changed = with_taints(*made, source.taints);
    target.latest = changed;
    // The envelope just made is the newest of the history, unless the trim has already dropped it.
    if (!target.history.empty() && target.history.back() == made) target.history.back() = changed;
    return changed;
}

void GraphCore::materialize_payload(const Envelope& source, RouteState& target, SharedPayload payload) {
    // A source without marks needs no envelope of its own on the target, so the cheaper shared
    // emit is used.
    if (!source->taints.empty()) {
        Envelope made = emit_to(target, std::move(payload), default_producer(), source->control_epoch);
        inherit_taints(target, made, *source);
    } else {
        emit_shared_to(target, std::move(payload), default_producer(), source->control_epoch);
    }
}

Envelope GraphCore::materialize_from_envelope(const Envelope& source, RouteState& target, ProducerRef producer) {
    // The bytes come from the store when the source's payload is there, otherwise from its inline
    // bytes.
    Envelope made = emit_to(target, payload_bytes_of(*source), std::move(producer), source->control_epoch);
    if (!source->taints.empty()) return inherit_taints(target, made, *source);
    return made;
}

// Refuses a routed route with nullopt. The answer holds the source envelope first, then one per
// target in registration order; targets are copied first so the list cannot change under the loop,
// and the targets' envelopes are not propagated.
std::optional<EnvelopeList> GraphCore::emit_single_if_unrouted_with_materializers(
    const Route& route, SharedPayload payload, ProducerRef producer, std::optional<std::uint64_t> control_epoch) {
    RouteState* st = unrouted_state(route);
    if (!st) return std::nullopt;
    Envelope source = emit_to(*st, std::move(payload), std::move(producer), control_epoch);
    std::vector<RouteState*> targets = st->targets;
    EnvelopeList out;
    out.reserve(1 + targets.size());
    out.push_back(source);
    for (RouteState* t : targets) out.push_back(materialize_from_envelope(source, *t, default_producer()));
    return out;
}

// Registers both routes, then takes the parent from the latest envelope when its seq matches, else
// the first history entry with that seq; an absent seq gives null without materializing anything.
Envelope GraphCore::materialize_one_parent(const Route& source, std::uint64_t seq_source, const Route& target,
                                           ProducerRef producer) {
    RouteState& s = register_route(source);
    RouteState& t = register_route(target);
    Envelope parent;
    if (s.latest && s.latest->seq_source == seq_source) {
        parent = s.latest;
    } else {
        auto it = std::find_if(s.history.begin(), s.history.end(),
                               [&](const Envelope& e) { return e->seq_source == seq_source; });
        if (it != s.history.end()) parent = *it;
    }
    if (!parent) return nullptr;
    return materialize_from_envelope(parent, t, std::move(producer));
}

}  // namespace velmora::core

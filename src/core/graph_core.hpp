// The state of one graph and the operations that register routes, emit envelopes, keep latest values,
// histories and payloads, fan envelopes out along connections and copy payloads through materializers.
//
// Everything the graph knows about one route lives in one `RouteState`, found with one hash lookup; the
// states are heap records that never move and are never removed, so connections and materializer pairs
// refer to them directly. The core has no locking of its own: its owner serialises every call.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/envelope.hpp"
#include "core/model.hpp"
#include "core/payload.hpp"
#include "core/route.hpp"

namespace velmora::core {

// ---------------------------------------------------------------------------------------------------------
// Retention

struct RetentionPolicy {
    std::optional<std::uint64_t> history_limit;
    std::string latest_replay_policy;
    std::string durability_class;
    std::string replay_window;
    std::string payload_retention_policy;

    static RetentionPolicy default_for_layer(std::uint8_t layer);
};

// The history cap a policy gives: its limit for "bounded_history", 1 for "latest_only", 0 for "none",
// unbounded (nothing) for any other text. Texts are compared byte for byte.
std::optional<std::uint64_t> history_cap(const RetentionPolicy& policy);

// ---------------------------------------------------------------------------------------------------------
// Port descriptors

// The descriptor of a registered route. Texts that only ever hold one of a few constant values are views of
// static texts; the route-dependent texts and the four retention texts (rewritten by `configure_retention`)
// are owned.
struct PortDescriptor {
    Route route;
    NamespaceKey ns;
    ProducerRef default_producer;
    std::string_view runtime;
    std::string family;
    std::vector<std::string> aliases;
    std::string human_description;
    std::uint8_t variant = 0;
    SchemaKey schema;
    std::string_view encoding;
    std::string_view codec_id;
    std::string payload_schema_id;
    std::string_view payload_open_policy;
    std::string_view clock_domain;
    std::string_view ordering_basis;
    std::string_view chunking;
    std::string_view coalescing;
    std::string_view expiry_policy;
    bool sequenced = true;
    std::string_view partitioning;
    std::string_view ordering_scope;
    std::string_view partition_key;
    std::string_view dedupe_key;
    std::string_view payload_semantics;
    std::string_view backpressure_policy;
    std::string_view credit_class;
    std::string_view rate_limit;
    std::string_view payload_transfer;
    std::string_view overflow_policy;
    std::string latest_replay_policy;
    std::string durability_class;
    std::string replay_window;
    std::string payload_retention_policy;
    std::span<const std::string_view> capabilities;
    std::span<const std::string_view> write_capabilities;
    std::span<const std::string_view> open_capabilities;
    std::string_view encryption;
    std::string_view delivery_guarantee;
    std::string_view visibility;
    std::string_view read_authority;
    std::string_view write_authority;
    bool shared = false;
    std::string_view lifetime_scope;
    std::span<const std::string_view> transports;
    std::string_view device_profile;
    std::string_view service_tier;
    std::optional<std::string> lease_holder;
    bool debug_enabled = true;
    bool trace_enabled = true;
    bool metrics_enabled = true;
    bool inline_payload_enabled = true;
    bool audit_enabled = true;

    static PortDescriptor default_for_route(const Route& route);
};

// ---------------------------------------------------------------------------------------------------------
// Per-route records

enum class AuditAction : std::uint8_t { Write, PayloadOpen };
std::string_view audit_action_text(AuditAction action) noexcept;

struct AuditEntry {
    std::optional<std::uint64_t> seq_source;
    Route route;
    AuditAction action = AuditAction::Write;
    std::optional<std::string> payload_id;  // the opened payload id of a "payload_open" entry
    std::string actor;                      // the writer's producer_id, or "reader"
};

// The routes of one writable state. A binding on a request route mirrors every fully propagated emit on it
// onto the desired route.
struct WriteBinding {
    Route request;
    Route desired;
    Route reported;
    Route effective;
    Route ack;  // null when the binding has none
};

// One entry of the payload store: the block stored under the payload id made of the route's display text and
// `seq`. `stamp` orders the entries of the whole graph by the time they were stored.
struct StoredPayload {
    std::uint64_t seq;
    SharedPayload block;
    std::uint64_t stamp;
};

struct RouteState {
    Route route;
    // Registration: the descriptor is present once the route is registered, together with its policy and cap.
    std::unique_ptr<PortDescriptor> descriptor;
    RetentionPolicy policy;
    std::optional<std::uint64_t> cap;  // nothing: unbounded
    // The marks the builder gives this route's envelopes, without and with a control epoch; they depend on
    // nothing else, so every envelope shares one of the two lists.
    TaintList builder_marks[2];

    Envelope latest;
    std::deque<Envelope> history;  // oldest first
    bool has_history = false;      // made at the first emit, never removed
    // Adjacent history pairs whose sequence number does not rise. While it is 0 the history is sorted and can
    // be searched by halving; only a latest envelope stored with a lower number breaks the order.
    std::size_t history_descents = 0;

    std::vector<AuditEntry> audit;  // empty: the route has no audit list

    // This route's entries of the payload store, sorted by sequence number. Entries are kept per route, so a
    // release never touches another route's payload, even when two routes form the same payload ids.
    std::deque<StoredPayload> payloads;

    bool routed = false;                   // emits take the full propagation path
    std::vector<RouteState*> sinks;        // connection sinks, in connect order
    std::vector<RouteState*> targets;      // materializer targets, in registration order
    std::shared_ptr<const WriteBinding> binding;  // the binding whose request route this is
    bool mailbox_ingress = false;          // a mailbox takes envelopes from this route

    bool registered() const noexcept { return descriptor != nullptr; }
};

struct Edge {
    RouteState* source;
    RouteState* sink;
};

// ---------------------------------------------------------------------------------------------------------
// The graph

class GraphCore {
public:
    GraphCore();
    GraphCore(const GraphCore&) = delete;
    GraphCore& operator=(const GraphCore&) = delete;

    // --- Registration ---
    // Registers the route when it is new (default descriptor, policy and cap) and returns its state.
    RouteState& register_route(const Route& route);
    // Replaces the route's retention policy, rewrites the descriptor's retention texts and trims at once.
    RetentionPolicy configure_retention(const Route& route, RetentionPolicy policy);
    // The route's stored cap, or the cap of its layer's default policy when it has none.
    std::optional<std::uint64_t> history_cap(const Route& route) const;

    // --- Emitting into one route ---
    // The payload block is taken over; every envelope built from it keeps a reference to it.
    Envelope emit_to_route(const Route& route, SharedPayload payload, ProducerRef producer,
                           std::optional<std::uint64_t> control_epoch);
    void emit_shared(const Route& route, SharedPayload payload, ProducerRef producer,
                     std::optional<std::uint64_t> control_epoch);
    // The route's latest envelope with its payload, recording a "payload_open" audit entry; nothing when the
    // route has no latest envelope or its payload is no longer stored.
    std::optional<OpenedEnvelope> open_latest(const Route& route);
    // The bytes stored under the id (the newest block when several routes form the same id), or nothing.
    std::optional<SharedPayload> payload_by_id(std::string_view payload_id) const;
    // Stores the envelope as its route's latest and nothing more: no registration, history, audit, payload or
    // propagation. This is how a control-loop tick records its envelope.
    void store_latest_only(Envelope envelope);

    // --- Propagation ---
    EnvelopeList emit(const Route& route, SharedPayload payload, ProducerRef producer,
                      std::optional<std::uint64_t> control_epoch);
    // Nothing (and nothing changed) when the route is routed.
    Envelope emit_single_if_unrouted(const Route& route, SharedPayload payload, ProducerRef producer,
                                     std::optional<std::uint64_t> control_epoch);
    bool emit_single_if_unrouted_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                                      std::optional<std::uint64_t> control_epoch);
    void emit_bytes_drop(const Route& route, SharedPayload payload, ProducerRef producer,
                         std::optional<std::uint64_t> control_epoch);
    // The envelope's payload while the store holds its id (the envelope's own block), else its inline bytes.
    SharedPayload payload_bytes_of(const ClosedEnvelope& envelope) const;
    bool connect(const Route& source, const Route& sink);
    bool disconnect(const Route& source, const Route& sink);

    // --- Materializers ---
    bool register_materializer(const Route& source, const Route& target);
    bool unregister_materializer(const Route& source, const Route& target);
    bool has_materializer(const Route& source, const Route& target) const;
    std::uint64_t materializer_generation() const noexcept { return materializer_generation_; }
    // Emits on the route and its registered target; false (nothing emitted) when the route is routed or the
    // pair is not registered.
    bool emit_single_if_unrouted_and_materializer_drop(const Route& route, const Route& target, SharedPayload payload,
                                                       ProducerRef producer, std::optional<std::uint64_t> control_epoch);
    // The same without the pair test: the caller vouches for the pair. False only when the route is routed.
    bool emit_with_profile(const Route& route, const Route& target, SharedPayload payload, ProducerRef producer,
                           std::optional<std::uint64_t> control_epoch);
    // Emits on the route, then materializes the envelope onto every registered target in registration order.
    // Nothing when the route is routed; else the route's envelope followed by one envelope per target.
    std::optional<EnvelopeList> emit_single_if_unrouted_with_materializers(const Route& route, SharedPayload payload,
                                                                           ProducerRef producer,
                                                                           std::optional<std::uint64_t> control_epoch);
    // Replays the source's retained envelope with that sequence number onto the target; nothing when the
    // source retains no such envelope.
    Envelope materialize_one_parent(const Route& source, std::uint64_t seq_source, const Route& target,
                                    ProducerRef producer);

    // --- Reading ---
    const RouteState* find(const Route& route) const;
    const std::vector<Edge>& edges() const noexcept { return edges_; }

private:
    struct SeededRouteHash {
        std::uint64_t seed;
        std::size_t operator()(const Route& r) const noexcept;
    };
    using StateMap = std::unordered_map<Route, std::unique_ptr<RouteState>, SeededRouteHash, RouteEq>;

    RouteState* find_mut(const Route& route);
    RouteState& state_of(const Route& route);  // found or made, unregistered
    RouteState& registered(RouteState& st);
    // The route's state (made when new) for the single-route emits, or null when the route is routed.
    RouteState* unrouted_state(const Route& route);

    Envelope build_envelope(RouteState& st, SharedPayload payload, ProducerRef producer,
                            std::optional<std::uint64_t> control_epoch);
    Envelope emit_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                     std::optional<std::uint64_t> control_epoch);
    void emit_shared_to(RouteState& st, SharedPayload payload, ProducerRef producer,
                        std::optional<std::uint64_t> control_epoch);
    void push_history(RouteState& st, Envelope envelope);
    Envelope pop_history_front(RouteState& st);
    void trim_history(RouteState& st, std::optional<std::uint64_t> cap);
    void release_payload(RouteState& st, const Envelope& envelope);
    bool retains_payload_id(const RouteState& st, const ClosedEnvelope& envelope) const;
    void record_write_audit(RouteState& st, const std::string& producer_id, std::uint64_t seq);
    void prune_audit(RouteState& st);
    void store_payload(RouteState& st, std::uint64_t seq, SharedPayload block);
    const StoredPayload* stored(const RouteState& st, std::uint64_t seq) const;
    void drop_stored(RouteState& st, std::uint64_t seq);
    bool stores_payload_of(const ClosedEnvelope& envelope) const;

    void propagate(RouteState& st, Envelope envelope, bool follow, EnvelopeList& out);
    void mailbox_step(RouteState& st, const Envelope& envelope, EnvelopeList& out);
    void drain_mailbox(RouteState& egress, EnvelopeList& out);

    void emit_pair(RouteState& route, const Route& target, SharedPayload payload, ProducerRef producer,
                   std::optional<std::uint64_t> control_epoch);
    void materialize_payload(const Envelope& source, RouteState& target, SharedPayload payload);
    Envelope materialize_from_envelope(const Envelope& source, RouteState& target, ProducerRef producer);
    Envelope inherit_taints(RouteState& target, const Envelope& made, const ClosedEnvelope& source);

    StateMap states_;
    // Every registered route under its display text, in registration order; routes that differ only in
    // schema id share a display text and so share their payload ids.
    std::unordered_map<std::string_view, std::vector<RouteState*>> routes_by_display_;
    std::vector<Edge> edges_;
    std::uint64_t materializer_generation_ = 0;
    std::uint64_t store_stamp_ = 0;
};

// The producer of Python emits that name none: ("python", Application).
ProducerRef default_producer();

}  // namespace velmora::core

// Retention policies and port descriptors: the defaults a route gets from its plane and layer when it is
// registered, and the history cap a policy gives.
#include "core/port_descriptor.hpp"

#include "core/envelope.hpp"

namespace velmora::core {
namespace {

// The descriptor's capability and transport fields are spans, so the lists they view are kept in
// static arrays that outlive every descriptor.
constexpr std::string_view kRead[] = {"read"};
constexpr std::string_view kWrite[] = {"write"};
constexpr std::string_view kPayloadOpen[] = {"payload_open"};
constexpr std::string_view kMemory[] = {"memory"};
constexpr std::string_view kMemoryAndBulkLink[] = {"memory", "bulk_link"};

}  // namespace

// Fields in order: history limit, replay text, durability, replay window, payload retention.
// Internal keeps one latest envelope; Ephemeral keeps none and is not replayable; Bulk and every
// other layer keep a bounded history of eight, and only Bulk stores payloads externally.
RetentionPolicy RetentionPolicy::default_for_layer(std::uint8_t l) {
    switch (l) {
        case layer::Internal: return {1, "latest_only", "memory", "latest", "separate_store"};
        case layer::Ephemeral: return {1, "none", "memory", "none", "non_replayable"};
        case layer::Bulk: return {kDefaultHistoryLimit, "bounded_history", "memory", "last_8", "external_store"};
        default: return {kDefaultHistoryLimit, "bounded_history", "memory", "last_8", "separate_store"};
    }
}

// The limit is read only for "bounded_history": a "latest_only" policy gives 1 and a "none" policy
// gives 0 whatever their limit says. A bounded policy with no limit passes that nothing through,
// which callers read as unbounded.
std::optional<std::uint64_t> history_cap(const RetentionPolicy& policy) {
    if (policy.latest_replay_policy == kBoundedHistory) return policy.history_limit;
    if (policy.latest_replay_policy == "latest_only") return 1;
    if (policy.latest_replay_policy == "none") return 0;
    return std::nullopt;
}

// The descriptor follows from the route's plane and layer alone; the retention texts set here are
// the descriptor's own starting values.
PortDescriptor PortDescriptor::default_for_route(const Route& route) {
    const RouteKey& k = *route;
    const bool write = k.plane() == plane::Write;
    const bool bulk = k.layer() == layer::Bulk;
    const bool ephemeral = k.layer() == layer::Ephemeral;
    const bool internal = k.layer() == layer::Internal;

    std::uint8_t kind;
    // The producer kind, checked in order: the Internal layer gives Mailbox on any plane; Read
    // gives Device on Raw, else Application; Write gives Reconciler on Shadow, else Application;
    // State gives Application; any other plane gives QueryService. A Read-plane Raw route, for
    // example, gets Device.
    if (internal) kind = producer_kind::Mailbox;
    else if (k.plane() == plane::Read) kind = k.layer() == layer::Raw ? producer_kind::Device : producer_kind::Application;
    else if (write) kind = k.layer() == layer::Shadow ? producer_kind::Reconciler : producer_kind::Application;
    else if (k.plane() == plane::State) kind = producer_kind::Application;
    else kind = producer_kind::QueryService;

    PortDescriptor d;
    d.route = route;
    d.ns = k.ns();
    // The default producer is named after the route's owner.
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
    // Every view set from a literal here points at static text, so the descriptor can be copied
    // freely.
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
    // The two arrays have different lengths, so each arm is made a span explicitly to give the
    // conditional one type.
    d.transports = bulk ? std::span<const std::string_view>(kMemoryAndBulkLink) : std::span<const std::string_view>(kMemory);
    d.device_profile = "generic";
    d.service_tier = "standard";
    // Only ephemeral routes name a lease holder, their owner; all others leave it empty.
    if (ephemeral) d.lease_holder = k.owner();
    d.debug_enabled = true;
    d.trace_enabled = true;
    d.metrics_enabled = true;
    // Bulk routes carry no inline payload, matching their external payload store and bulk
    // transport.
    d.inline_payload_enabled = !bulk;
    d.audit_enabled = true;
    return d;
}

}  // namespace velmora::core

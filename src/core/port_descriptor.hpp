// What a registered route is: its port descriptor (the defaults its plane and layer give, plus the retention
// texts) and its retention policy with the history cap the policy gives. Plain values, no graph state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "core/route.hpp"

namespace velmora::core {

// ---------------------------------------------------------------------------------------------------------
// Retention

inline constexpr std::string_view kBoundedHistory = "bounded_history";
inline constexpr std::uint64_t kDefaultHistoryLimit = 8;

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

// The producer of Python emits that name none: ("python", Application). One shared text, made when the module
// loads, so the default producer allocates nothing and costs an emit one count.
inline const base::SharedText kDefaultProducerId{"python"};
inline ProducerRef default_producer() { return ProducerRef{kDefaultProducerId, producer_kind::Application}; }

}  // namespace velmora::core

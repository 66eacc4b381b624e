// The closed vocabularies of the route and envelope model. Inside the engine a member travels as its code.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::core {

namespace plane { enum : std::uint8_t { Read, Write, State, Query, Debug }; }
namespace layer { enum : std::uint8_t { Raw, Logical, Shadow, Bulk, Internal, Ephemeral }; }
namespace variant {
// Each code is its position, and the *_text functions index the member tables by it, so this order
// must match kVariantMembers entry for entry.
enum : std::uint8_t { Meta, Payload, Request, Desired, Reported, Effective, Ack, State, QueryRequest, QueryResponse, Event, Health };
}
namespace producer_kind {
// ControlLoop is code 3, matching "control_loop" at index 3 of kProducerKindMembers.
enum : std::uint8_t { Device, FirmwareAgent, Transform, ControlLoop, Mailbox, QueryService, Application, Bridge, Reconciler, LifecycleService };
}
namespace taint_domain { enum : std::uint8_t { Time, Order, Delivery, Determinism, Scheduling, Trust, Coherence }; }

// One member of an enumeration: its class-attribute name and its value text.
struct EnumMember {
    // The CamelCase name, as in the enumerations above; `value` is the lower-case text, e.g.
    // QueryRequest and "query_request".
    std::string_view attribute;
    std::string_view value;
};

// Each array's size equals its enumeration's member count; a member added to an enumeration needs
// its entry at the same position here.
inline constexpr std::array<EnumMember, 5> kPlaneMembers{{
    {"Read", "read"}, {"Write", "write"}, {"State", "state"}, {"Query", "query"}, {"Debug", "debug"}}};
inline constexpr std::array<EnumMember, 6> kLayerMembers{{
    {"Raw", "raw"}, {"Logical", "logical"}, {"Shadow", "shadow"}, {"Bulk", "bulk"}, {"Internal", "internal"},
    {"Ephemeral", "ephemeral"}}};
inline constexpr std::array<EnumMember, 12> kVariantMembers{{
    {"Meta", "meta"}, {"Payload", "payload"}, {"Request", "request"}, {"Desired", "desired"},
    {"Reported", "reported"}, {"Effective", "effective"}, {"Ack", "ack"}, {"State", "state"},
    {"QueryRequest", "query_request"}, {"QueryResponse", "query_response"}, {"Event", "event"},
    {"Health", "health"}}};
inline constexpr std::array<EnumMember, 10> kProducerKindMembers{{
    {"Device", "device"}, {"FirmwareAgent", "firmware_agent"}, {"Transform", "transform"},
    {"ControlLoop", "control_loop"}, {"Mailbox", "mailbox"}, {"QueryService", "query_service"},
    {"Application", "application"}, {"Bridge", "bridge"}, {"Reconciler", "reconciler"},
    {"LifecycleService", "lifecycle_service"}}};
inline constexpr std::array<EnumMember, 7> kTaintDomainMembers{{
    {"Time", "time"}, {"Order", "order"}, {"Delivery", "delivery"}, {"Determinism", "determinism"},
    {"Scheduling", "scheduling"}, {"Trust", "trust"}, {"Coherence", "coherence"}}};

// The code must be one of the enumeration's, below the table size: plane_text(plane::Query) reads
// kPlaneMembers[3] and gives "query".
constexpr std::string_view plane_text(std::uint8_t code) noexcept { return kPlaneMembers[code].value; }
constexpr std::string_view layer_text(std::uint8_t code) noexcept { return kLayerMembers[code].value; }
// variant::QueryResponse is code 9, so it reads the tenth entry and gives "query_response".
constexpr std::string_view variant_text(std::uint8_t code) noexcept { return kVariantMembers[code].value; }

}  // namespace velmora::core

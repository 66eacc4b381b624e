// Value records the engine puts into envelopes: who produced them, who emitted them, marks, payload references
// and scheduling guards. Plain, immutable-by-convention values; copies are deep.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/shared_text.hpp"
#include "core/enums.hpp"
#include "core/route.hpp"

namespace velmora::core {

struct ProducerRef {
    base::SharedText producer_id;  // shared: every envelope of one producer holds the same text
    std::uint8_t kind = producer_kind::Application;
};

struct RuntimeRef {
    std::string runtime_id;
};

struct ClockDomainRef {
    std::string clock_domain_id;
};

struct TaintMark {
    std::uint8_t domain = taint_domain::Time;
    std::string value_id;
    std::string origin_id;
};

struct PayloadRef {
    std::string payload_id;
    std::uint64_t logical_length_bytes = 0;
    std::string codec_id = "identity";
    std::string inline_bytes;  // raw bytes, possibly holding NULs
};

struct GuardNotBeforeEpoch {
    std::uint64_t epoch = 0;
};
struct GuardWaitForAck {
    Route route;
};
using GuardCondition = std::variant<GuardNotBeforeEpoch, GuardWaitForAck>;

// A scheduling condition an envelope carries. The system attaches guards and hands them out; it never
// evaluates them.
struct ScheduleGuard {
    std::optional<std::uint64_t> expires_at_epoch;
    GuardCondition condition;
};

}  // namespace velmora::core

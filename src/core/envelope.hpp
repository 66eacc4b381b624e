// Envelopes: one emitted item of a route. The engine builds each envelope once and shares it, immutable,
// between the route's latest slot, its history, result lists and the Python objects that show it; a change
// (new taint marks) always makes a new record.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "core/payload.hpp"
#include "core/route.hpp"

namespace velmora::core {

// The fixed texts envelopes carry. Texts that only ever take one of a few constant values are held as views
// of these, so building an envelope copies no text.
inline constexpr std::string_view kInMemoryRuntime = "runtime:in_memory";
inline constexpr std::string_view kIdentityCodec = "identity";

// Lineage texts. An envelope without a record has none of them, except the causality id that its control
// epoch gives it, so the builder allocates nothing for them.
struct LineageIds {
    std::optional<std::string> lineage_parent_id;
    std::optional<std::string> correlation_id;
    std::optional<std::string> causality_id;
    std::optional<std::string> trace_id;
};

// The taint marks of an envelope, in the order they were attached: an immutable list shared by every envelope
// that carries the same marks (all envelopes a route's builder makes carry one of two lists), and no
// allocation at all when empty.
class TaintList {
public:
    TaintList() noexcept = default;
    explicit TaintList(std::vector<TaintMark> marks)
        : marks_(marks.empty() ? nullptr : std::make_shared<const std::vector<TaintMark>>(std::move(marks))) {}

    bool empty() const noexcept { return !marks_; }
    std::size_t size() const noexcept { return marks_ ? marks_->size() : 0; }
    const TaintMark& operator[](std::size_t i) const noexcept { return (*marks_)[i]; }
    const TaintMark* begin() const noexcept { return marks_ ? marks_->data() : nullptr; }
    const TaintMark* end() const noexcept { return marks_ ? marks_->data() + marks_->size() : nullptr; }

private:
    std::shared_ptr<const std::vector<TaintMark>> marks_;
};

struct ClosedEnvelope {
    Route route;
    ProducerRef producer;
    std::string_view emitter = kInMemoryRuntime;  // runtime id of the emitting runtime
    std::string_view clock_domain;
    std::shared_ptr<const LineageIds> lineage;  // null: see LineageIds
    TaintList taints;
    std::vector<ScheduleGuard> guards;
    // The payload reference. Its id is the route's display text, ":" and `seq_source` in 20 digits, unless
    // `payload_id_text` gives one of its own.
    std::optional<std::string> payload_id_text;
    std::uint64_t logical_length_bytes = 0;
    std::string_view codec_id = kIdentityCodec;
    std::string inline_bytes;
    std::string_view credit_class;
    std::span<const std::string_view> capabilities;
    std::optional<std::uint64_t> control_epoch;
    std::uint64_t seq_source = 0;
    std::uint64_t event_time_ms = 0;
    std::uint64_t ingest_time_ms = 0;
    // The envelope's own payload bytes. The payload store names them by id, but two envelopes can form the
    // same id, so every envelope keeps a counted reference to the block it was built with.
    SharedPayload payload;

    // True when the payload id is the route-and-sequence form.
    bool route_formed_id() const noexcept { return !payload_id_text; }
    std::string payload_id() const;
    PayloadRef payload_ref() const;
    std::optional<std::string> causality_id() const;
};

using Envelope = std::shared_ptr<const ClosedEnvelope>;
using EnvelopeList = std::vector<Envelope>;

struct OpenedEnvelope {
    Envelope closed;
    SharedPayload payload;
};

// True when the two envelopes name the same payload id.
bool same_payload_id(const ClosedEnvelope& a, const ClosedEnvelope& b);

// A copy of the envelope with its taint list replaced.
Envelope with_taints(const ClosedEnvelope& e, TaintList taints);

// The number in decimal, zero-padded to 20 digits (the widest unsigned 64-bit value has 20).
std::string decimal20(std::uint64_t n);
// "display:" followed by the sequence number in 20 digits.
std::string route_payload_id(std::string_view display, std::uint64_t seq);
// Splits a route-formed payload id into its display text and sequence number; nothing for any other text.
struct ParsedPayloadId {
    std::string_view display;
    std::uint64_t seq;
};
std::optional<ParsedPayloadId> parse_route_payload_id(std::string_view id) noexcept;

}  // namespace velmora::core

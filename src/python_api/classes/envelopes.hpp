// Python classes: ClosedEnvelope, OpenedEnvelope.
#pragma once

#include <span>

#include "core/envelope.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// An envelope object shares the engine's immutable record: a read-only view of it is indistinguishable from
// a private copy, and handing envelopes out of the graph copies nothing.
struct ClosedEnvelopeV {
    static constexpr const char* py_name = "ClosedEnvelope";
    static constexpr bool pooled = true;  // one per envelope an emit hands out
    core::Envelope envelope;
};
struct OpenedEnvelopeV {
    static constexpr const char* py_name = "OpenedEnvelope";
    core::Envelope closed;
    core::SharedPayload payload;
};

// A new list of ClosedEnvelope objects, in order.
PyResult<PyRef> envelope_list(std::span<const core::Envelope> envelopes);

template <>
void describe<ClosedEnvelopeV>(ClassBuilder<ClosedEnvelopeV>& b);
template <>
void describe<OpenedEnvelopeV>(ClassBuilder<OpenedEnvelopeV>& b);

}  // namespace velmora::py

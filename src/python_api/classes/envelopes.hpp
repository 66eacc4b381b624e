// Python classes: ClosedEnvelope, OpenedEnvelope.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct ClosedEnvelopeV {
    static constexpr const char* py_name = "ClosedEnvelope";
};
struct OpenedEnvelopeV {
    static constexpr const char* py_name = "OpenedEnvelope";
};

template <>
void describe<ClosedEnvelopeV>(ClassBuilder<ClosedEnvelopeV>& b);
template <>
void describe<OpenedEnvelopeV>(ClassBuilder<OpenedEnvelopeV>& b);

}  // namespace velmora::py

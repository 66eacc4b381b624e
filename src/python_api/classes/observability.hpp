// Python classes: LogRecordEnvelope, MetricHistogramRecord, ObservabilityRuntime.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct LogRecordEnvelopeV {
    static constexpr const char* py_name = "LogRecordEnvelope";
};
struct MetricHistogramRecordV {
    static constexpr const char* py_name = "MetricHistogramRecord";
};
struct ObservabilityRuntimeV {
    static constexpr const char* py_name = "ObservabilityRuntime";
    static constexpr bool stateful = true;
};

template <>
void describe<LogRecordEnvelopeV>(ClassBuilder<LogRecordEnvelopeV>& b);
template <>
void describe<MetricHistogramRecordV>(ClassBuilder<MetricHistogramRecordV>& b);
template <>
void describe<ObservabilityRuntimeV>(ClassBuilder<ObservabilityRuntimeV>& b);

}  // namespace velmora::py

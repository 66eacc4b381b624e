// Python classes: LogRecordEnvelope, MetricHistogramRecord, ObservabilityRuntime.
#pragma once

#include "architecture/observability.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

struct LogRecordEnvelopeV {
    static constexpr const char* py_name = "LogRecordEnvelope";
    architecture::LogRecordEnvelope record;
};
struct MetricHistogramRecordV {
    static constexpr const char* py_name = "MetricHistogramRecord";
    architecture::MetricHistogramRecord record;
};
// The core has no lock of its own: the writing methods take the object's exclusive borrow.
struct ObservabilityRuntimeV {
    static constexpr const char* py_name = "ObservabilityRuntime";
    static constexpr bool stateful = true;
    architecture::ObservabilityCore core;
};

template <>
void describe<LogRecordEnvelopeV>(ClassBuilder<LogRecordEnvelopeV>& b);
template <>
void describe<MetricHistogramRecordV>(ClassBuilder<MetricHistogramRecordV>& b);
template <>
void describe<ObservabilityRuntimeV>(ClassBuilder<ObservabilityRuntimeV>& b);

}  // namespace velmora::py

// Python classes: LogRecordEnvelope, MetricHistogramRecord, ObservabilityRuntime.
#pragma once

#include "observability/observability.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// Record objects share the core's immutable records.
struct LogRecordEnvelopeV {
    static constexpr const char* py_name = "LogRecordEnvelope";
    std::shared_ptr<const observability::LogRecordEnvelope> record;
};
struct MetricHistogramRecordV {
    static constexpr const char* py_name = "MetricHistogramRecord";
    std::shared_ptr<const observability::MetricHistogramRecord> record;
};
// The core has no lock of its own: the writing methods take the object's exclusive borrow.
struct ObservabilityRuntimeV {
    static constexpr const char* py_name = "ObservabilityRuntime";
    static constexpr bool stateful = true;
    observability::ObservabilityCore core;
};

// New lists of new record objects, oldest first, for every class that owns an observability core. The caller's
// borrow keeps the core unchanged while the objects are made.
PyResult<PyRef> log_record_list(const observability::ObservabilityCore& core);
PyResult<PyRef> metric_record_list(const observability::ObservabilityCore& core);

template <>
void describe<LogRecordEnvelopeV>(ClassBuilder<LogRecordEnvelopeV>& b);
template <>
void describe<MetricHistogramRecordV>(ClassBuilder<MetricHistogramRecordV>& b);
template <>
void describe<ObservabilityRuntimeV>(ClassBuilder<ObservabilityRuntimeV>& b);

}  // namespace velmora::py

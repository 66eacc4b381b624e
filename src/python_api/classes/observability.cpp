#include "python_api/classes/observability.hpp"

namespace velmora::py {

template <>
void describe<LogRecordEnvelopeV>(ClassBuilder<LogRecordEnvelopeV>& b) {
    (void)b;
}

template <>
void describe<MetricHistogramRecordV>(ClassBuilder<MetricHistogramRecordV>& b) {
    (void)b;
}

template <>
void describe<ObservabilityRuntimeV>(ClassBuilder<ObservabilityRuntimeV>& b) {
    b.unbuilt_constructor<"ObservabilityRuntime(*, retained_records=1024)">();
}

}  // namespace velmora::py

/*
 * Binds an ObservabilityCore to Python as ObservabilityRuntime. Its record methods pass their
 * arguments to the core and wrap each returned record by value in a LogRecordEnvelope or
 * MetricHistogramRecord object. Its logs and metrics methods copy the core's retained queues into
 * new Python lists. Both record classes get only getters, generated from member pointers by one
 * template. Core failures come back as ValueError, through value_or_value_error or through the
 * error text of set_buckets.
 */
#include "python_api/classes/observability.hpp"

#include "python_api/classes/pubsub.hpp"

namespace velmora::py {
namespace {

using architecture::LogRecordEnvelope;
using architecture::MetricHistogramRecord;
using architecture::ObservabilityCore;

// Getters reading one field of a record value.
template <auto Field, class V>
const auto& field(const V& v) {
    // Field is a pointer to a member of the record type; each instantiation returns a reference
    // into the record stored in the Python object.
    return v.record.*Field;
}

// Builds a list sized to the queue, then fills each slot with a new V holding a copy of that
// record.
template <class V, class Queue>
PyResult<PyRef> record_list(const Queue& queue) {
    // PyList_New leaves every slot NULL until it is set; if a conversion fails partway, the list
    // is released with its later slots still NULL, which CPython's list deallocation accepts.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(queue.size())));
    if (!list) return PythonError::fetch();
    // The type object is looked up once, outside the loop, and reused for every item.
    PyTypeObject* type = require_type_object<V>();
    Py_ssize_t i = 0;
    for (const auto& record : queue) {
        VM_TRY(PyRef item, into_python_of_type(V{record}, type));
        // PyList_SetItem steals the reference, so item gives it up with release(). Example: a
        // queue of 3 records fills slots 0, 1 and 2, and i ends at 3, the list's size.
        PyList_SetItem(list.get(), i++, item.release());
    }
    return list;
}

// retained_records defaults to 1024; any value that create rejects becomes a Python ValueError.
PyResult<ObservabilityRuntimeV> runtime_new(Def<std::uint64_t, 1024> retained_records) {
    VM_TRY(auto core, value_or_value_error(ObservabilityCore::create(retained_records.value)));
    return ObservabilityRuntimeV{std::move(core)};
}

// file_path defaults to an empty string, line_number to 0 and attributes_json to "{}"; an omitted
// timestamp_ns reaches the core as std::nullopt.
PyResult<LogRecordEnvelopeV> runtime_record_log(ObservabilityRuntimeV& self, std::string severity_text,
                                                std::string logger_name, std::string body,
                                                Def<std::string, Lit{""}> file_path,
                                                Def<std::uint64_t, 0> line_number,
                                                Def<std::string, Lit{"{}"}> attributes_json,
                                                std::optional<std::uint64_t> timestamp_ns) {
    VM_TRY(auto record, value_or_value_error(self.core.record_log(
                            std::move(severity_text), std::move(logger_name), std::move(body),
                            std::move(file_path.value), line_number.value, std::move(attributes_json.value),
                            timestamp_ns)));
    return LogRecordEnvelopeV{std::move(record)};
}

PyResult<MetricHistogramRecordV> runtime_record_histogram(ObservabilityRuntimeV& self, std::string name, double value,
                                                          Def<std::string, Lit{""}> unit,
                                                          Def<std::string, Lit{"{}"}> attributes_json,
                                                          std::optional<std::uint64_t> timestamp_ns) {
    VM_TRY(auto record, value_or_value_error(self.core.record_histogram(
                            std::move(name), value, std::move(unit.value), std::move(attributes_json.value),
                            timestamp_ns)));
    return MetricHistogramRecordV{std::move(record)};
}

Status runtime_set_buckets(ObservabilityRuntimeV& self, std::vector<double> buckets) {
    // An empty optional means the buckets were accepted; an engaged one carries the text raised as
    // ValueError.
    if (auto error = self.core.set_buckets(std::move(buckets))) return PythonError::value_error(std::move(*error));
    return Ok{};
}

// Neither list method asks for the exclusive borrow; both go through the helpers declared outside
// the anonymous namespace.
PyResult<PyRef> runtime_logs(const ObservabilityRuntimeV& self) { return log_record_list(self.core); }
PyResult<PyRef> runtime_metrics(const ObservabilityRuntimeV& self) { return metric_record_list(self.core); }

}  // namespace

// These have external linkage, so code beyond this file can turn a core's logs or metrics into a
// Python list.
PyResult<PyRef> log_record_list(const ObservabilityCore& core) { return record_list<LogRecordEnvelopeV>(core.logs()); }
PyResult<PyRef> metric_record_list(const ObservabilityCore& core) {
    return record_list<MetricHistogramRecordV>(core.metrics());
}

template <>
void describe<LogRecordEnvelopeV>(ClassBuilder<LogRecordEnvelopeV>& b) {
    // Each Python attribute has the name of the LogRecordEnvelope member it reads.
    b.getter<"timestamp_ns", &field<&LogRecordEnvelope::timestamp_ns, LogRecordEnvelopeV>>()
        .getter<"severity_text", &field<&LogRecordEnvelope::severity_text, LogRecordEnvelopeV>>()
        .getter<"logger_name", &field<&LogRecordEnvelope::logger_name, LogRecordEnvelopeV>>()
        .getter<"body", &field<&LogRecordEnvelope::body, LogRecordEnvelopeV>>()
        .getter<"file_path", &field<&LogRecordEnvelope::file_path, LogRecordEnvelopeV>>()
        .getter<"line_number", &field<&LogRecordEnvelope::line_number, LogRecordEnvelopeV>>()
        .getter<"attributes_json", &field<&LogRecordEnvelope::attributes_json, LogRecordEnvelopeV>>();
}

template <>
void describe<MetricHistogramRecordV>(ClassBuilder<MetricHistogramRecordV>& b) {
    using V = MetricHistogramRecordV;
    // The bounds and bucket counts are returned as the JSON text the record already holds; count,
    // sum, min and max are returned as stored.
    b.getter<"timestamp_ns", &field<&MetricHistogramRecord::timestamp_ns, V>>()
        .getter<"name", &field<&MetricHistogramRecord::name, V>>()
        .getter<"unit", &field<&MetricHistogramRecord::unit, V>>()
        .getter<"count", &field<&MetricHistogramRecord::count, V>>()
        .getter<"sum", &field<&MetricHistogramRecord::sum, V>>()
        .getter<"min", &field<&MetricHistogramRecord::min, V>>()
        .getter<"max", &field<&MetricHistogramRecord::max, V>>()
        .getter<"explicit_bounds_json", &field<&MetricHistogramRecord::explicit_bounds_json, V>>()
        .getter<"bucket_counts_json", &field<&MetricHistogramRecord::bucket_counts_json, V>>()
        .getter<"attributes_json", &field<&MetricHistogramRecord::attributes_json, V>>();
}

template <>
void describe<ObservabilityRuntimeV>(ClassBuilder<ObservabilityRuntimeV>& b) {
    // retained_records is keyword-only. record_histogram, set_buckets and record_log take
    // Borrow::Exclusive; metrics and logs use the default borrow.
    b.constructor<"ObservabilityRuntime(*, retained_records=1024)", &runtime_new>()
        .method<"record_histogram($self, name, value, *, unit=..., attributes_json=..., timestamp_ns=None)",
                &runtime_record_histogram, Borrow::Exclusive>()
        .method<"set_buckets($self, buckets)", &runtime_set_buckets, Borrow::Exclusive>()
        .method<"record_log($self, severity_text, logger_name, body, *, file_path=..., line_number=0, "
                "attributes_json=..., timestamp_ns=None)",
                &runtime_record_log, Borrow::Exclusive>()
        .method_noargs<"metrics", &runtime_metrics>()
        .method_noargs<"logs", &runtime_logs>();
}

}  // namespace velmora::py

// The bodies and class tables of LogRecordEnvelope, MetricHistogramRecord, ObservabilityRuntime.
#include "python_api/classes/observability_runtime.hpp"

#include "python_api/frame/reserved_object.hpp"

namespace velmora::py {
namespace {

using observability::LogRecordEnvelope;
using observability::MetricHistogramRecord;
using observability::ObservabilityCore;

// Each V is built from an element of list.shared(), and the getters below dereference v.record, so
// each element is a handle to a record rather than the record value.
template <class V, class List>
PyResult<PyRef> record_list(const List& list) {
    return new_object_list<V>(list.shared(), [](const auto& record) { return V{record}; });
}

// A getter of one field of a shared record.
template <auto Field, class V>
const auto& field(const V& v) {
    // The record is reached through its handle first; the returned reference points into the
    // record that the handle designates.
    return (*v.record).*Field;
}

PyResult<ObservabilityRuntimeV> runtime_new(Def<std::uint64_t, 1024> retained_records) {
    // A failure to create the core is raised through lift; retained_records defaults to 1024.
    VM_TRY(auto core, lift(ObservabilityCore::create(retained_records.value)));
    return ObservabilityRuntimeV{std::move(core)};
}

// Each record's object is made before the record is added: a raise means nothing was recorded.
PyResult<PyRef> runtime_record_log(ObservabilityRuntimeV& self, std::string severity_text,
                                                std::string logger_name, std::string body,
                                                Def<std::string, Lit{""}> file_path,
                                                Def<std::uint64_t, 0> line_number,
                                                Def<std::string, Lit{"{}"}> attributes_json,
                                                std::optional<std::uint64_t> timestamp_ns) {
    VM_TRY(auto answer, ReservedObject<LogRecordEnvelopeV>::make());
    // If the core's record_log fails, lift raises and the reserved object is dropped unfilled.
    VM_TRY(auto record, lift(self.core.record_log(
                            std::move(severity_text), std::move(logger_name), std::move(body),
                            std::move(file_path.value), line_number.value, std::move(attributes_json.value),
                            timestamp_ns)));
    return std::move(answer).fill(std::move(record));
}

// file_path and unit keep their defaults here: unit is an empty string and attributes_json is
// "{}". An omitted timestamp_ns is passed on as std::nullopt, and value goes to the core as given.
PyResult<PyRef> runtime_record_histogram(ObservabilityRuntimeV& self, std::string name, double value,
                                                          Def<std::string, Lit{""}> unit,
                                                          Def<std::string, Lit{"{}"}> attributes_json,
                                                          std::optional<std::uint64_t> timestamp_ns) {
    // Reserved before the core call, in the same order as record_log, so the object already exists
    // when the record is added.
    VM_TRY(auto answer, ReservedObject<MetricHistogramRecordV>::make());
    VM_TRY(auto record, lift(self.core.record_histogram(
                            std::move(name), value, std::move(unit.value), std::move(attributes_json.value),
                            timestamp_ns)));
    return std::move(answer).fill(std::move(record));
}

Status runtime_set_buckets(ObservabilityRuntimeV& self, std::vector<double> buckets) {
    // Any failure the core reports is raised through lift.
    return lift(self.core.set_buckets(std::move(buckets)));
}

const std::string& metric_bounds_json(const MetricHistogramRecordV& v) { return v.record->explicit_bounds_json; }
const std::string& metric_counts_json(const MetricHistogramRecordV& v) { return v.record->bucket_counts_json; }

// Neither method reads under the exclusive borrow that the writing methods take.
PyResult<PyRef> runtime_logs(const ObservabilityRuntimeV& self) { return log_record_list(self.core); }
PyResult<PyRef> runtime_metrics(const ObservabilityRuntimeV& self) { return metric_record_list(self.core); }

}  // namespace

// These have external linkage; both go through record_list over the core's logs() or metrics().
PyResult<PyRef> log_record_list(const ObservabilityCore& core) { return record_list<LogRecordEnvelopeV>(core.logs()); }
PyResult<PyRef> metric_record_list(const ObservabilityCore& core) {
    return record_list<MetricHistogramRecordV>(core.metrics());
}

template <>
void describe<LogRecordEnvelopeV>(ClassBuilder<LogRecordEnvelopeV>& b) {
    using V = LogRecordEnvelopeV;
    using R = LogRecordEnvelope;
    // Each attribute reads the record member of the same name; only getters are registered for
    // this class.
    b.getter<"timestamp_ns", &field<&R::timestamp_ns, V>>()
        .getter<"severity_text", &field<&R::severity_text, V>>()
        .getter<"logger_name", &field<&R::logger_name, V>>()
        .getter<"body", &field<&R::body, V>>()
        .getter<"file_path", &field<&R::file_path, V>>()
        .getter<"line_number", &field<&R::line_number, V>>()
        .getter<"attributes_json", &field<&R::attributes_json, V>>();
}

template <>
void describe<MetricHistogramRecordV>(ClassBuilder<MetricHistogramRecordV>& b) {
    using V = MetricHistogramRecordV;
    using R = MetricHistogramRecord;
    // explicit_bounds_json and bucket_counts_json use the named getters above; every other
    // attribute comes from the field template.
    b.getter<"timestamp_ns", &field<&R::timestamp_ns, V>>()
        .getter<"name", &field<&R::name, V>>()
        .getter<"unit", &field<&R::unit, V>>()
        .getter<"count", &field<&R::count, V>>()
        .getter<"sum", &field<&R::sum, V>>()
        .getter<"min", &field<&R::min, V>>()
        .getter<"max", &field<&R::max, V>>()
        .getter<"explicit_bounds_json", &metric_bounds_json>()
        .getter<"bucket_counts_json", &metric_counts_json>()
        .getter<"attributes_json", &field<&R::attributes_json, V>>();
}

template <>
void describe<ObservabilityRuntimeV>(ClassBuilder<ObservabilityRuntimeV>& b) {
    // retained_records is keyword-only. record_histogram, set_buckets and record_log run with
    // Borrow::Exclusive, and metrics and logs run without it.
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

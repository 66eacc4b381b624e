// Python class: PubSubRuntime.
#include "python_api/classes/pubsub_runtime.hpp"

#include "python_api/classes/observability_runtime.hpp"
#include "python_api/classes/pubsub.hpp"
#include "python_api/classes/stream_processor.hpp"
#include "python_api/classes/stream_query.hpp"
#include "python_api/frame/reserved_object.hpp"

namespace velmora::py {
namespace {

// The name defaults to "pubsub" and retained_messages to 1024. create validates them, and its
// failure is lifted into a Python error before any object exists.
PyResult<PubSubRuntimeV> runtime_new(Def<std::string, Lit{"pubsub"}> name, Def<std::uint64_t, 1024> retained_messages) {
    VM_TRY(auto runtime, lift(streams::PubSubRuntime::create(name.value, retained_messages.value)));
    return PubSubRuntimeV{std::move(runtime)};
}

Status runtime_register_pad(PubSubRuntimeV& self, TextView pad_name, Ref<FlatBufferTableV> table) {
    // The table is registered under pad_name. A core failure is raised and nothing is returned.
    VM_CHECK(lift(self.runtime.register_pad(pad_name.text, table->table)));
    return Ok{};
}

// All or nothing: the answer's object is made first, the publish itself changes nothing unless it completes,
// so a raise means nothing was published and a retry publishes once.
PyResult<PyRef> runtime_publish(PubSubRuntimeV& self, TextView topic, Bytes payload,
                                std::optional<std::string> pad_name, std::optional<std::int64_t> event_time,
                                std::optional<std::string> key) {
    // The answer object comes first, so an allocation failure happens before anything is
    // published.
    VM_TRY(auto answer, ReservedObject<PubSubDeliveryV>::make());
    // Each of pad_name, event_time and key stays nullopt when given as None.
    streams::BoardMetadata metadata{std::move(pad_name), event_time, std::move(key)};
    // topic and payload are passed as views, so nothing is copied before the core accepts the
    // publish.
    VM_TRY(auto delivery, lift(self.runtime.publish(topic.text, payload.view(), std::move(metadata))));
    return std::move(answer).fill(std::move(delivery));
}

PyResult<PyRef> runtime_drain(PubSubRuntimeV& self) {
    // drain passes true to sync_board and returns the records it hands back, turned into a list.
    VM_TRY(auto records, lift(self.runtime.sync_board(true)));
    return record_list(records);
}

PyResult<PyRef> runtime_query(PubSubRuntimeV& self, TextView sql, std::optional<Dict> parameters) {
    // query passes false to sync_board and ignores its records. If syncing fails, the SQL never
    // runs.
    VM_CHECK(lift(self.runtime.sync_board(false)));
    return run_stream_query(self.runtime.store(), sql.text, parameters);
}

PyResult<PyRef> runtime_query_one(PubSubRuntimeV& self, TextView sql, std::optional<Dict> parameters) {
    VM_TRY(PyRef rows, runtime_query(self, sql, std::move(parameters)));
    // rows comes from query, and single_row raises with this text when there is more than one row.
    return single_row(std::move(rows), "board SQL returned more than one row");
}

PyResult<PyRef> runtime_latest(PubSubRuntimeV& self, TextView topic) {
    VM_TRY(auto record, lift(self.runtime.latest(topic.text)));
    // The record may be empty, and optional_record turns it into the Python result.
    return optional_record(std::move(record));
}

// Both readers take self as const and no exclusive borrow. They build new lists of record objects
// from the core.
PyResult<PyRef> runtime_metrics(const PubSubRuntimeV& self) { return metric_record_list(self.runtime.observability()); }
PyResult<PyRef> runtime_logs(const PubSubRuntimeV& self) { return log_record_list(self.runtime.observability()); }

}  // namespace

template <>
void describe<PubSubRuntimeV>(ClassBuilder<PubSubRuntimeV>& b) {
    // Every method that changes or syncs the runtime is registered with this exclusive borrow.
    constexpr Borrow X = Borrow::Exclusive;
    // The signature shows name=... for the "pubsub" default set in runtime_new.
    b.constructor<"PubSubRuntime(*, name=..., retained_messages=1024)", &runtime_new>()
        .method<"register_flatbuffer_pad($self, pad_name, table)", &runtime_register_pad, X>()
        .method<"publish($self, topic, payload, *, pad_name=None, event_time=None, key=None)", &runtime_publish, X>()
        .method_noargs<"drain", &runtime_drain, X>()
        .method<"query($self, sql, parameters=None)", &runtime_query, X>()
        .method<"query_one($self, sql, parameters=None)", &runtime_query_one, X>()
        .method<"latest($self, topic)", &runtime_latest, X>()
        .method_noargs<"observability_metrics", &runtime_metrics>()
        .method_noargs<"observability_logs", &runtime_logs>();
}

}  // namespace velmora::py

// Python classes: FlatBufferField, FlatBufferTable, DataStreamRecord, DataStreamProcessor.
#include "python_api/classes/stream_processor.hpp"

#include "python_api/classes/pubsub.hpp"
#include "python_api/classes/stream_query.hpp"
#include "python_api/frame/reserved_object.hpp"
#include "streams/sql/processor.hpp"

namespace velmora::py {

// Each record is moved out of the caller's vector into its Python object, so the vector's elements
// are left moved-from once the call returns.
PyResult<PyRef> record_list(std::vector<streams::DataStreamRecord>& records) {
    return new_object_list<DataStreamRecordV>(
        records, [](streams::DataStreamRecord& r) { return DataStreamRecordV{std::move(r)}; });
}

PyResult<PyRef> optional_record(std::optional<streams::DataStreamRecord>&& record) {
    // An empty optional answers None; a present record is moved out of the optional into a new
    // DataStreamRecord object.
    if (!record) return PyRef::borrow(Py_None);
    return into_python(DataStreamRecordV{std::move(*record)});
}

namespace {

using flatbuffer::FieldSpec;
using streams::DataStreamRecord;

// --- FlatBufferField ---

PyResult<FlatBufferFieldV> field_new(std::string name, std::uint16_t index, std::string field_type) {
    // The check has to come first: the next line dereferences the parsed type without testing it,
    // relying on check_field having accepted field_type.
    VM_CHECK(lift(flatbuffer::check_field(name, field_type)));
    return FlatBufferFieldV{FieldSpec{std::move(name), index, *flatbuffer::parse_field_type(field_type)}};
}

// The name is made from the parsed type held in the spec, not kept from the text given to the
// constructor.
std::string_view field_type(const FlatBufferFieldV& f) { return flatbuffer::field_type_name(f.field.type); }

// --- FlatBufferTable ---

// An item of the fields sequence: a copy of the field, taken while the item is held.
struct FieldItem {
    FieldSpec field;
    static PyResult<FieldItem> from_py(PyObject* o) {
        // Anything that is not a FlatBufferField fails the extraction, and VM_TRY returns that
        // error, so the whole constructor call fails.
        VM_TRY(Box<FlatBufferFieldV>* box, extract_box<FlatBufferFieldV>(o));
        // The field is copied, so the new table does not depend on the Python field object
        // afterwards.
        return FieldItem{box->value().field};
    }
};

PyResult<FlatBufferTableV> table_new(std::string name, std::vector<FieldItem> fields) {
    // check_table sees only the name and the number of fields, and it runs before anything is
    // built.
    VM_CHECK(lift(flatbuffer::check_table(name, fields.size())));
    flatbuffer::Table table{std::move(name), {}};
    table.fields.reserve(fields.size());
    for (FieldItem& item : fields) table.fields.push_back(std::move(item.field));
    return FlatBufferTableV{std::move(table)};
}

PyResult<PyRef> table_fields(const FlatBufferTableV& t) {
    // Each read makes a fresh list of new FlatBufferField objects holding copies, so two reads
    // give distinct objects.
    return new_object_list<FlatBufferFieldV>(t.table.fields, [](const FieldSpec& f) { return FlatBufferFieldV{f}; });
}

// --- DataStreamRecord ---

const std::string& record_topic(const DataStreamRecordV& r) { return r.record.topic(); }
BytesView record_payload(const DataStreamRecordV& r) { return BytesView{r.record.payload()}; }
// Computed at each read, wrapping at 2**64.
std::uint64_t record_seq_source(const DataStreamRecordV& r) { return r.record.offset + 1; }

// --- DataStreamProcessor ---

// An item of the messages sequence: the message's record, shared while the item is held.
struct MessageItem {
    streams::SharedMessage message;
    static PyResult<MessageItem> from_py(PyObject* o) {
        VM_TRY(Box<PubSubMessageV>* box, extract_box<PubSubMessageV>(o));
        // Copying the SharedMessage handle keeps the message's record alive while the item exists,
        // independent of the Python message object.
        return MessageItem{box->value().message};
    }
};

PyResult<DataStreamProcessorV> processor_new(Def<std::uint64_t, 1024> retained_messages) {
    // retained_messages defaults to 1024; a value that open_shared_store rejects becomes a Python
    // exception through lift, and no processor is made.
    VM_TRY(auto store, lift(streams::open_shared_store(retained_messages.value)));
    return DataStreamProcessorV{std::move(store)};
}

// The answer's objects are made before the rows are written: a raise means no row of the call stays, unless
// a message's own fault stopped the batch after the rows before it.
PyResult<PyRef> processor_ingest(DataStreamProcessorV& self, Ref<PubSubMessageV> message,
                                 std::optional<std::int64_t> event_time, std::optional<std::string> key) {
    VM_TRY(auto answer, ReservedObject<DataStreamRecordV>::make());
    // A missing event_time or key reaches ingest as an empty optional; a failing ingest returns
    // here before the reserved object is filled.
    VM_TRY(auto record, lift(streams::ingest(self.store, message->message, event_time, std::move(key))));
    return std::move(answer).fill(std::move(record));
}

PyResult<PyRef> processor_ingest_many(DataStreamProcessorV& self, std::vector<MessageItem> items) {
    std::vector<streams::SharedMessage> messages;
    messages.reserve(items.size());
    for (MessageItem& item : items) messages.push_back(std::move(item.message));
    // The result list is made with one empty slot per message before the store is touched.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(messages.size())));
    if (!list) return PythonError::fetch();
    std::vector<ReservedObject<DataStreamRecordV>> answers;
    answers.reserve(messages.size());
    // One object is reserved per message before any row is written: with three messages, a failure
    // on the second reservation returns with the store untouched.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        VM_TRY(auto answer, ReservedObject<DataStreamRecordV>::make());
        answers.push_back(std::move(answer));
    }
    VM_TRY(auto records, lift(streams::ingest_many(self.store, messages)));
    // PyList_SetItem takes over the reference that release hands out, so the list owns each filled
    // record object, in the order ingest_many returned them.
    for (std::size_t i = 0; i < records.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                       std::move(answers[i]).fill(std::move(records[i])).release());
    return list;
}

// Queries take the default borrow rather than the exclusive one ingest uses, and their rows come
// back from run_stream_query as a list of dicts.
PyResult<PyRef> processor_query(const DataStreamProcessorV& self, TextView sql, std::optional<Dict> parameters) {
    return run_stream_query(self.store, sql.text, parameters);
}

PyResult<PyRef> processor_query_one(const DataStreamProcessorV& self, TextView sql, std::optional<Dict> parameters) {
    VM_TRY(PyRef rows, run_stream_query(self.store, sql.text, parameters));
    // The full result is built first and then reduced: no row gives None, one row gives its dict,
    // and two or more give a ValueError with this text.
    return single_row(std::move(rows), "stream processor SQL returned more than one row");
}

PyResult<PyRef> processor_latest(const DataStreamProcessorV& self, TextView topic) {
    // A lookup failure raises; an empty result answers None.
    VM_TRY(auto record, lift(streams::latest(self.store, topic.text)));
    return optional_record(std::move(record));
}

}  // namespace

template <>
void describe<FlatBufferFieldV>(ClassBuilder<FlatBufferFieldV>& b) {
    using V = FlatBufferFieldV;
    b.constructor<"FlatBufferField(name, index, field_type)", &field_new>()
        .getter<"name", &member<&V::field, &FieldSpec::name>>()
        .getter<"index", &member<&V::field, &FieldSpec::index>>()
        .getter<"field_type", &field_type>();
}

template <>
void describe<FlatBufferTableV>(ClassBuilder<FlatBufferTableV>& b) {
    b.constructor<"FlatBufferTable(name, fields)", &table_new>()
        .getter<"name", &member<&FlatBufferTableV::table, &flatbuffer::Table::name>>()
        .getter<"fields", &table_fields>();
}

template <>
void describe<DataStreamRecordV>(ClassBuilder<DataStreamRecordV>& b) {
    using V = DataStreamRecordV;
    using R = DataStreamRecord;
    // No constructor is registered; in this file these objects come from ingest, ingest_many,
    // latest and record_list, and all eight attributes are getters.
    b.getter<"pad_name", &member<&V::record, &R::pad_name>>()
        .getter<"topic", &record_topic>()
        .getter<"payload", &record_payload>()
        .getter<"offset", &member<&V::record, &R::offset>>()
        .getter<"process_sequence", &member<&V::record, &R::process_sequence>>()
        .getter<"event_time", &member<&V::record, &R::event_time>>()
        .getter<"key", &member<&V::record, &R::key>>()
        .getter<"seq_source", &record_seq_source>();
}

template <>
void describe<DataStreamProcessorV>(ClassBuilder<DataStreamProcessorV>& b) {
    // ingest and ingest_many are registered with Borrow::Exclusive; query, query_one and latest
    // are not, and retained_messages is keyword-only.
    b.constructor<"DataStreamProcessor(*, retained_messages=1024)", &processor_new>()
        .method<"ingest($self, message, *, event_time=None, key=None)", &processor_ingest, Borrow::Exclusive>()
        .method<"ingest_many($self, messages)", &processor_ingest_many, Borrow::Exclusive>()
        .method<"query($self, sql, parameters=None)", &processor_query>()
        .method<"query_one($self, sql, parameters=None)", &processor_query_one>()
        .method<"latest($self, topic)", &processor_latest>();
}

}  // namespace velmora::py

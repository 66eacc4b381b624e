// Python classes: FlatBufferField, FlatBufferTable, DataStreamRecord, DataStreamProcessor.
#pragma once

#include "flatbuffer/reader.hpp"
#include "python_api/frame/class.hpp"
#include "streams/sql/store.hpp"

namespace velmora::py {

struct FlatBufferFieldV {
    static constexpr const char* py_name = "FlatBufferField";
    flatbuffer::FieldSpec field;
};
struct FlatBufferTableV {
    static constexpr const char* py_name = "FlatBufferTable";
    flatbuffer::Table table;
};
struct DataStreamRecordV {
    static constexpr const char* py_name = "DataStreamRecord";
    streams::DataStreamRecord record;
};
// The object holds one reference to its store; a running query holds another.
struct DataStreamProcessorV {
    static constexpr const char* py_name = "DataStreamProcessor";
    static constexpr bool stateful = true;
    streams::SharedStore store;
};

// A new list of new DataStreamRecord objects, in order.
PyResult<PyRef> record_list(std::vector<streams::DataStreamRecord>& records);
// A DataStreamRecord object, or None.
PyResult<PyRef> optional_record(std::optional<streams::DataStreamRecord>&& record);

template <>
void describe<FlatBufferFieldV>(ClassBuilder<FlatBufferFieldV>& b);
template <>
void describe<FlatBufferTableV>(ClassBuilder<FlatBufferTableV>& b);
template <>
void describe<DataStreamRecordV>(ClassBuilder<DataStreamRecordV>& b);
template <>
void describe<DataStreamProcessorV>(ClassBuilder<DataStreamProcessorV>& b);

}  // namespace velmora::py

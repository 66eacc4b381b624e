// Python classes: FlatBufferField, FlatBufferTable, DataStreamRecord, DataStreamProcessor, PubSubRuntime.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

// Each type carries only its Python class name and no data member.
struct FlatBufferFieldV {
    static constexpr const char* py_name = "FlatBufferField";
};
struct FlatBufferTableV {
    static constexpr const char* py_name = "FlatBufferTable";
};
struct DataStreamRecordV {
    static constexpr const char* py_name = "DataStreamRecord";
};
// DataStreamProcessorV and PubSubRuntimeV are the two types marked stateful, the same flag
// DataStreamProcessorV carries in stream_processor.hpp, where it holds a store.
struct DataStreamProcessorV {
    static constexpr const char* py_name = "DataStreamProcessor";
    static constexpr bool stateful = true;
};
struct PubSubRuntimeV {
    static constexpr const char* py_name = "PubSubRuntime";
    static constexpr bool stateful = true;
};

// Each specialization is defined in streams.cpp, which registers constructor signatures only.
template <>
void describe<FlatBufferFieldV>(ClassBuilder<FlatBufferFieldV>& b);
template <>
void describe<FlatBufferTableV>(ClassBuilder<FlatBufferTableV>& b);
template <>
void describe<DataStreamRecordV>(ClassBuilder<DataStreamRecordV>& b);
template <>
void describe<DataStreamProcessorV>(ClassBuilder<DataStreamProcessorV>& b);
template <>
void describe<PubSubRuntimeV>(ClassBuilder<PubSubRuntimeV>& b);

}  // namespace velmora::py

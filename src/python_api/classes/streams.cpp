/*
 * Registers each of the five classes with only its constructor signature, through
 * unbuilt_constructor, or with nothing for DataStreamRecord; no function bodies, getters or
 * methods are bound here.
 */
#include "python_api/classes/streams.hpp"

namespace velmora::py {

template <>
void describe<FlatBufferFieldV>(ClassBuilder<FlatBufferFieldV>& b) {
    b.unbuilt_constructor<"FlatBufferField(name, index, field_type)">();
}

template <>
void describe<FlatBufferTableV>(ClassBuilder<FlatBufferTableV>& b) {
    b.unbuilt_constructor<"FlatBufferTable(name, fields)">();
}

// b is cast to void only to mark it unused.
template <>
void describe<DataStreamRecordV>(ClassBuilder<DataStreamRecordV>& b) {
    (void)b;
}

template <>
void describe<DataStreamProcessorV>(ClassBuilder<DataStreamProcessorV>& b) {
    b.unbuilt_constructor<"DataStreamProcessor(*, retained_messages=1024)">();
}

template <>
void describe<PubSubRuntimeV>(ClassBuilder<PubSubRuntimeV>& b) {
    b.unbuilt_constructor<"PubSubRuntime(*, name=..., retained_messages=1024)">();
}

}  // namespace velmora::py

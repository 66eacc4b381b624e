// Python class: PubSubRuntime.
#pragma once

#include "python_api/frame/class.hpp"
#include "streams/sql/pubsub_runtime.hpp"

namespace velmora::py {

// The runtime has no lock of its own: every method but the two observability readers takes the object's
// exclusive borrow.
struct PubSubRuntimeV {
    static constexpr const char* py_name = "PubSubRuntime";
    static constexpr bool stateful = true;
    streams::PubSubRuntime runtime;
};

template <>
void describe<PubSubRuntimeV>(ClassBuilder<PubSubRuntimeV>& b);

}  // namespace velmora::py

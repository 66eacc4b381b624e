// Python class: PortDescriptor. (CreditSnapshot and RetentionSnapshot: graph_read.hpp;
// NoLineageMaterializerDropProfile: materializer_profile.hpp; WriteBinding, MailboxDescriptor and
// ControlLoop: graph_inputs.hpp.)
#pragma once

#include "core/graph_core.hpp"
#include "python_api/classes/graph_read.hpp"
#include "python_api/classes/materializer_profile.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// A descriptor object holds its own copy of the engine's record.
struct PortDescriptorV {
    static constexpr const char* py_name = "PortDescriptor";
    core::PortDescriptor value;
};

template <>
void describe<PortDescriptorV>(ClassBuilder<PortDescriptorV>& b);

}  // namespace velmora::py

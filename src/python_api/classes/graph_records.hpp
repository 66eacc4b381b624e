// Python classes: PortDescriptor, WriteBinding, MailboxDescriptor, ControlLoop. (CreditSnapshot and
// RetentionSnapshot: graph_read.hpp; NoLineageMaterializerDropProfile: materializer_profile.hpp.)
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
struct WriteBindingV {
    static constexpr const char* py_name = "WriteBinding";
};
struct MailboxDescriptorV {
    static constexpr const char* py_name = "MailboxDescriptor";
};
struct ControlLoopV {
    static constexpr const char* py_name = "ControlLoop";
};

template <>
void describe<PortDescriptorV>(ClassBuilder<PortDescriptorV>& b);
template <>
void describe<WriteBindingV>(ClassBuilder<WriteBindingV>& b);
template <>
void describe<MailboxDescriptorV>(ClassBuilder<MailboxDescriptorV>& b);
template <>
void describe<ControlLoopV>(ClassBuilder<ControlLoopV>& b);

}  // namespace velmora::py

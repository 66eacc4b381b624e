// Python classes: WriteBinding, MailboxDescriptor, ControlLoop: the records a graph takes in (a binding to
// register, the capacity and policies of a new mailbox, a loop to install). Each holds its own checked
// value and is immutable.
#pragma once
#include <cstdint>

#include "core/control_loop.hpp"
#include "core/mailbox.hpp"
#include "core/write_binding.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

struct WriteBindingV {
    static constexpr const char* py_name = "WriteBinding";
    core::WriteBinding value;
};
struct MailboxDescriptorV {
    static constexpr const char* py_name = "MailboxDescriptor";
    core::MailboxSettings value;
};
// Python's copy of a loop always stands at epoch 0; only the copy a graph installs advances.
struct ControlLoopV {
    static constexpr const char* py_name = "ControlLoop";
    core::ControlLoop value;
};

template <>
void describe<WriteBindingV>(ClassBuilder<WriteBindingV>& b);
template <>
void describe<MailboxDescriptorV>(ClassBuilder<MailboxDescriptorV>& b);
template <>
void describe<ControlLoopV>(ClassBuilder<ControlLoopV>& b);

}  // namespace velmora::py

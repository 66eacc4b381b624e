// Python classes: PortDescriptor, WriteBinding, MailboxDescriptor, CreditSnapshot, RetentionSnapshot, NoLineageMaterializerDropProfile, ControlLoop.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct PortDescriptorV {
    static constexpr const char* py_name = "PortDescriptor";
};
struct WriteBindingV {
    static constexpr const char* py_name = "WriteBinding";
};
struct MailboxDescriptorV {
    static constexpr const char* py_name = "MailboxDescriptor";
};
struct CreditSnapshotV {
    static constexpr const char* py_name = "CreditSnapshot";
};
struct RetentionSnapshotV {
    static constexpr const char* py_name = "RetentionSnapshot";
};
struct NoLineageMaterializerDropProfileV {
    static constexpr const char* py_name = "NoLineageMaterializerDropProfile";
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
void describe<CreditSnapshotV>(ClassBuilder<CreditSnapshotV>& b);
template <>
void describe<RetentionSnapshotV>(ClassBuilder<RetentionSnapshotV>& b);
template <>
void describe<NoLineageMaterializerDropProfileV>(ClassBuilder<NoLineageMaterializerDropProfileV>& b);
template <>
void describe<ControlLoopV>(ClassBuilder<ControlLoopV>& b);

}  // namespace velmora::py

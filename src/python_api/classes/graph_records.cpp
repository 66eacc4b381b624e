/*
 * Fills the Python class tables of the graph's record types. The three tables that add anything
 * register only a constructor signature text, with no function bound to it. The other tables leave
 * their builder untouched.
 */
#include "python_api/classes/graph_records.hpp"

namespace velmora::py {

// PortDescriptorV carries its own core::PortDescriptor, but this table exposes none of it: the
// Python class gets no getter and no constructor.
template <>
void describe<PortDescriptorV>(ClassBuilder<PortDescriptorV>& b) {
    (void)b;
}

template <>
void describe<WriteBindingV>(ClassBuilder<WriteBindingV>& b) {
    // Only the signature text is given as the template argument; unlike the constructors in
    // lock.cpp's tables, no function pointer is passed.
    b.unbuilt_constructor<"WriteBinding(request, desired, reported, effective, ack=None)">();
}

template <>
void describe<MailboxDescriptorV>(ClassBuilder<MailboxDescriptorV>& b) {
    b.unbuilt_constructor<"MailboxDescriptor(capacity=128, delivery_mode=..., ordering_policy=..., overflow_policy=...)">();
}

template <>
void describe<CreditSnapshotV>(ClassBuilder<CreditSnapshotV>& b) {
    (void)b;
}

template <>
void describe<RetentionSnapshotV>(ClassBuilder<RetentionSnapshotV>& b) {
    (void)b;
}

template <>
void describe<NoLineageMaterializerDropProfileV>(ClassBuilder<NoLineageMaterializerDropProfileV>& b) {
    (void)b;
}

template <>
void describe<ControlLoopV>(ClassBuilder<ControlLoopV>& b) {
    b.unbuilt_constructor<"ControlLoop(name, read_routes, write_request)">();
}

}  // namespace velmora::py

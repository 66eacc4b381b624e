// Python classes: ReadablePort, WritablePort, Mailbox, Graph.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct ReadablePortV {
    static constexpr const char* py_name = "ReadablePort";
    static constexpr bool stateful = true;
};
struct WritablePortV {
    static constexpr const char* py_name = "WritablePort";
    static constexpr bool stateful = true;
};
struct MailboxV {
    static constexpr const char* py_name = "Mailbox";
    static constexpr bool stateful = true;
};
struct GraphV {
    static constexpr const char* py_name = "Graph";
    static constexpr bool stateful = true;
};

template <>
void describe<ReadablePortV>(ClassBuilder<ReadablePortV>& b);
template <>
void describe<WritablePortV>(ClassBuilder<WritablePortV>& b);
template <>
void describe<MailboxV>(ClassBuilder<MailboxV>& b);
template <>
void describe<GraphV>(ClassBuilder<GraphV>& b);

}  // namespace velmora::py

// Python classes: ReadablePort, WritablePort, Mailbox: handles on one route or one mailbox of a graph. Each
// holds its own reference to the graph's shared cell, so it keeps the graph's state alive, and works on it,
// after the Graph object is gone. A Mailbox finds its mailbox by name on every call.
#pragma once
#include <memory>
#include <string>

#include "core/graph_cell.hpp"
#include "core/route.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

struct ReadablePortV {
    static constexpr const char* py_name = "ReadablePort";
    core::Route route;
    std::shared_ptr<core::GraphCell> cell;
};
struct WritablePortV {
    static constexpr const char* py_name = "WritablePort";
    core::Route route;
    std::shared_ptr<core::GraphCell> cell;
};
struct MailboxV {
    static constexpr const char* py_name = "Mailbox";
    std::string name;
    std::shared_ptr<core::GraphCell> cell;
};

template <>
void describe<ReadablePortV>(ClassBuilder<ReadablePortV>& b);
template <>
void describe<WritablePortV>(ClassBuilder<WritablePortV>& b);
template <>
void describe<MailboxV>(ClassBuilder<MailboxV>& b);

}  // namespace velmora::py

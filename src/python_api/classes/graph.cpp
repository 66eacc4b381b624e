#include "python_api/classes/graph.hpp"

namespace velmora::py {

template <>
void describe<ReadablePortV>(ClassBuilder<ReadablePortV>& b) {
    (void)b;
}

template <>
void describe<WritablePortV>(ClassBuilder<WritablePortV>& b) {
    (void)b;
}

template <>
void describe<MailboxV>(ClassBuilder<MailboxV>& b) {
    (void)b;
}

template <>
void describe<GraphV>(ClassBuilder<GraphV>& b) {
    b.unbuilt_constructor<"Graph()">();
}

}  // namespace velmora::py

// Mailboxes: the queue between a mailbox's ingress and egress routes. Propagation calls `mailbox_step` on
// every envelope it delivers and a new connection calls `drain_mailbox` on its source; until mailboxes are
// registered here, no route is a mailbox's ingress or egress and both do nothing.
#include "core/graph_core.hpp"

namespace velmora::core {

// The mailbox step of every propagation, whatever `follow` was: the mailbox whose ingress route this is
// queues the envelope and delivers what its egress route can take. A route that no mailbox reads (every
// route, until mailboxes register here) discards the envelope.
void GraphCore::mailbox_step(RouteState& st, const Envelope& e, EnvelopeList& out) {
    (void)st;
    (void)e;
    (void)out;
}

// Delivers the queue of the mailbox whose egress route this is to the route's sinks. A route that is no
// mailbox's egress delivers nothing.
void GraphCore::drain_mailbox(RouteState& egress, EnvelopeList& out) {
    (void)egress;
    (void)out;
}

}  // namespace velmora::core

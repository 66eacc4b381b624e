// The bodies and class tables of ReadablePort, WritablePort and Mailbox, the handles on a graph.
#include "python_api/classes/graph_handles.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "python_api/classes/envelopes.hpp"
#include "python_api/classes/graph.hpp"
#include "python_api/classes/graph_args.hpp"
#include "python_api/classes/port_descriptor.hpp"

namespace velmora::py {
namespace {

// The route's stored descriptor, or the default one of a route the graph has not registered (which this
// does not register).
PyResult<PortDescriptorV> describe_port(const std::shared_ptr<core::GraphCell>& cell, const core::Route& route) {
    std::optional<core::PortDescriptor> d;
    VM_CHECK(read_graph(cell, [&](const core::GraphCore& c) { d.emplace(c.describe_route(route)); }));
    return PortDescriptorV{std::move(*d)};
}

// --- WritablePort ---

PyResult<PyRef> port_write(const WritablePortV& p, PayloadArg payload, ProducerArg producer, EpochOpt epoch) {
    core::ProducerRef who = producer_of(producer);
    VM_TRY(auto answer, ReservedObject<ClosedEnvelopeV>::make());  // made before the write changes anything
    core::Envelope own;
    VM_CHECK(change_graph(p.cell, [&](core::GraphCore& c) {
        // An unrouted route gives its one envelope without a list; a routed one lists its own first.
        core::EnvelopeList routed;
        own = c.emit_one(p.route, payload.block, who, epoch_of(epoch), routed);
        if (!own && !routed.empty()) own = std::move(routed.front());
        // The rest of the list (mirror, fan-out, deliveries) is dropped here, under the lock: it holds no
        // Python object.
    }));
    if (!own) return PythonError::runtime_error("write emitted no envelopes");
    return std::move(answer).fill(std::move(own));
}

PyResult<PortDescriptorV> writable_describe(const WritablePortV& p) { return describe_port(p.cell, p.route); }

// --- ReadablePort ---

PyResult<core::Envelope> latest_of(const ReadablePortV& p) {
    core::Envelope latest;
    VM_CHECK(read_graph(p.cell, [&](const core::GraphCore& c) { latest = c.latest(p.route); }));
    return latest;
}

PyResult<std::vector<ClosedEnvelopeV>> readable_meta(const ReadablePortV& p) {
    VM_TRY(core::Envelope latest, latest_of(p));
    std::vector<ClosedEnvelopeV> out;
    if (latest) out.push_back(ClosedEnvelopeV{std::move(latest)});
    return out;
}

PyResult<std::optional<ClosedEnvelopeV>> readable_latest(const ReadablePortV& p) {
    VM_TRY(core::Envelope latest, latest_of(p));
    if (!latest) return std::optional<ClosedEnvelopeV>();
    return std::optional<ClosedEnvelopeV>(ClosedEnvelopeV{std::move(latest)});
}

PyResult<PyRef> readable_open(const ReadablePortV& p) {
    // The answer when the open records it, made before: a list of the one opened envelope.
    VM_TRY(auto answer, ReservedObject<OpenedEnvelopeV>::make());
    PyRef list = PyRef::steal(PyList_New(1));
    if (!list) return PythonError::fetch();
    std::optional<core::OpenedEnvelope> opened;
    VM_CHECK(change_graph(p.cell, [&](core::GraphCore& c) { opened = c.open_latest(p.route); }));
    if (!opened) {
        PyRef empty = PyRef::steal(PyList_New(0));  // nothing opened, nothing changed
        if (!empty) return PythonError::fetch();
        return empty;
    }
    PyList_SetItem(list.get(), 0, std::move(answer).fill(std::move(opened->closed), std::move(opened->payload)).release());
    return list;
}

PyResult<PortDescriptorV> readable_describe(const ReadablePortV& p) { return describe_port(p.cell, p.route); }

// --- Mailbox ---

// Reads one thing of the handle's mailbox under the lock; KeyError "unknown mailbox" when the graph has
// no mailbox of that name.
template <class R, class F>
PyResult<R> read_mailbox(const MailboxV& m, F&& read) {
    std::optional<R> value;
    VM_CHECK(read_graph(m.cell, [&](const core::GraphCore& c) {
        if (const core::MailboxState* box = c.find_mailbox(m.name)) value = read(*box);
    }));
    if (!value) return PythonError::key_error("unknown mailbox");
    return std::move(*value);
}

const std::string& mailbox_name(const MailboxV& m) { return m.name; }

template <std::uint64_t core::MailboxCounters::*Counter>
PyResult<std::uint64_t> mailbox_counter(const MailboxV& m) {
    return read_mailbox<std::uint64_t>(m, [](const core::MailboxState& box) { return box.counters().*Counter; });
}

PyResult<std::uint64_t> mailbox_depth(const MailboxV& m) {
    return read_mailbox<std::uint64_t>(m, [](const core::MailboxState& box) { return box.depth(); });
}

PyResult<std::uint64_t> mailbox_available_credit(const MailboxV& m) {
    return read_mailbox<std::uint64_t>(m, [](const core::MailboxState& box) { return box.available_credit(); });
}

PyResult<ReadablePortV> mailbox_egress(const MailboxV& m) {
    VM_TRY(core::Route route,
           read_mailbox<core::Route>(m, [](const core::MailboxState& box) { return box.egress_route; }));
    return ReadablePortV{std::move(route), m.cell};
}

PyResult<WritablePortV> mailbox_ingress(const MailboxV& m) {
    VM_TRY(core::Route route,
           read_mailbox<core::Route>(m, [](const core::MailboxState& box) { return box.ingress_route; }));
    return WritablePortV{std::move(route), m.cell};
}

}  // namespace

template <>
void describe<ReadablePortV>(ClassBuilder<ReadablePortV>& b) {
    b.method_noargs<"meta", &readable_meta>()
        .method_noargs<"latest", &readable_latest>()
        .method_noargs<"open", &readable_open>()
        .method_noargs<"describe", &readable_describe>();
}

template <>
void describe<WritablePortV>(ClassBuilder<WritablePortV>& b) {
    b.method<"write($self, payload, producer=None, control_epoch=None)", &port_write>()
        .method_noargs<"describe", &writable_describe>();
}

template <>
void describe<MailboxV>(ClassBuilder<MailboxV>& b) {
    using M = core::MailboxCounters;
    b.method_noargs<"name", &mailbox_name>()
        .method_noargs<"depth", &mailbox_depth>()
        .method_noargs<"available_credit", &mailbox_available_credit>()
        .method_noargs<"blocked_writes", &mailbox_counter<&M::blocked_writes>>()
        .method_noargs<"dropped_messages", &mailbox_counter<&M::dropped_messages>>()
        .method_noargs<"coalesced_messages", &mailbox_counter<&M::coalesced_messages>>()
        .method_noargs<"delivered_messages", &mailbox_counter<&M::delivered_messages>>()
        .getter<"egress", &mailbox_egress>()
        .getter<"ingress", &mailbox_ingress>();
}

}  // namespace velmora::py

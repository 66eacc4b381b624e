// The bodies of Graph's structure methods.
#include "python_api/classes/graph_structure.hpp"

#include <utility>

#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

// Registers the route under the graph's lock; running out of memory before it registers changes nothing.
Status register_route(const GraphV& g, const core::Route& route) {
    return change_graph(g.cell, [&](core::GraphCore& c) { c.register_route(route); });
}

// A connection endpoint: a route as it is, or a mailbox of this graph (found by the Mailbox's name, whatever
// graph made that Mailbox) resolved to its egress route as a source or its ingress route as a sink.
PyResult<core::Route> endpoint(const GraphV& g, PyObject* o, bool source) {
    if (Box<RouteRefV>* route = instance_box<RouteRefV>(o)) return route->value().route;
    if (Box<MailboxV>* mailbox = instance_box<MailboxV>(o)) {
        const std::string name = mailbox->value().name;  // the Mailbox's own cell is never locked here
        core::Route resolved;
        VM_CHECK(read_graph(g.cell, [&](const core::GraphCore& c) {
            if (const core::MailboxState* box = c.find_mailbox(name))
                resolved = source ? box->egress_route : box->ingress_route;
        }));
        if (!resolved) return PythonError::key_error("unknown mailbox");
        return resolved;
    }
    return PythonError::type_error(source ? "source must be a RouteRef or Mailbox" : "sink must be a RouteRef or Mailbox");
}

}  // namespace

// Each answer below is made before the call changes anything: a failure to make it leaves the graph as it was.

PyResult<PyRef> graph_register_port(const GraphV& g, RouteArg route) {
    VM_TRY(auto answer, ReservedObject<RouteRefV>::make());
    VM_CHECK(register_route(g, route->route));
    return std::move(answer).fill(route->route);
}

PyResult<PyRef> graph_read(const GraphV& g, RouteArg route) {
    VM_TRY(auto answer, ReservedObject<ReadablePortV>::make());
    VM_CHECK(register_route(g, route->route));
    return std::move(answer).fill(route->route, g.cell);
}

PyResult<PyRef> graph_writable_port(const GraphV& g, RouteArg route) {
    VM_TRY(auto answer, ReservedObject<WritablePortV>::make());
    VM_CHECK(register_route(g, route->route));
    return std::move(answer).fill(route->route, g.cell);
}

PyResult<PyRef> graph_mailbox(const GraphV& g, std::string name, std::optional<Ref<MailboxDescriptorV>> descriptor) {
    VM_CHECK(require_non_empty_string("mailbox name", name));
    core::MailboxSettings settings = descriptor ? (*descriptor)->value : core::MailboxSettings{};
    core::MailboxState state = core::MailboxState::make(name, settings);  // routes built before the lock
    VM_TRY(auto answer, ReservedObject<MailboxV>::make());
    bool exists = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        exists = c.find_mailbox(name) != nullptr;
        if (!exists) c.register_mailbox(std::move(state));
    }));
    if (exists) return PythonError::value_error("mailbox " + quoted(name) + " already exists");
    return std::move(answer).fill(std::move(name), g.cell);
}

PyResult<bool> graph_connect(const GraphV& g, Object source, Object sink) {
    VM_TRY(core::Route from, endpoint(g, source.object, true));
    VM_TRY(core::Route to, endpoint(g, sink.object, false));
    bool added = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { added = c.connect(from, to); }));
    return added;
}

PyResult<bool> graph_disconnect(const GraphV& g, Object source, Object sink) {
    VM_TRY(core::Route from, endpoint(g, source.object, true));
    VM_TRY(core::Route to, endpoint(g, sink.object, false));
    bool removed = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { removed = c.disconnect(from, to); }));
    return removed;
}

PyResult<Ok> graph_install(const GraphV& g, Ref<ControlLoopV> loop_ref) {
    core::ControlLoop loop = loop_ref->value;
    bool installed = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { installed = c.install_control_loop(std::move(loop)); }));
    if (!installed) return PythonError::value_error("control loop " + quoted(loop_ref->value.name) + " is already installed");
    return Ok{};
}

PyResult<PyRef> graph_tick_control_loop(const GraphV& g, std::string name) {
    VM_TRY(auto answer, ReservedObject<ClosedEnvelopeV>::make());
    core::Envelope e;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { e = c.tick_control_loop(name); }));
    if (!e) return PythonError::key_error("unknown control loop");
    return std::move(answer).fill(std::move(e));
}

PyResult<PyRef> graph_register_binding(const GraphV& g, std::string name, Ref<WriteBindingV> binding) {
    core::WriteBinding copy = binding->value;
    core::WriteBinding kept = copy;  // the answer's, made before the change like the object that holds it
    VM_TRY(auto answer, ReservedObject<WriteBindingV>::make());
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { c.register_binding(name, std::move(copy)); }));
    return std::move(answer).fill(std::move(kept));
}

}  // namespace velmora::py

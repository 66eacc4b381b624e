// The structure methods of Graph: ports and handles on routes, mailboxes, connections (between routes or
// mailboxes), write bindings and control loops. Graph's class table (graph.cpp) lists them.
#pragma once
#include <string>

#include "python_api/classes/graph.hpp"
#include "python_api/classes/graph_args.hpp"
#include "python_api/classes/graph_handles.hpp"
#include "python_api/classes/graph_inputs.hpp"
#include "python_api/classes/envelopes.hpp"

namespace velmora::py {

PyResult<PyRef> graph_register_port(const GraphV& g, RouteArg route);
PyResult<PyRef> graph_read(const GraphV& g, RouteArg route);
PyResult<PyRef> graph_writable_port(const GraphV& g, RouteArg route);
PyResult<PyRef> graph_mailbox(const GraphV& g, std::string name, std::optional<Ref<MailboxDescriptorV>> descriptor);
PyResult<bool> graph_connect(const GraphV& g, Object source, Object sink);
PyResult<bool> graph_disconnect(const GraphV& g, Object source, Object sink);
PyResult<Ok> graph_install(const GraphV& g, Ref<ControlLoopV> loop_ref);
PyResult<PyRef> graph_tick_control_loop(const GraphV& g, std::string name);
PyResult<PyRef> graph_register_binding(const GraphV& g, std::string name, Ref<WriteBindingV> binding);

}  // namespace velmora::py

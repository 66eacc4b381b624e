// Python class: Graph (its handles ReadablePort, WritablePort and Mailbox: graph_handles.hpp; the structure
// methods: graph_structure.hpp).
#pragma once
#include <memory>

#include "core/graph_cell.hpp"
#include "python_api/frame/reserved_object.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// A graph object holds nothing but its counted reference to the shared cell; the handles made from it hold
// references of their own, so the state outlives the object. No graph method needs the object exclusively (the
// cell's mutex guards the state), so a shared borrow could never be refused: graph objects and their handles
// carry no borrow flag.
struct GraphV {
    static constexpr const char* py_name = "Graph";
    std::shared_ptr<core::GraphCell> cell;
};

// Runs fn(core) with the graph's mutex held. A poisoned graph gives RuntimeError "graph mutex poisoned"; an
// internal fault inside fn poisons the graph and passes on to the call guard, which raises it as the module's
// internal fault. fn must not touch any Python object.
template <class F>
Status with_graph(const std::shared_ptr<core::GraphCell>& cell, F&& fn) {
    return lift(cell->with([&](core::GraphCore& core) { fn(core); }));
}

// The same for a call that only reads: fn(core) sees the core const. Running out of memory in it raises
// MemoryError and leaves the graph usable, since nothing was changed; an internal fault still poisons it.
template <class F>
Status read_graph(const std::shared_ptr<core::GraphCell>& cell, F&& fn) {
    return lift(cell->read([&](const core::GraphCore& core) { fn(core); }));
}

// The same for a call whose engine operations make ready what they allocate before they change anything
// (they set the core's change mark then): running out of memory before that raises MemoryError and leaves the
// graph usable; after it, the graph is poisoned as in `with_graph`.
template <class F>
Status change_graph(const std::shared_ptr<core::GraphCell>& cell, F&& fn) {
    return lift(cell->change([&](core::GraphCore& core) { fn(core); }));
}

// The answer of a change, built by `build` once the lock is given back. A journaled change (a propagation) is
// held until then: when building its answer fails, the change is undone and the failure passes on, so that a
// raise means nothing changed. `held` is what `GraphCore::held_journal` said after the change.
template <class Build>
PyResult<PyRef> answer_of_change(const std::shared_ptr<core::GraphCell>& cell, std::uint64_t held, Build&& build) {
    PyResult<PyRef> answer = build();
    if (!answer && held != 0) (void)cell->with([&](core::GraphCore& c) { c.undo_held(held); });
    return answer;
}

template <>
void describe<GraphV>(ClassBuilder<GraphV>& b);

}  // namespace velmora::py

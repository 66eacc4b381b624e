// Python class: Graph (its handles ReadablePort, WritablePort and Mailbox: graph_handles.hpp; the structure
// methods: graph_structure.hpp).
#pragma once
#include <memory>

#include "base/whole_change.hpp"
#include "core/graph_cell.hpp"
#include "python_api/frame/object_box.hpp"
#include "python_api/frame/class.hpp"
#include "python_api/frame/reserved_object.hpp"

namespace velmora::py {

// A graph object holds nothing but its counted reference to the shared cell; the handles made from it hold
// references of their own, so the state outlives the object. No graph method needs the object exclusively (the
// cell's mutex guards the state), so a shared borrow could never be refused: graph objects and their handles
// carry no borrow flag.
// How many envelopes the last `emit` on a route handed back, so that the next one on it makes as many answer
// objects before its change. Only a guess: a wrong one costs one more trip under the lock, which changes nothing.
struct AnswerHint {
    const void* route = nullptr;  // the route key object (compared, never read)
    std::size_t count = 1;
};

struct GraphV {
    static constexpr const char* py_name = "Graph";
    std::shared_ptr<core::GraphCell> cell;
    mutable AnswerHint hint;  // read and written with the interpreter lock held
    // The last one-envelope answer list `emit` handed out. Once its caller has let go of it and of its envelope
    // (we hold the only references), the next one-envelope emit fills it again instead of making a new list and
    // object, as CPython's own iterators reuse their result tuple: no one else can see the object change.
    // Read and written with the interpreter lock held.
    mutable PyRef spare_answer;
};

// Runs fn(core), a read, with the graph's mutex held: fn sees the core const. A poisoned graph gives RuntimeError
// "graph mutex poisoned"; running out of memory raises MemoryError and leaves the graph usable, since nothing
// was changed; an internal fault inside fn poisons the graph and passes on to the call guard, which raises it as
// the module's internal fault. fn must not touch any Python object.
template <class F>
Status read_graph(const std::shared_ptr<core::GraphCell>& cell, F&& fn) {
    return lift(cell->read([&](const core::GraphCore& core) { fn(core); }));
}

// The same for a call that changes the graph. Every engine operation is whole or nothing (it makes ready what it
// allocates before it changes anything, or undoes its journaled steps), so running out of memory raises
// MemoryError and leaves the graph as it was, and usable.
template <class F>
Status change_graph(const std::shared_ptr<core::GraphCell>& cell, F&& fn) {
    return lift(base::change_whole(*cell, [&](core::GraphCore& core) { fn(core); }));
}

template <>
void describe<GraphV>(ClassBuilder<GraphV>& b);

}  // namespace velmora::py

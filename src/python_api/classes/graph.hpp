// Python class: Graph (its handles ReadablePort, WritablePort and Mailbox: graph_handles.hpp; the structure
// methods: graph_structure.hpp).
#pragma once
#include <memory>

#include "base/whole_change.hpp"
#include "core/graph_cell.hpp"
#include "python_api/frame/object_box.hpp"
#include "python_api/frame/class.hpp"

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

// A new object of class T, made before the change whose answer it will hold (so that running out of memory for
// it changes nothing), then filled with a value that cannot fail to be made. Like the frame's `ReservedObject`,
// but it takes the memory of a dropped object from the class's pool when the class keeps one, as every other
// object of the class is made: the answer of an emit costs no more for being made first. Dropped unfilled, the
// object is freed without a value.
template <class T>
class AnswerObject {
public:
    static PyResult<AnswerObject> make() {
        PyTypeObject* type = require_type_object<T>();
        PyObject* o = nullptr;
        if constexpr (Pooled<T>) {
            if ((o = ClassCell<T>::pool.take())) {
                PyObject_Init(o, type);  // counts the new reference to the type, as an allocation does
                box_of<T>(o)->ready = false;
            }
        }
        if (!o) {
            allocfunc alloc = ClassCell<T>::alloc;
            if (!alloc) alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
            o = alloc(type, 0);  // zero-filled: not ready
            if (!o) return PythonError::fetch();
        }
        return AnswerObject(PyRef::steal(o));
    }

    // The object, holding T{args...}.
    template <class... A>
    PyRef fill(A&&... args) && noexcept {
        fill_at(object_.get(), std::forward<A>(args)...);
        return std::move(object_);
    }
    // Fills an object made by `make` and kept elsewhere (in a list of answers) with T{args...}.
    template <class... A>
    static void fill_at(PyObject* o, A&&... args) noexcept {
        static_assert(noexcept(T{std::forward<A>(args)...}), "an answer's value must be made without failing");
        Box<T>* b = box_of<T>(o);
        if constexpr (Stateful<T>) new (&b->flag) BorrowFlag();
        new (b->storage) T{std::forward<A>(args)...};
        b->ready = true;
    }
    PyRef release() && noexcept { return std::move(object_); }

private:
    explicit AnswerObject(PyRef object) noexcept : object_(std::move(object)) {}
    PyRef object_;
};

// A list of n objects of class T made by `AnswerObject<T>::make`, to be filled after a change.
template <class T>
PyResult<PyRef> answer_list(std::size_t n) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return PythonError::fetch();
    for (std::size_t i = 0; i < n; ++i) {
        VM_TRY(auto o, AnswerObject<T>::make());
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), std::move(o).release().release());
    }
    return list;
}

template <>
void describe<GraphV>(ClassBuilder<GraphV>& b);

}  // namespace velmora::py

// A new object of one of our classes, allocated before the value it will hold exists: a call that changes
// state and hands back one object makes the object first, then the change, then fills the object, which
// cannot fail. Running out of memory for the answer then comes before the change, and a raise means nothing
// changed. An object dropped unfilled is freed without a value (its box is never marked ready).
#pragma once
#include <new>
#include <type_traits>
#include <utility>

#include "python_api/frame/object_box.hpp"

namespace velmora::py {

template <class T>
class ReservedObject {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    static PyResult<ReservedObject> make() {
        PyTypeObject* type = require_type_object<T>();
        allocfunc alloc = ClassCell<T>::alloc;
        if (!alloc) alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* o = alloc(type, 0);  // zero-filled: not ready
        if (!o) return PythonError::fetch();
        return ReservedObject(PyRef::steal(o));
    }

    // The object, holding the value made of `args` as T{args...}: the change has been made by then, so the
    // value's construction must not be able to throw (it is checked here, not trusted).
    template <class... A>
    PyRef fill(A&&... args) && noexcept {
        static_assert(noexcept(T{std::declval<A>()...}), "a reserved object's value must be made without throwing");
        Box<T>* b = box_of<T>(object_.get());
        if constexpr (Stateful<T>) new (&b->flag) BorrowFlag();
        new (b->storage) T{std::forward<A>(args)...};
        b->ready = true;
        return std::move(object_);
    }

private:
    explicit ReservedObject(PyRef object) noexcept : object_(std::move(object)) {}
    PyRef object_;
};

}  // namespace velmora::py

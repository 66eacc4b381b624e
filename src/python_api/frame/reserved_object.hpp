// A new object of one of our classes, allocated before the value it will hold exists: a call that changes
// state and hands back objects makes them first, then the change, then fills them, which cannot fail. Running
// out of memory for the answer then comes before the change, and a raise means nothing changed. An object
// dropped unfilled is freed without a value (its box is never marked ready). It is made as every other object
// of its class is (from the class's pool when it keeps one), so an answer costs no more for being made first.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

#include "python_api/frame/object_box.hpp"

namespace velmora::py {

template <class T>
class ReservedObject {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    static PyResult<ReservedObject> make() {
        PyObject* o = new_unfilled<T>(require_type_object<T>());
        if (!o) return PythonError::fetch();
        return ReservedObject(PyRef::steal(o));
    }

    // The object, holding the value made of `args` as T{args...}: the change has been made by then, so the
    // value's construction must not be able to throw (it is checked here, not trusted).
    template <class... A>
    PyRef fill(A&&... args) && noexcept {
        fill_at(object_.get(), std::forward<A>(args)...);
        return std::move(object_);
    }
    // Fills an object made by `make` and kept elsewhere (an item of `reserved_list`) with T{args...}.
    template <class... A>
    static void fill_at(PyObject* o, A&&... args) noexcept {
        static_assert(noexcept(T{std::declval<A>()...}), "a reserved object's value must be made without throwing");
        fill_box<T>(o, std::forward<A>(args)...);
    }
    // Fills again an object that holds a value: its old value is dropped first. Only for an object nothing but
    // the caller can reach (see `sole_reserved_object`), so no one sees the value change.
    template <class... A>
    static void refill_at(PyObject* o, A&&... args) noexcept {
        Box<T>* b = box_of<T>(o);
        if (b->ready) {
            b->ready = false;
            b->value().~T();  // nothrow: T is nothrow move constructible and its destructor does not throw
        }
        fill_at(o, std::forward<A>(args)...);
    }
    // The object, still unfilled, for a container that keeps it until the change is made.
    PyRef release() && noexcept { return std::move(object_); }

private:
    explicit ReservedObject(PyRef object) noexcept : object_(std::move(object)) {}
    PyRef object_;
};

// A list of n reserved objects of class T, to be filled (`ReservedObject<T>::fill_at`) after a change.
template <class T>
PyResult<PyRef> reserved_list(std::size_t n) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return PythonError::fetch();
    for (std::size_t i = 0; i < n; ++i) {
        VM_TRY(auto o, ReservedObject<T>::make());
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), std::move(o).release().release());
    }
    return list;
}

// The single item of `list` when the caller holds the only reference to the list and the list holds the only one
// to the item, an object of T's exact class: such a list and item can be filled again (`refill_at`) unseen.
// Null otherwise. Objects of T are not tracked by the collector and take no weak references, so nothing else
// can reach them.
template <class T>
PyObject* sole_reserved_object(PyObject* list) noexcept {
    if (!list || Py_REFCNT(list) != 1 || PyList_Size(list) != 1) return nullptr;
    PyObject* item = PyList_GetItem(list, 0);
    if (Py_TYPE(item) != ClassCell<T>::type || Py_REFCNT(item) != 1) return nullptr;
    return item;
}

}  // namespace velmora::py

// The object box: how a native value lives inside a Python object (the box, its borrow flag, the per-class
// type cell), and the ways in and out of it: the instance check, `Ref<XV>` arguments, and making new objects
// of our classes (`into_python`, `new_object_list`).
#pragma once
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "python_api/frame/borrow.hpp"
#include "python_api/frame/convert.hpp"
#include "python_api/frame/error.hpp"

namespace velmora::py {

template <class T>
concept Stateful = requires { requires T::stateful; };

struct NoFlag {};

template <class T>
struct Box {
    PyObject_HEAD
    [[no_unique_address]] std::conditional_t<Stateful<T>, BorrowFlag, NoFlag> flag;
    bool ready;  // set once the native value is built; an object made behind our back never gets it
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

enum class Borrow { Default, None, Shared, Exclusive };

template <class T, Borrow B>
constexpr Borrow resolve_borrow() {
    if constexpr (B == Borrow::Default) return Stateful<T> ? Borrow::Shared : Borrow::None;
    else return B;
}

template <class T, Borrow B>
class BorrowGuard {
public:
    explicit BorrowGuard(Box<T>* box) noexcept : box_(box) {}
    Status acquire() noexcept {
        if constexpr (B == Borrow::Shared) {
            if (!box_->flag.acquire_shared()) return PythonError::runtime_error("Already mutably borrowed");
        } else if constexpr (B == Borrow::Exclusive) {
            if (!box_->flag.acquire_exclusive()) return PythonError::runtime_error("Already borrowed");
        }
        held_ = true;
        return Ok{};
    }
    ~BorrowGuard() {
        if (!held_) return;
        if constexpr (B == Borrow::Shared) box_->flag.release_shared();
        else if constexpr (B == Borrow::Exclusive) box_->flag.release_exclusive();
    }

private:
    Box<T>* box_;
    bool held_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Type objects

template <class T>
class ClassBuilder;
template <class T>
void describe(ClassBuilder<T>& b);  // specialised once per class

// Classes whose objects are made and dropped at a high rate (one per envelope an emit returns) keep the memory
// of a few dropped objects for the next ones: `static constexpr bool pooled = true;`. The pool holds raw memory
// of the class's exact type only, and only the interpreter-lock holder touches it. Sanitizer builds keep no
// pool, so that every dropped object is really freed and a later use of it is caught.
template <class T>
concept Pooled = requires { requires T::pooled; };

class ObjectPool {
public:
    static constexpr int kCapacity = 64;
#if defined(__SANITIZE_ADDRESS__)
    PyObject* take() noexcept { return nullptr; }
    bool keep(PyObject*) noexcept { return false; }
#else
    PyObject* take() noexcept { return count_ > 0 ? items_[--count_] : nullptr; }
    bool keep(PyObject* o) noexcept {
        if (count_ == kCapacity) return false;
        items_[count_++] = o;
        return true;
    }
#endif

private:
    int count_ = 0;
    PyObject* items_[kCapacity];
};

template <class T>
struct ClassCell {
    static inline PyTypeObject* type = nullptr;
    static inline allocfunc alloc = nullptr;
    static inline freefunc free = nullptr;
    static inline ObjectPool pool;  // used by pooled classes only
};

template <class T>
PyResult<PyTypeObject*> build_type_object();

template <class T>
inline PyResult<PyTypeObject*> type_object() {
    if (PyTypeObject* t = ClassCell<T>::type) return t;
    return build_type_object<T>();
}

// The type object, or an internal fault when it cannot be built outside the module body.
template <class T>
PyTypeObject* require_type_object() {
    if (PyTypeObject* t = ClassCell<T>::type) return t;
    auto r = build_type_object<T>();
    if (!r) {
        std::move(r).error().raise();
        PyErr_WriteUnraisable(nullptr);
        VELMORA_FAULT(std::string("failed to create type object for `") + T::py_name + "`");
    }
    return r.value();
}

// ---------------------------------------------------------------------------------------------------------
// Self checks, extraction and object creation

template <class T>
Box<T>* box_of(PyObject* o) noexcept {
    return reinterpret_cast<Box<T>*>(o);
}

// The box of an instance of T (or of a subclass), or null for any other object. An object whose native value
// was never built counts as foreign.
template <class T>
Box<T>* instance_box(PyObject* o) {
    PyTypeObject* t = require_type_object<T>();
    if ((Py_TYPE(o) == t || PyType_IsSubtype(Py_TYPE(o), t)) && box_of<T>(o)->ready) return box_of<T>(o);
    return nullptr;
}

// The box of an instance of T, or the TypeError "'<type>' object is not an instance of '<T>'" (`type_mismatch`).
template <class T>
PyResult<Box<T>*> extract_box(PyObject* o) {
    if (Box<T>* b = instance_box<T>(o)) return b;
    return type_mismatch(o, T::py_name);
}

// An argument that must be an instance of T. It holds its object: an item read from an iterator may have no
// other owner, and would be freed while the body still reads it.
template <class T>
struct Ref {
    PyRef object;
    T* ptr = nullptr;
    const T& operator*() const noexcept { return *ptr; }
    const T* operator->() const noexcept { return ptr; }
    static PyResult<Ref> from_py(PyObject* o) {
        VM_TRY(Box<T>* b, extract_box<T>(o));
        return Ref{PyRef::borrow(o), &b->value()};
    }
};

// A new object of `type` (T's own type object or a subclass of it) that holds no value yet: its box is not
// ready, so dropped as it is, it is freed without a value. The memory of a dropped object of T's exact type is
// taken from the class's pool when it keeps one. Null, with the Python error set, when memory runs out.
template <class T>
PyObject* new_unfilled(PyTypeObject* type) noexcept {
    if constexpr (Pooled<T>) {
        if (type == ClassCell<T>::type) {
            if (PyObject* o = ClassCell<T>::pool.take()) {
                PyObject_Init(o, type);  // counts the new reference to the type, as an allocation does
                box_of<T>(o)->ready = false;
                return o;
            }
        }
    }
    allocfunc alloc = ClassCell<T>::alloc;
    if (!alloc || type != ClassCell<T>::type) alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);  // zero-filled: not ready
}

// Builds T{args...} in an object made by `new_unfilled` and marks it ready: the one place a value enters its box.
template <class T, class... A>
void fill_box(PyObject* o, A&&... args) noexcept(noexcept(T{std::forward<A>(args)...})) {
    Box<T>* b = box_of<T>(o);
    if constexpr (Stateful<T>) new (&b->flag) BorrowFlag();
    new (b->storage) T{std::forward<A>(args)...};
    b->ready = true;
}

template <class T>
PyResult<PyRef> into_python_of_type(T&& value, PyTypeObject* type) {
    PyObject* o = new_unfilled<T>(type);
    if (!o) return PythonError::fetch();  // the value is destroyed by the caller's copy going out of scope
    fill_box<T>(o, std::move(value));
    return PyRef::steal(o);
}

template <class T>
PyResult<PyRef> into_python(T value) {
    return into_python_of_type<T>(std::move(value), require_type_object<T>());
}

// A new list holding a new object of class V for each item, made by `make(item)`, in order.
template <class V, class Range, class Make>
PyResult<PyRef> new_object_list(Range&& items, Make&& make) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return PythonError::fetch();
    PyTypeObject* type = require_type_object<V>();
    Py_ssize_t i = 0;
    for (auto& item : items) {
        VM_TRY(PyRef object, into_python_of_type<V>(make(item), type));
        PyList_SetItem(list.get(), i++, object.release());
    }
    return list;
}

}  // namespace velmora::py

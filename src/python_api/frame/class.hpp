// Per-class type objects, object boxes, borrow flags, entry points and the declarative class builder.
//
// A class is described once, by a value type T (with `static constexpr const char* py_name` and, for the
// stateful classes, `static constexpr bool stateful = true`) and a specialisation of `describe<T>` that lists
// its constructor, methods, getters and slots. Everything else (type object, binding, self check, borrow,
// conversions, error mapping) is generated here.
#pragma once
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python_api/frame/binding.hpp"
#include "python_api/frame/borrow.hpp"
#include "python_api/frame/convert.hpp"
#include "python_api/frame/error.hpp"
#include "python_api/frame/signature.hpp"

namespace velmora::py {

// ---------------------------------------------------------------------------------------------------------
// Call guard

namespace detail {
void raise_internal_fault(const std::string& message) noexcept;
[[noreturn]] void boundary_abort() noexcept;
}  // namespace detail

// Runs a body at the boundary: maps its PythonError, an internal fault or an out-of-memory condition to a
// raised Python exception and the slot's failure value. No C++ exception leaves this function. Every caller
// holds the interpreter lock, so nothing is registered with the interpreter here.
template <class R, class Body>
R call_guard(R failure, Body&& body) noexcept {
    try {
        auto result = body();
        if (result) return std::move(result).value();
        std::move(result).error().raise();
        return failure;
    } catch (const core::InternalFault& fault) {
        detail::raise_internal_fault(fault.message);
        return failure;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failure;
    } catch (...) {
        detail::boundary_abort();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Boxes and borrow flags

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

template <class T>
struct ClassCell {
    static inline PyTypeObject* type = nullptr;
    static inline allocfunc alloc = nullptr;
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

// The box of an instance of T, or the TypeMismatch TypeError.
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

template <class T>
PyResult<PyRef> into_python_of_type(T&& value, PyTypeObject* type) {
    allocfunc alloc = ClassCell<T>::alloc;
    if (!alloc || type != ClassCell<T>::type) alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (!o) return PythonError::fetch();  // the value is destroyed by the caller's copy going out of scope
    Box<T>* b = box_of<T>(o);
    if constexpr (Stateful<T>) new (&b->flag) BorrowFlag();
    new (b->storage) T(std::move(value));
    b->ready = true;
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

// ---------------------------------------------------------------------------------------------------------
// Results

// Bytes results: a ByteString owns its bytes; a BytesView reads bytes that outlive the conversion (a field of
// the object's own value, or an engine record the value shares), so handing them out copies them only once.
struct ByteString {
    std::string bytes;
};
struct BytesView {
    std::string_view bytes;
};

template <class T>
concept PyClassValue = requires { T::py_name; };

template <class R>
PyResult<PyRef> to_py(R&& value);

template <class R>
PyResult<PyRef> to_py_impl(R&& v) {
    using D = std::remove_cvref_t<R>;
    PyObject* o = nullptr;
    if constexpr (std::is_same_v<D, PyRef>) {
        if (!v) return PythonError::fetch();
        return std::forward<R>(v);
    } else if constexpr (std::is_same_v<D, Ok> || std::is_same_v<D, std::monostate>) {
        return PyRef::borrow(Py_None);
    } else if constexpr (std::is_same_v<D, bool>) {
        return PyRef::borrow(v ? Py_True : Py_False);
    } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
        o = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_integral_v<D>) {
        o = PyLong_FromLongLong(static_cast<long long>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        o = PyFloat_FromDouble(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                         std::is_same_v<D, const char*>) {
        std::string_view s(v);
        o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    } else if constexpr (std::is_same_v<D, ByteString> || std::is_same_v<D, BytesView>) {
        o = PyBytes_FromStringAndSize(v.bytes.data(), static_cast<Py_ssize_t>(v.bytes.size()));
    } else if constexpr (requires { typename D::value_type; v.has_value(); }) {  // std::optional
        if (!v) return PyRef::borrow(Py_None);
        return to_py(std::move(*v));
    } else if constexpr (requires { typename D::value_type; v.size(); v.begin(); }) {  // std::vector
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return PythonError::fetch();
        Py_ssize_t i = 0;
        for (auto& item : v) {
            VM_TRY(PyRef x, to_py(std::move(item)));
            PyList_SetItem(list.get(), i++, x.release());
        }
        return list;
    } else if constexpr (PyClassValue<D>) {
        return into_python<D>(D(std::forward<R>(v)));
    } else {
        static_assert(sizeof(D) == 0, "no Python conversion for this result type");
    }
    if (!o) return PythonError::fetch();
    return PyRef::steal(o);
}

template <class R>
PyResult<PyRef> to_py(R&& value) {
    return to_py_impl(std::forward<R>(value));
}

// ---------------------------------------------------------------------------------------------------------
// Function traits and argument conversion

// A method body that needs its own Python object (to return it, say) takes this as its first parameter
// instead of `T&`.
template <class T>
struct WithObject {
    PyObject* object;
    T& value;
};
template <class S>
inline constexpr bool is_with_object = false;
template <class T>
inline constexpr bool is_with_object<WithObject<T>> = true;

template <class F>
struct MethodTraits;
template <class R, class S, class... A>
struct MethodTraits<R (*)(S, A...)> {
    using Self = std::remove_cvref_t<S>;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class F>
struct FreeTraits;
template <class R, class... A>
struct FreeTraits<R (*)(A...)> {
    using Args = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// The first argument a method body receives: the native value, or the value together with its object.
template <class T, class Fn>
decltype(auto) self_argument(PyObject* self, Box<T>* box) {
    using S = typename MethodTraits<Fn>::Self;
    if constexpr (is_with_object<S>)
        return S{self, box->value()};
    else
        return (box->value());
}

template <class A>
bool convert_slot(PyObject* slot, A& out, std::optional<PythonError>& err, std::string_view name) {
    auto r = SlotConvert<A>::convert(slot);
    if (!r) {
        err.emplace(std::move(r).error().with_argument_prefix(name));
        return false;
    }
    out = std::move(r).value();
    return true;
}

// Converts the bound slots into the argument tuple in place, in parameter order; the first failure wins.
template <class Tuple, std::size_t... I>
Status convert_args(Tuple& out, PyObject** slots, const Binder& binder, std::index_sequence<I...>) {
    std::optional<PythonError> err;
    bool ok = (convert_slot(slots[I], std::get<I>(out), err, binder.param_name(I)) && ...);
    if (!ok) return std::move(*err);
    return Ok{};
}

// Calls a body and converts its result, whether it returns PyResult<R> or R.
template <class Call>
PyResult<PyRef> invoke_and_convert(Call&& call) {
    using R = decltype(call());
    if constexpr (std::is_same_v<R, void>) {
        call();
        return PyRef::borrow(Py_None);
    } else if constexpr (requires(R r) { std::move(r).error(); }) {
        auto r = call();
        if (!r) return std::move(r).error();
        return to_py(std::move(r).value());
    } else {
        return to_py(call());
    }
}

// A getter body that hands out one data member of the value, or a member of a member:
// `.getter<"name", &member<&XV::name>>()`, `.getter<"topic", &member<&XV::record, &Record::topic>>()`.
template <class C, class F>
C member_owner(F C::*);
template <auto Member, auto... Inner>
const auto& member(const decltype(member_owner(Member))& value) {
    if constexpr (sizeof...(Inner) == 0)
        return value.*Member;
    else
        return member<Inner...>(value.*Member);
}

// ---------------------------------------------------------------------------------------------------------
// Entry points

template <class T, Lit Sig, auto Fn, Borrow B>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        static constexpr ArgSpec spec = parse_signature(Sig.view(), false);
        static Binder binder(spec, T::py_name);
        using Traits = MethodTraits<decltype(Fn)>;
        static_assert(Traits::arity == spec.total(), "the body's parameters must match the text signature");
        PyObject* slots[kMaxParams + 1] = {};
        VM_CHECK(binder.bind_fastcall(args, nargs, kwnames, slots));
        VM_TRY(Box<T>* box, extract_box<T>(self));
        BorrowGuard<T, resolve_borrow<T, B>()> borrow(box);
        VM_CHECK(borrow.acquire());
        typename Traits::Args converted;
        VM_CHECK(convert_args(converted, slots, binder, std::make_index_sequence<Traits::arity>()));
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) {
            return std::apply([&](auto&... a) -> decltype(auto) {
                return Fn(self_argument<T, decltype(Fn)>(self, box), std::move(a)...);
            }, converted);
        }));
        return result.release();
    });
}

template <class T, auto Fn, Borrow B>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        VM_TRY(Box<T>* box, extract_box<T>(self));
        BorrowGuard<T, resolve_borrow<T, B>()> borrow(box);
        VM_CHECK(borrow.acquire());
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) { return Fn(self_argument<T, decltype(Fn)>(self, box)); }));
        return result.release();
    });
}

template <class T, Lit Sig, auto Fn>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        static constexpr ArgSpec spec = parse_signature(Sig.view(), false);
        static Binder binder(spec, T::py_name);
        using Traits = FreeTraits<decltype(Fn)>;
        static_assert(Traits::arity == spec.total(), "the body's parameters must match the text signature");
        PyObject* slots[kMaxParams + 1] = {};
        VM_CHECK(binder.bind_fastcall(args, nargs, kwnames, slots));
        typename Traits::Args converted;
        VM_CHECK(convert_args(converted, slots, binder, std::make_index_sequence<Traits::arity>()));
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) {
            return std::apply([&](auto&... a) -> decltype(auto) { return Fn(std::move(a)...); }, converted);
        }));
        return result.release();
    });
}

template <class T, Lit Sig, auto Fn>
PyObject* new_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        static constexpr ArgSpec spec = parse_signature(Sig.view(), true);
        static Binder binder(spec, T::py_name);
        using Traits = FreeTraits<decltype(Fn)>;
        static_assert(Traits::arity == spec.total(), "the body's parameters must match the text signature");
        PyObject* slots[kMaxParams + 1] = {};
        PyRef owned[kMaxParams];
        VM_CHECK(binder.bind_tuple_dict(args, kwargs, slots, owned));
        typename Traits::Args converted;
        VM_CHECK(convert_args(converted, slots, binder, std::make_index_sequence<Traits::arity>()));
        auto made = std::apply([&](auto&... a) -> PyResult<T> { return Fn(std::move(a)...); }, converted);
        if (!made) return std::move(made).error();
        VM_TRY(PyRef obj, into_python_of_type<T>(std::move(made).value(), cls));
        return obj.release();
    });
}

template <class T, auto Fn>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        VM_TRY(Box<T>* box, extract_box<T>(self));
        BorrowGuard<T, resolve_borrow<T, Borrow::Default>()> borrow(box);
        VM_CHECK(borrow.acquire());
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) { return Fn(box->value()); }));
        return result.release();
    });
}

template <class T, auto Fn>
PyObject* repr_entry(PyObject* self) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        VM_TRY(Box<T>* box, extract_box<T>(self));
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) { return Fn(box->value()); }));
        return result.release();
    });
}

// Fn(const T& self, PyObject* other, int op) -> PyResult<PyRef>; a foreign self or an unknown operator gives
// NotImplemented before the body runs.
template <class T, auto Fn>
PyObject* compare_entry(PyObject* self, PyObject* other, int op) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        Box<T>* box = instance_box<T>(self);
        if (!box || op < Py_LT || op > Py_GE) return PyRef::borrow(Py_NotImplemented).release();
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) { return Fn(box->value(), other, op); }));
        return result.release();
    });
}

template <class T, auto Fn>
Py_hash_t hash_entry(PyObject* self) noexcept {
    return call_guard<Py_hash_t>(-1, [&]() -> PyResult<Py_hash_t> {
        VM_TRY(Box<T>* box, extract_box<T>(self));
        auto h = static_cast<Py_hash_t>(static_cast<std::uint64_t>(Fn(box->value())));
        return (h == -1 || h == -2) ? Py_hash_t(-2) : h;
    });
}

template <class T>
void dealloc_entry(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    Box<T>* b = box_of<T>(self);
    if (b->ready) {
        try {
            b->value().~T();
        } catch (...) {
            detail::boundary_abort();
        }
        b->ready = false;
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

template <class T>
PyObject* unbuilt_new_entry(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%s is not available in this build", T::py_name);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// The class builder

template <class T>
class ClassBuilder {
public:
    template <Lit Sig, auto Fn>
    ClassBuilder& constructor() {
        doc_ = std::string(Sig.view()) + "\n--\n\n";
        slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&new_entry<T, Sig, Fn>)});
        has_constructor_ = true;
        return *this;
    }
    template <Lit Sig, auto Fn, Borrow B = Borrow::Default>
    ClassBuilder& method() {
        add_method(Sig.view(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<T, Sig, Fn, B>)),
                   METH_FASTCALL | METH_KEYWORDS);
        return *this;
    }
    template <Lit Name, auto Fn, Borrow B = Borrow::Default>
    ClassBuilder& method_noargs() {
        add_method(std::string(Name.view()) + "($self)", &noargs_entry<T, Fn, B>, METH_NOARGS);
        return *this;
    }
    template <Lit Sig, auto Fn>
    ClassBuilder& static_method() {
        add_method(Sig.view(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_entry<T, Sig, Fn>)),
                   METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
        return *this;
    }
    template <Lit Name, auto Fn>
    ClassBuilder& getter() {
        getters_.push_back({Name.c_str(), &getter_entry<T, Fn>, nullptr, nullptr, nullptr});
        return *this;
    }
    template <auto Fn>
    ClassBuilder& repr() {
        slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&repr_entry<T, Fn>)});
        return *this;
    }
    template <auto Fn>
    ClassBuilder& compare() {
        slots_.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&compare_entry<T, Fn>)});
        return *this;
    }
    template <auto Fn>
    ClassBuilder& hash() {
        slots_.push_back({Py_tp_hash, reinterpret_cast<void*>(&hash_entry<T, Fn>)});
        return *this;
    }
    // The documented constructor of a class whose behaviour is not built yet: calling it raises RuntimeError.
    template <Lit Sig>
    ClassBuilder& unbuilt_constructor() {
        doc_ = std::string(Sig.view()) + "\n--\n\n";
        slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&unbuilt_new_entry<T>)});
        has_constructor_ = true;
        return *this;
    }
    // A class attribute made once with the type (the members of an enumeration).
    ClassBuilder& attribute(const char* name, T value)
        requires std::is_copy_constructible_v<T>
    {
        attributes_.emplace_back(name, std::move(value));
        return *this;
    }

private:
    friend PyResult<PyTypeObject*> build_type_object<T>();

    void add_method(std::string signature, PyCFunction fn, int flags) {
        auto name_end = signature.find('(');
        names_.push_back(std::make_unique<std::string>(signature.substr(0, name_end)));
        docs_.push_back(std::make_unique<std::string>(signature + "\n--\n\n"));
        methods_.push_back({names_.back()->c_str(), fn, flags, docs_.back()->c_str()});
    }
    void add_method(std::string_view signature, PyCFunction fn, int flags) {
        add_method(std::string(signature), fn, flags);
    }

    std::string full_name_;
    std::string doc_;
    bool has_constructor_ = false;
    std::vector<PyType_Slot> slots_;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getters_;
    std::vector<std::unique_ptr<std::string>> names_, docs_;
    std::vector<std::pair<const char*, T>> attributes_;
};

template <class T>
PyResult<PyTypeObject*> build_type_object() {
    // The description lives as long as the process: the type refers to its method and getter tables.
    auto* b = new ClassBuilder<T>();
    describe<T>(*b);
    b->full_name_ = std::string("velmora._velmora_native.") + T::py_name;
    std::vector<PyType_Slot> slots = b->slots_;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<T>)});
    if (b->has_constructor_) slots.push_back({Py_tp_doc, const_cast<char*>(b->doc_.c_str())});
    if (!b->methods_.empty()) {
        b->methods_.push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, b->methods_.data()});
    }
    if (!b->getters_.empty()) {
        b->getters_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, b->getters_.data()});
    }
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!b->has_constructor_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{b->full_name_.c_str(), static_cast<int>(sizeof(Box<T>)), 0, flags, slots.data()};
    PyObject* made = PyType_FromSpec(&spec);
    if (!made) return PythonError::fetch();
    // Building a type can run Python code; if another thread finished first, keep its type.
    if (ClassCell<T>::type) {
        Py_DECREF(made);
        return ClassCell<T>::type;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(made);
    ClassCell<T>::type = type;  // from here on, making the class attributes finds the type at once
    ClassCell<T>::alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if constexpr (std::is_copy_constructible_v<T>) {
        for (auto& [name, value] : b->attributes_) {
            auto obj = into_python_of_type<T>(T(value), type);
            if (!obj || PyObject_SetAttrString(made, name, obj.value().get()) < 0) {
                if (!obj) std::move(obj).error().raise();
                PyErr_WriteUnraisable(nullptr);
                VELMORA_FAULT(std::string("An error occurred while initializing `") + T::py_name + ".__dict__`");
            }
        }
    }
    return type;
}

}  // namespace velmora::py

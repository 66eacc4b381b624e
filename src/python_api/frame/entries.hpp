// The entry templates: one C entry point per kind of callable (method, no-argument method, static method,
// constructor, getter, repr, comparison, hash, dealloc). Each binds the arguments, checks and borrows self,
// converts the arguments in parameter order, calls the body inside the call guard and converts the result.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python_api/frame/binding.hpp"
#include "python_api/frame/call_guard.hpp"
#include "python_api/frame/convert.hpp"
#include "python_api/frame/object_box.hpp"
#include "python_api/frame/signature.hpp"
#include "python_api/frame/to_python.hpp"

namespace velmora::py {

// The owner of module-level functions: binding errors name no class.
struct ModuleScope {
    static constexpr const char* py_name = nullptr;
};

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
inline constexpr bool is_plain_optional = false;
template <class X>
inline constexpr bool is_plain_optional<std::optional<X>> = true;

// Converts one slot; out of line, one copy per argument type. The parameter's name is looked up only for the
// error's prefix.
template <class A>
[[gnu::noinline]] bool convert_present_slot(PyObject* slot, A& out, std::optional<PythonError>& err,
                                            const Binder& binder, std::size_t i) {
    auto r = SlotConvert<A>::convert(slot);
    if (!r) {
        err.emplace(std::move(r).error().with_argument_prefix(binder.param_name(i)));
        return false;
    }
    out = std::move(r).value();
    return true;
}

// Inline, so that a left-out optional argument (the usual call passes none of them) costs a test and no call.
template <class A>
[[gnu::always_inline]] inline bool convert_slot(PyObject* slot, A& out, std::optional<PythonError>& err,
                                                const Binder& binder, std::size_t i) {
    if constexpr (is_plain_optional<A>) {
        // Left out or None: the optional stays empty, with no result to build and move.
        if (!slot || slot == Py_None) {
            out.reset();
            return true;
        }
    }
    return convert_present_slot(slot, out, err, binder, i);
}

// Converts the bound slots into the argument tuple in place, in parameter order; the first failure wins.
template <class Tuple, std::size_t... I>
Status convert_args(Tuple& out, PyObject** slots, const Binder& binder, std::index_sequence<I...>) {
    std::optional<PythonError> err;
    bool ok = (convert_slot(slots[I], std::get<I>(out), err, binder, I) && ...);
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
        PyObject* slots[spec.total() + 1] = {};  // only this callable's slots: zeroing them is a few stores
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

// A static method of T, or (with `ModuleScope` as T) a module-level function.
template <class T, Lit Sig, auto Fn>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        static constexpr ArgSpec spec = parse_signature(Sig.view(), false);
        static Binder binder(spec, T::py_name);
        using Traits = FreeTraits<decltype(Fn)>;
        static_assert(Traits::arity == spec.total(), "the body's parameters must match the text signature");
        PyObject* slots[spec.total() + 1] = {};  // only this callable's slots: zeroing them is a few stores
        VM_CHECK(binder.bind_fastcall(args, nargs, kwnames, slots));
        typename Traits::Args converted;
        VM_CHECK(convert_args(converted, slots, binder, std::make_index_sequence<Traits::arity>()));
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) {
            return std::apply([&](auto&... a) -> decltype(auto) { return Fn(std::move(a)...); }, converted);
        }));
        return result.release();
    });
}

// A module-level function without parameters: `R body()`.
template <auto Fn>
PyObject* noargs_function_entry(PyObject*, PyObject*) noexcept {
    return call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        VM_TRY(PyRef result, invoke_and_convert([&]() -> decltype(auto) { return Fn(); }));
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
        PyObject* slots[spec.total() + 1] = {};  // only this callable's slots: zeroing them is a few stores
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
    if constexpr (Pooled<T>) {
        if (type == ClassCell<T>::type && ClassCell<T>::pool.keep(self)) {
            Py_DECREF(type);
            return;
        }
    }
    freefunc free_fn = ClassCell<T>::free;
    if (!free_fn || type != ClassCell<T>::type) free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

}  // namespace velmora::py

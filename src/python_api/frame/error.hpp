// The error value every body, conversion and validator returns, the internal-fault path, and `lift`: the one
// place where a core's error (base/result.hpp) becomes the Python exception.
// Bodies never raise: they return a PythonError, and only the entry point turns it into a Python exception.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/fault.hpp"
#include "base/result.hpp"
#include "python_api/frame/python.hpp"

namespace velmora::py {

class PythonError {
public:
    // A lazy error: the exception object is made only when it is raised.
    PythonError(PyObject* type, std::string message);
    // A lazy error whose message is already a Python str (used where the text may not be valid UTF-8).
    static PythonError with_message_object(PyObject* type, PyRef message);
    // Takes the exception that CPython has set; a SystemError when none is set.
    static PythonError fetch();

    static PythonError value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
    static PythonError type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
    static PythonError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
    static PythonError key_error(std::string m) { return {PyExc_KeyError, std::move(m)}; }
    static PythonError overflow_error(std::string m) { return {PyExc_OverflowError, std::move(m)}; }

    PythonError(PythonError&&) noexcept = default;
    PythonError& operator=(PythonError&&) noexcept = default;
    ~PythonError() = default;  // inline: a moved-from error costs a null check, not a call

    // The exception class this error raises.
    PyObject* type() const noexcept;
    bool is_exactly(PyObject* type) const noexcept { return this->type() == type; }
    // True for an ordinary Exception, which a conversion that refuses any failure with its own error may
    // replace; false for KeyboardInterrupt, SystemExit, GeneratorExit and the internal fault.
    bool is_replaceable() const noexcept;

    // Sets the Python exception; the error is consumed.
    void raise() && noexcept;

    // A TypeError raised while converting one argument becomes "argument '<name>': <text>" with the
    // original's cause; errors of any other class, TypeError subclasses included, pass unchanged.
    PythonError with_argument_prefix(std::string_view name) &&;

private:
    // Errors are the slow path: keeping their parts behind one pointer keeps every result small and cheap
    // to move on the fast path.
    struct Impl {
        PyObject* type = nullptr;  // borrowed: a built-in exception class (lazy errors)
        std::string message;
        PyRef message_object;
        PyRef fetched_type, fetched_value, fetched_tb;
    };
    PythonError() : impl_(std::make_unique<Impl>()) {}
    std::unique_ptr<Impl> impl_;
};

// Result of a body: a value or a PythonError. A body with no value returns `Ok{}`, the cores' `Done`.
using Ok = base::Done;

template <class T>
using PyResult = base::Outcome<T, PythonError>;

using Status = PyResult<Ok>;

// The Python exception for a core's error: Value, Type, Overflow and Runtime raise the built-in class of
// that name with the message; Sql raises RuntimeError with the engine's text; Interrupted re-raises the
// exception the interruption check left pending; AlreadyHeld (the message is the lock's name) raises
// RuntimeError "Velmora lock "<name>" is already held".
PythonError lift_error(base::Error&& error);

// The value of a core's result, or its error lifted as above.
template <class T>
PyResult<T> lift(base::Result<T>&& result) {
    if (!result) return lift_error(std::move(result).error());
    return std::move(result).value();
}

}  // namespace velmora::py

#define VELMORA_CAT2(a, b) a##b
#define VELMORA_CAT(a, b) VELMORA_CAT2(a, b)
// VM_TRY(auto x, expr): evaluates expr (a PyResult); returns its error from the enclosing function, or binds x.
#define VM_TRY(decl, expr)                                                           \
    auto VELMORA_CAT(vm_try_, __LINE__) = (expr);                                    \
    if (!VELMORA_CAT(vm_try_, __LINE__)) return std::move(VELMORA_CAT(vm_try_, __LINE__)).error(); \
    decl = std::move(VELMORA_CAT(vm_try_, __LINE__)).value()
// VM_CHECK(expr): returns the error of a Status from the enclosing function.
#define VM_CHECK(expr)                                                               \
    do {                                                                             \
        auto vm_check_ = (expr);                                                     \
        if (!vm_check_) return std::move(vm_check_).error();                         \
    } while (0)
// A broken internal invariant: the same fault the cores report (base/fault.hpp), caught only by the call
// guard, which raises the module's InternalFault (derived from BaseException) with the message.
#define VELMORA_FAULT(message) ::velmora::base::internal_fault((message))

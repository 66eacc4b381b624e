// The one result type of every core: a value, or an error made of a kind and a message. Plain C++; the
// Python layer lifts the kind to the exception class in one place (`lift` in the frame).
#pragma once
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::base {

enum class ErrorKind {
    Value,        // a caller's value broke a rule (ValueError)
    Type,         // a caller's value has the wrong type (TypeError)
    Overflow,     // a number does not fit (OverflowError)
    Runtime,      // an operating-system or clock failure, a poisoned cell (RuntimeError)
    AlreadyHeld,  // a named lock is held in this process; the message is the lock's name
    Interrupted,  // a wait was cut short by the caller's interruption check, whose error is already pending
    OutOfMemory,  // memory ran out where the failure is reported as a value (SQLite's, MemoryError)
};

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;

    static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
    static Error type(std::string m) { return {ErrorKind::Type, std::move(m)}; }
    static Error overflow(std::string m) { return {ErrorKind::Overflow, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
    static Error out_of_memory(std::string m) { return {ErrorKind::OutOfMemory, std::move(m)}; }
};

// A value or an error. A tagged union rather than std::variant: results are made and dropped on every call,
// and this way their destruction is an inline test of the tag, not a call through the variant's visitor
// table. The cores use it with their Error (`Result`), the Python layer with its own error type.
template <class T, class E>
class [[nodiscard]] Outcome {
public:
    Outcome(const T& value) : ok_(true) { new (&value_) T(value); }
    Outcome(T&& value) : ok_(true) { new (&value_) T(std::move(value)); }
    Outcome(E error) : ok_(false) { new (&error_) E(std::move(error)); }
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_same_v<std::remove_cvref_t<U>, Outcome>)
    Outcome(U&& value) : ok_(true) {
        new (&value_) T(std::forward<U>(value));
    }
    Outcome(Outcome&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
        if (ok_) new (&value_) T(std::move(o.value_));
        else new (&error_) E(std::move(o.error_));
    }
    Outcome(const Outcome& o)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
        : ok_(o.ok_) {
        if (ok_) new (&value_) T(o.value_);
        else new (&error_) E(o.error_);
    }
    Outcome& operator=(Outcome&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &o) {
            this->~Outcome();
            new (this) Outcome(std::move(o));
        }
        return *this;
    }
    Outcome& operator=(const Outcome& o)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
    {
        if (this != &o) {
            Outcome copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    ~Outcome() {
        if (ok_) value_.~T();
        else error_.~E();
    }

    explicit operator bool() const noexcept { return ok_; }
    T& value() & noexcept { return value_; }
    const T& value() const& noexcept { return value_; }
    T&& value() && noexcept { return std::move(value_); }
    const E& error() const& noexcept { return error_; }
    E&& error() && noexcept { return std::move(error_); }

private:
    bool ok_;
    union {
        T value_;
        E error_;
    };
};

template <class T>
using Result = Outcome<T, Error>;

// The value of a result that carries none.
struct Done {};
using Status = Result<Done>;

}  // namespace velmora::base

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
    Sql,          // the SQL engine refused a statement; the message is the engine's text
    AlreadyHeld,  // a named lock is held in this process; the message is the lock's name
    Interrupted,  // a wait was cut short by the caller's interruption check, whose error is already pending
};

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;

    static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
    static Error type(std::string m) { return {ErrorKind::Type, std::move(m)}; }
    static Error overflow(std::string m) { return {ErrorKind::Overflow, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
    static Error sql(std::string m) { return {ErrorKind::Sql, std::move(m)}; }
};

// A tagged union rather than std::variant: results are made and dropped on every call, and this way their
// destruction is an inline test of the tag, not a call through the variant's visitor table.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& value) : ok_(true) { new (&value_) T(value); }
    Result(T&& value) : ok_(true) { new (&value_) T(std::move(value)); }
    Result(Error error) : ok_(false) { new (&error_) Error(std::move(error)); }
    Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
        if (ok_) new (&value_) T(std::move(o.value_));
        else new (&error_) Error(std::move(o.error_));
    }
    Result(const Result& o) : ok_(o.ok_) {
        if (ok_) new (&value_) T(o.value_);
        else new (&error_) Error(o.error_);
    }
    Result& operator=(Result o) noexcept(std::is_nothrow_move_constructible_v<T>) {
        this->~Result();
        new (this) Result(std::move(o));
        return *this;
    }
    ~Result() {
        if (ok_) value_.~T();
        else error_.~Error();
    }

    explicit operator bool() const noexcept { return ok_; }
    T& value() & noexcept { return value_; }
    const T& value() const& noexcept { return value_; }
    T&& value() && noexcept { return std::move(value_); }
    const Error& error() const& noexcept { return error_; }
    Error&& error() && noexcept { return std::move(error_); }

private:
    bool ok_;
    union {
        T value_;
        Error error_;
    };
};

// The value of a result that carries none.
struct Done {};
using Status = Result<Done>;

}  // namespace velmora::base

// The one result type of every core: a value, or an error made of a kind and a message. Plain C++; the
// Python layer lifts the kind to the exception class in one place (`lift` in the frame).
#pragma once
#include <string>
#include <utility>
#include <variant>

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

template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const noexcept { return v_.index() == 0; }
    T& value() & noexcept { return *std::get_if<0>(&v_); }
    const T& value() const& noexcept { return *std::get_if<0>(&v_); }
    T&& value() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    const Error& error() const& noexcept { return *std::get_if<1>(&v_); }
    Error&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, Error> v_;
};

// The value of a result that carries none.
struct Done {};
using Status = Result<Done>;

}  // namespace velmora::base

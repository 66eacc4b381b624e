// The error value of the clocks and the named lock: a kind and a message, or the value. Plain C++; the Python
// layer maps the kind to an exception class.
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace velmora::platform {

enum class ErrorKind {
    Value,        // a caller's value broke a rule
    Runtime,      // an operating-system or clock failure, a poisoned mutex
    AlreadyHeld,  // a named lock is held in this process; the caller words the message
    Interrupted,  // a wait was cut short by the caller's interruption check, whose error is already pending
};

struct Error {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;

    static Error value(std::string m) { return {ErrorKind::Value, std::move(m)}; }
    static Error runtime(std::string m) { return {ErrorKind::Runtime, std::move(m)}; }
};

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const noexcept { return v_.index() == 0; }
    T& value() & noexcept { return *std::get_if<0>(&v_); }
    const T& value() const& noexcept { return *std::get_if<0>(&v_); }
    T&& value() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    const Error& error() const& noexcept { return *std::get_if<1>(&v_); }
    Error&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, Error> v_;
};

struct Done {};
using Status = Outcome<Done>;

// The operating system's text for an errno value.
std::string os_error_text(int code);

}  // namespace velmora::platform

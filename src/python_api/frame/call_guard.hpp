// The call guard: every entry point runs its body inside it, so no C++ exception ever reaches the
// interpreter. A PythonError becomes the raised exception, an internal fault the BaseException-derived
// InternalFault, an out-of-memory condition MemoryError; anything else aborts the process (call_guard.cpp).
#pragma once
#include <new>
#include <string>
#include <utility>

#include "python_api/frame/error.hpp"

namespace velmora::py {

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
    } catch (const base::InternalFault& fault) {
        detail::raise_internal_fault(fault.message);
        return failure;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failure;
    } catch (...) {
        detail::boundary_abort();
    }
}

}  // namespace velmora::py

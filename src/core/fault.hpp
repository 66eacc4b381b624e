// Broken internal invariants of the engine. The engine reports one by writing it to standard error and
// throwing `InternalFault`; the Python layer turns it into its BaseException-derived fault at the boundary.
#pragma once
#include <source_location>
#include <string>

namespace velmora::core {

struct InternalFault {
    std::string message;
};

[[noreturn]] void internal_fault(std::string message, std::source_location where = std::source_location::current());

}  // namespace velmora::core

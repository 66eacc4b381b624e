// Broken internal invariants, of every core and of the binding layer alike. One is reported by writing it to
// standard error and throwing `InternalFault`; the call guard at the Python boundary turns it into the
// module's BaseException-derived fault, and a guarded cell it unwinds through is poisoned.
#pragma once
#include <source_location>
#include <string>

namespace velmora::base {

struct InternalFault {
    std::string message;
};

[[noreturn]] void internal_fault(std::string message, std::source_location where = std::source_location::current());

}  // namespace velmora::base

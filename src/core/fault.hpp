// Broken internal invariants, of the engine and of the binding layer alike. One is reported by writing it to
// standard error and throwing `InternalFault`; the call guard at the Python boundary turns it into the
// module's BaseException-derived fault.
#pragma once
#include <source_location>
#include <string>

namespace velmora::core {

struct InternalFault {
    std::string message;
};

[[noreturn]] void internal_fault(std::string message, std::source_location where = std::source_location::current());

// Marks a mutex-guarded structure poisoned when anything unwinds out of its critical section, since the state
// it leaves behind may be half changed; disarmed once the section has run to its end.
struct PoisonOnUnwind {
    bool& poisoned;
    bool armed = true;
    ~PoisonOnUnwind() {
        if (armed) poisoned = true;
    }
};

}  // namespace velmora::core

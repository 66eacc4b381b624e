// Reporting an internal fault.
#include "base/fault.hpp"

#include <cstdio>

namespace velmora::base {

void internal_fault(std::string message, std::source_location where) {
    // The report reaches standard error before the throw, so it stays visible even when a caller
    // catches and drops the InternalFault.
    std::fprintf(stderr, "velmora internal fault at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    throw InternalFault{std::move(message)};
}

}  // namespace velmora::base

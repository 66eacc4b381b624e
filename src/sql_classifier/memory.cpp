// The room check before the parser library runs, and the library's out-of-memory errors told apart.
#include "sql_classifier/memory.hpp"

#include <sys/mman.h>

#include <cstring>

namespace velmora::sql::memory {

bool has_room(std::size_t bytes) noexcept {
    // Without MAP_NORESERVE a mapping larger than the machine's memory could be refused under the default
    // overcommit heuristic although the library, allocating piecemeal, would get it; with it the mapping
    // still counts against the address space and data limits, and against the commit limit when overcommit
    // is strict (the flag is ignored there).
    void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

bool is_out_of_memory(const char* message) noexcept {
    if (message == nullptr) return true;
    return std::strcmp(message, "out of memory") == 0 || std::strncmp(message, "out of dynamic memory", 21) == 0;
}

}  // namespace velmora::sql::memory

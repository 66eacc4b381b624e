// The room check before the parser library runs, and the library's out-of-memory errors told apart.
#include "sql_classifier/memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace velmora::sql::memory {

namespace {

// Whether the kernel refuses mappings beyond its commit limit (overcommit mode 2). Read once: the mode is the
// machine's, set at boot in practice.
bool strict_overcommit() noexcept {
    static const bool strict = [] {
        const int fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;  // unknown: check every time
        char mode = 0;
        const bool read_one = read(fd, &mode, 1) == 1;
        close(fd);
        return !read_one || mode == '2';
    }();
    return strict;
}

bool unlimited(int resource) noexcept {
    rlimit limit{};
    return getrlimit(resource, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace

bool has_room(std::size_t bytes) noexcept {
    // With no address space or data limit and the kernel overcommitting, a mapping of this size is not refused:
    // the check would only cost the mapping's time.
    if (unlimited(RLIMIT_AS) && unlimited(RLIMIT_DATA) && !strict_overcommit()) return true;
    // Without MAP_NORESERVE a mapping larger than the machine's memory could be refused under the default
    // overcommit heuristic although the library, allocating piecemeal, would get it; with it the mapping
    // still counts against the address space and data limits, and against the commit limit when overcommit
    // is strict (the flag is ignored there).
    void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

void require_room(std::size_t text_bytes, bool on_own_thread) {
    if (!has_room(call_need(text_bytes, on_own_thread))) throw std::bad_alloc();
}

bool is_out_of_memory(const char* message) noexcept {
    if (message == nullptr) return true;
    return std::strcmp(message, "out of memory") == 0 || std::strncmp(message, "out of dynamic memory", 21) == 0;
}

}  // namespace velmora::sql::memory

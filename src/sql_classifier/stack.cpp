// The calling thread's stack bounds, and the short-lived thread that runs work needing more stack than is left.
#include "sql_classifier/stack.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace velmora::sql::stack {
namespace {

// Linux keeps this many pages free below a stack that grows down: a fault closer than that to the mapping
// below is not served. 256 pages unless the kernel was started with `stack_guard_gap=`.
constexpr std::uintptr_t kDefaultGuardGapPages = 256;

// The calling thread's stack. Read once per thread: for the main thread the memory map must be read, far too
// slow for every call. A thread's own stack has fixed bounds, [low, high). The main thread's stack grows down
// on demand from `high` (the top of its mapping) as far as the stack limit allows, which can change at any
// time, and never closer than the guard gap to the mapping below (`floor` keeps that gap out already).
struct Bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::uintptr_t floor = 0;
    bool grows = false;  // the main thread's stack
    bool known = false;
};

std::uintptr_t page_size() noexcept {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
}

// The guard gap in bytes: the kernel's default, or the boot setting when that is larger.
std::uintptr_t guard_gap(std::uintptr_t page) noexcept {
    std::uintptr_t pages = kDefaultGuardGapPages;
    const int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char line[4096];
        const ssize_t n = read(fd, line, sizeof line - 1);
        close(fd);
        if (n > 0) {
            line[n] = '\0';
            constexpr const char* kKey = "stack_guard_gap=";
            for (const char* at = std::strstr(line, kKey); at; at = std::strstr(at + 1, kKey)) {
                if (at != line && at[-1] != ' ') continue;
                std::uintptr_t value = 0;
                for (const char* p = at + std::strlen(kKey); *p >= '0' && *p <= '9'; ++p)
                    value = value * 10 + static_cast<std::uintptr_t>(*p - '0');
                if (value > pages) pages = value;
            }
        }
    }
    return pages * page;
}

// Finds, in the process's memory map, the mapping that holds `address`: whether it is the main thread's
// stack, where it ends, and where the mapping below it ends. Read without allocating, a chunk at a time.
struct MainStack {
    std::uintptr_t top = 0;
    std::uintptr_t below_end = 0;
    bool found = false;
};

MainStack find_main_stack(std::uintptr_t address) noexcept {
    MainStack out;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    // Each line: "from-to perms offset dev inode   name"; only the range and the name "[stack]" matter.
    std::uintptr_t from = 0, to = 0, previous_end = 0;
    int field = 0;        // 0: from, 1: to, 2..5: the fields before the name, 6: the name
    bool in_gap = false;  // between two fields
    char name[8];
    std::size_t name_len = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                if (from <= address && address < to) {
                    out.found = name_len == 7 && std::memcmp(name, "[stack]", 7) == 0;
                    out.top = to;
                    out.below_end = previous_end;
                    close(fd);
                    return out;
                }
                previous_end = to;
                from = to = 0;
                field = 0;
                in_gap = false;
                name_len = 0;
                continue;
            }
            if (field <= 1) {
                const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (digit >= 0) {
                    std::uintptr_t& value = field == 0 ? from : to;
                    value = value * 16 + static_cast<std::uintptr_t>(digit);
                } else {
                    ++field;
                    in_gap = c == ' ';
                }
                continue;
            }
            if (c == ' ') {
                if (!in_gap && field < 6) ++field;
                in_gap = true;
                continue;
            }
            in_gap = false;
            if (field == 6 && name_len < sizeof name) name[name_len++] = c;
        }
    }
    close(fd);
    return out;
}

Bounds read_bounds() noexcept {
    Bounds bounds;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Only the process's first thread can run on the stack that grows down; after a fork from another thread
    // the child's only thread keeps that thread's fixed stack, which the map then shows.
    if (gettid() == getpid()) {
        const MainStack main = find_main_stack(here);
        if (main.found) {
            const std::uintptr_t page = page_size();
            bounds.grows = true;
            bounds.high = main.top;
            bounds.floor = main.below_end + guard_gap(page);
            return bounds;
        }
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* addr = nullptr;
    std::size_t size = 0;
    // The lowest usable address and the size above it; the guard area lies below.
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(addr);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

const Bounds& thread_bounds() noexcept {
    thread_local Bounds bounds;
    if (!bounds.known) {
        bounds = read_bounds();
        bounds.known = true;
    }
    return bounds;
}

// The lowest address the main thread's stack may reach now: the whole mapping may not exceed the stack limit,
// read on every call since the process may lower it at any time.
std::uintptr_t main_stack_low(const Bounds& bounds) noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return bounds.high;  // unknown: nothing is usable
    std::uintptr_t low = bounds.floor;
    if (limit.rlim_cur != RLIM_INFINITY) {
        const std::uintptr_t page = page_size();
        const std::uintptr_t size = static_cast<std::uintptr_t>(limit.rlim_cur) & ~(page - 1);
        const std::uintptr_t by_limit = size < bounds.high ? bounds.high - size : 0;
        if (by_limit > low) low = by_limit;
    }
    return low;
}

struct Task {
    void (*work)(void*) noexcept;
    void* context;
};

extern "C" void* run_task(void* arg) {
    const Task* task = static_cast<const Task*>(arg);
    task->work(task->context);
    return nullptr;
}

}  // namespace

std::size_t remaining() noexcept {
    const Bounds& bounds = thread_bounds();
    const std::uintptr_t low = bounds.grows ? main_stack_low(bounds) : bounds.low;
    // The frame's own address, not a local's: under the address sanitizer a local may live on its fake
    // stack on the heap.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here <= low || here > bounds.high) return 0;
    return here - low;
}

int run_with_stack(std::size_t need, void (*work)(void*) noexcept, void* context) noexcept {
    if (remaining() >= need) {
        work(context);
        return 0;
    }
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = pthread_attr_setstacksize(&attr, kThreadStack < need ? need : kThreadStack);
    Task task{work, context};
    pthread_t thread;
    if (rc == 0) {
        // The new thread starts with every signal blocked: a signal meant for the process is then handled
        // on one of the caller's threads, as it would be without this thread.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        rc = pthread_create(&thread, &attr, run_task, &task);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    // The work is bounded in time by the checks before parsing, so this wait is too.
    pthread_join(thread, nullptr);
    return 0;
}

}  // namespace velmora::sql::stack

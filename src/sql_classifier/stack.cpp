// The calling thread's stack bounds, and the short-lived thread that runs work needing more stack than is left.
#include "sql_classifier/stack.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdint>

namespace velmora::sql::stack {
namespace {

// The calling thread's usable stack, [low, high). Read once per thread: for the main thread the C library
// reads the process's memory map, far too slow for every call.
struct Bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool known = false;
};

Bounds read_bounds() noexcept {
    Bounds bounds;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* addr = nullptr;
    std::size_t size = 0;
    // The lowest usable address and the size above it; the guard area lies below. For the main thread the
    // size is what the stack may grow to under the current `ulimit -s`, not what it has grown to so far.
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
    // The frame's own address, not a local's: under the address sanitizer a local may live on its fake
    // stack on the heap.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here <= bounds.low || here > bounds.high) return 0;
    return here - bounds.low;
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

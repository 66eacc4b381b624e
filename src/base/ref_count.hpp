// The reference count of a record shared by counted pointer (shared texts, payload blocks, taint lists,
// envelope records). It changes atomically once the process has a second thread, and with plain arithmetic
// before that, as the standard library's shared pointers do: the emit path changes several counts per call,
// and a process that never starts a thread need not pay for atomic instructions there.
#pragma once
#include <atomic>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace velmora::base {

// True while the process has a single thread. The C library clears its flag before a second thread starts and
// never sets it again, so what one thread did while it was true is seen by every later thread.
[[gnu::always_inline]] inline bool process_single_threaded() noexcept {
#if __has_include(<sys/single_threaded.h>)
    return ::__libc_single_threaded;
#else
    return false;
#endif
}

class RefCount {
public:
    constexpr RefCount() noexcept = default;
    constexpr explicit RefCount(int count) noexcept : count_(count) {}
    // A count belongs to the one record it counts the holders of.
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // Sets the count of a record that no other thread can see yet.
    void reset(int count) noexcept { count_ = count; }
    // One more holder.
    [[gnu::always_inline]] void hold() noexcept {
        if (single_threaded()) ++count_;
        else std::atomic_ref<int>(count_).fetch_add(1, std::memory_order_acq_rel);
    }
    // One holder fewer; true when that was the last one, which then frees the record.
    [[nodiscard, gnu::always_inline]] bool release() noexcept {
        if (single_threaded()) return --count_ == 0;
        return std::atomic_ref<int>(count_).fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    // The count as last written by any thread (exact only while no other thread can change it).
    int count() const noexcept {
        return std::atomic_ref<int>(const_cast<int&>(count_)).load(std::memory_order_relaxed);
    }

private:
    // The plain changes made while the process had one thread are seen by the threads started later.
    [[gnu::always_inline]] static bool single_threaded() noexcept { return process_single_threaded(); }

    alignas(std::atomic_ref<int>::required_alignment) int count_ = 0;
};
static_assert(sizeof(RefCount) == sizeof(int));  // records lay their counts out as one int

}  // namespace velmora::base

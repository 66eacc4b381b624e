// The borrow flag of a stateful object: 0 free, n > 0 shared by n calls, -1 exclusively borrowed.
// A conflict never waits. Kept free of Python headers so that it can be tested on its own.
#pragma once
#include <atomic>
#include <cstdint>

namespace velmora::py {

class BorrowFlag {
public:
    bool acquire_shared() noexcept {
        std::int64_t cur = v_.load(std::memory_order_relaxed);
        do {
            if (cur == -1) return false;
        } while (!v_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    bool acquire_exclusive() noexcept {
        std::int64_t expected = 0;
        return v_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_shared() noexcept { v_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() noexcept { v_.store(0, std::memory_order_release); }

private:
    std::atomic<std::int64_t> v_{0};
};

}  // namespace velmora::py

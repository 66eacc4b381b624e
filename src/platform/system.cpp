// Clock, process and thread facts from POSIX calls; the operating system's error texts.
#include "platform/system.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <system_error>


namespace velmora::platform {

std::string os_error_text(int code) { return std::system_category().message(code); }

WallTime wall_clock_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // cannot fail for this clock id and a valid pointer
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::uint64_t unix_ms(WallTime now) noexcept {
    if (now.seconds < 0) return 0;
    return static_cast<std::uint64_t>(now.seconds) * 1000 + now.nanoseconds / 1'000'000;
}

std::uint64_t unix_ns_saturating(WallTime now) noexcept {
    constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (now.seconds < 0) return 0;
    auto seconds = static_cast<std::uint64_t>(now.seconds);
    if (seconds > (kMax - now.nanoseconds) / kNanosPerSecond) return kMax;
    return seconds * kNanosPerSecond + now.nanoseconds;
}

std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t process_id() noexcept { return static_cast<std::int64_t>(getpid()); }

bool is_initial_thread() noexcept { return gettid() == getpid(); }

std::uint64_t thread_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t mine = 0;
    if (mine == 0) mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);  // on Linux the descriptor is gone even when close reports EINTR
    fd_ = fd;
}

}  // namespace velmora::platform

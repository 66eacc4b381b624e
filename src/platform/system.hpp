// Process, thread and clock facts from the operating system, and the owned descriptor used by files and sockets.
#pragma once
#include <cstdint>
#include <string>

namespace velmora::platform {

// The operating system's text for an errno value.
std::string os_error_text(int code);

// The precise real-time clock as a signed duration since the Unix epoch, nanoseconds in [0, 1e9).
struct WallTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};
WallTime wall_clock_now() noexcept;

// A reading as milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_ms(WallTime now) noexcept;
// A reading as nanoseconds since the Unix epoch: 0 before it, 2**64-1 past the end of the range, so that a
// reading never fails.
std::uint64_t unix_ns_saturating(WallTime now) noexcept;

// A steady clock for deadlines, in nanoseconds from an arbitrary origin.
std::uint64_t monotonic_ns() noexcept;

std::int64_t process_id() noexcept;

// Whether the calling thread is the process's initial thread (in a forked child, the thread that forked).
bool is_initial_thread() noexcept;

// The calling thread's process-wide number: 1 for the first thread that asks, then 2, 3, ...; a thread keeps its
// number and numbers are never reused.
std::uint64_t thread_number() noexcept;

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

}  // namespace velmora::platform

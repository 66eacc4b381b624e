// The named lock: exclusion among the takers of one name within this process (a process-wide registry of
// lock states) and across processes (an exclusive lock on a lock file in the temporary directory).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/system.hpp"
#include "time/clocks.hpp"

namespace velmora::lock {

using base::Error;
using base::Result;

// Where a named lock reads the times of its leases.
class LockTimeSource {
public:
    virtual ~LockTimeSource() = default;
    virtual Result<std::int64_t> now_ns() const = 0;
};

class SystemLockTimeSource final : public LockTimeSource {
public:
    Result<std::int64_t> now_ns() const override { return time::signed_unix_time_ns_from(platform::wall_clock_now()); }
};

// How a blocking take spends its waits. suspend() runs before a wait and resume() after it (the Python layer
// gives up the interpreter lock in between, so that a holder in another thread can run and release);
// interrupted() runs while suspended, between slices of the in-process wait and after a file-lock wait cut short
// by a signal, and true abandons the take, leaving the caller's own error pending.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void suspend() noexcept {}
    virtual void resume() noexcept {}
    virtual bool interrupted() noexcept { return false; }
};

// Counts the forks this process descends from that happened while the registry of names existed. A state made
// under an older count was inherited from the parent: its hold is the parent's, and its mutex may have been
// locked by a parent thread that does not exist here, so the child neither reads nor releases it.
std::uint64_t fork_generation() noexcept;

// The in-process side of one name. `held` is set from the moment a take passes the in-process step until its
// lease is released or the take fails. The holder's thread number is kept so that a blocking take by the
// holding thread itself, which could never end, is refused instead. A name's state lives as long as a lock
// object, a lease or a take refers to it; the registry then forgets the name.
class LockState {
public:
    enum class Hold { Taken, Busy, BusyBySelf, Poisoned };

    LockState() noexcept : generation_(fork_generation()) {}
    // Whether the state was made in this process (not inherited across a fork).
    bool current() const noexcept { return generation_ == fork_generation(); }

    Hold try_hold(std::uint64_t thread);
    // Waits at most `slice` for the name to become free, then takes it. The mutex is never held on return.
    Hold wait_hold(std::uint64_t thread, std::chrono::milliseconds slice);
    // Clears the hold and wakes one waiter; does nothing once the state is poisoned.
    void release() noexcept;

private:
    Hold take_if_free(std::uint64_t thread);  // the mutex is held

    const std::uint64_t generation_;
    std::mutex mutex_;
    std::condition_variable freed_;
    bool poisoned_ = false;
    bool held_ = false;
    std::uint64_t holder_ = 0;
};

// A taken lock: the open lock file holding the file lock, and the in-process hold. Destroying an unreleased
// lease releases it. The taking process is recorded: a forked child holds a copy of the descriptor, and an
// unlock through that copy would free the parent's lock, so in any other process a release only closes the copy.
class Lease {
public:
    Lease(platform::UniqueFd file, std::string lock_name, std::string owner, std::shared_ptr<LockState> state,
          std::int64_t acquired_time_ns);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // True when this call released the lock, false when it was already released. When the file unlock fails
    // the file is closed anyway and the hold stays until a repeated call, which then succeeds.
    Result<bool> release_hold();

    const std::string& lock_name() const noexcept { return lock_name_; }
    const std::string& owner() const noexcept { return owner_; }
    std::int64_t acquired_time_ns() const noexcept { return acquired_time_ns_; }
    bool released() const noexcept { return released_; }

private:
    platform::UniqueFd file_;
    std::string lock_name_;
    std::string owner_;
    std::shared_ptr<LockState> state_;
    std::int64_t acquired_time_ns_ = 0;
    bool released_ = false;
    std::int64_t taker_pid_ = 0;
};

class NamedLock {
public:
    // Trims the name of Unicode white space and finds or makes its shared state. Touches no file.
    static Result<NamedLock> from_name(std::string_view name);

    const std::string& name() const noexcept { return name_; }
    const std::string& path() const noexcept { return path_; }

    // owner: empty for the calling thread's identity, otherwise trimmed and required to be non-blank.
    // A take refused because the name is held in this process fails with ErrorKind::AlreadyHeld.
    Result<Lease> take(std::optional<std::string_view> owner, bool blocking, Waiter& waiter) const;

    // "<lower-case hex of the name's UTF-8 bytes>.lock"
    static std::string file_name(std::string_view name);
    // "ThreadId(<n>)"
    static std::string thread_identity(std::uint64_t thread);

private:
    // The name's state in this process: the one found at construction, or after a fork the child's own.
    Result<std::shared_ptr<LockState>> current_state() const;
    base::Status hold_in_process(LockState& state, std::uint64_t thread, bool blocking, Waiter& waiter) const;

    std::string name_;
    std::string temp_;  // the temporary directory when the lock object was made
    std::string file_;  // the lock file's name in <temp>/velmora/locks
    std::string path_;
    std::shared_ptr<LockState> state_;
    std::shared_ptr<const LockTimeSource> time_source_;
};

}  // namespace velmora::lock

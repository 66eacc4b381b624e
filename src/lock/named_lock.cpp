#include "lock/named_lock.hpp"

#include <cerrno>
#include <map>

#include "base/guarded_cell.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace velmora::lock {
namespace {

using base::PoisonOnUnwind;
using platform::Done;
using platform::ErrorKind;
using platform::Status;

// How long a blocking take waits for the in-process hold before it checks for an interruption.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Gives the waiter's resources up for one wait and takes them back on every path, unwinding included.
struct Suspended {
    Waiter& waiter;
    explicit Suspended(Waiter& w) noexcept : waiter(w) { waiter.suspend(); }
    ~Suspended() { waiter.resume(); }
    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;
};

// The process-wide map from trimmed name to state. Made on first use and never destroyed: a thread may still
// be waiting on a state while the process exits.
struct Registry {
    std::mutex mutex;
    bool poisoned = false;
    std::map<std::string, std::shared_ptr<LockState>> states;  // ordered by the names' bytes
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

Error os_failure(const char* prefix, int code) { return Error::runtime(prefix + platform::os_error_text(code)); }

Error already_held(const std::string& name) { return Error{ErrorKind::AlreadyHeld, name}; }

// Undoes a take that fails after the in-process step: unlocks the file if it was locked, closes it, and
// releases the hold, so that nothing stays behind.
class TakeRollback {
public:
    explicit TakeRollback(LockState& state) noexcept : state_(state) {}
    ~TakeRollback() {
        if (!armed_) return;
        if (file_ && locked_) (void)platform::unlock_whole_file(file_.get());
        file_.reset();
        state_.release();
    }
    platform::UniqueFd& file() noexcept { return file_; }
    void locked() noexcept { locked_ = true; }
    platform::UniqueFd commit() noexcept {
        armed_ = false;
        return std::move(file_);
    }

private:
    LockState& state_;
    platform::UniqueFd file_;
    bool locked_ = false;
    bool armed_ = true;
};

}  // namespace

// --- LockState ---------------------------------------------------------------------------------------------

LockState::Hold LockState::take_if_free(std::uint64_t thread) {
    if (poisoned_) return Hold::Poisoned;
    if (held_) return holder_ == thread ? Hold::BusyBySelf : Hold::Busy;
    held_ = true;
    holder_ = thread;
    return Hold::Taken;
}

LockState::Hold LockState::try_hold(std::uint64_t thread) {
    std::lock_guard<std::mutex> guard(mutex_);
    return take_if_free(thread);
}

LockState::Hold LockState::wait_hold(std::uint64_t thread, std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> guard(mutex_);
    PoisonOnUnwind poison{poisoned_};
    freed_.wait_for(guard, slice, [&] { return poisoned_ || !held_ || holder_ == thread; });
    poison.armed = false;
    return take_if_free(thread);
}

void LockState::release() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    if (poisoned_) return;
    held_ = false;
    holder_ = 0;
    freed_.notify_one();
}

// --- Lease ---------------------------------------------------------------------------------------------------

Lease::Lease(platform::UniqueFd file, std::string lock_name, std::string owner, std::shared_ptr<LockState> state,
             std::int64_t acquired_time_ns)
    : file_(std::move(file)),
      lock_name_(std::move(lock_name)),
      owner_(std::move(owner)),
      state_(std::move(state)),
      acquired_time_ns_(acquired_time_ns),
      taker_pid_(platform::process_id()) {}

Lease::Lease(Lease&& other) noexcept
    : file_(std::move(other.file_)),
      lock_name_(std::move(other.lock_name_)),
      owner_(std::move(other.owner_)),
      state_(std::move(other.state_)),
      acquired_time_ns_(other.acquired_time_ns_),
      released_(other.released_),
      taker_pid_(other.taker_pid_) {
    other.released_ = true;  // the moved-from lease owns nothing to release
}

Lease::~Lease() {
    if (released_ || !state_) return;
    // A failed unlock still closed the file; the repeat finds no file and clears the in-process hold, so the
    // name is not held for ever in this process.
    if (!release_hold()) (void)release_hold();
}

Outcome<bool> Lease::release_hold() {
    if (released_) return false;
    platform::UniqueFd file = std::move(file_);
    if (file && platform::process_id() == taker_pid_) {
        if (int err = platform::unlock_whole_file(file.get()); err != 0) {
            file.reset();
            return os_failure("failed to unlock Velmora lock file: ", err);
        }
    }
    file.reset();  // in a forked child this only closes the child's copy; the parent's lock stays
    if (state_) state_->release();
    released_ = true;
    return true;
}

// --- NamedLock -----------------------------------------------------------------------------------------------

std::string NamedLock::file_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size() * 2 + 5);
    for (unsigned char b : name) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    out += ".lock";
    return out;
}

std::string NamedLock::thread_identity(std::uint64_t thread) { return "ThreadId(" + std::to_string(thread) + ")"; }

Outcome<NamedLock> NamedLock::from_name(std::string_view name) {
    std::string_view trimmed = base::trim_unicode_white_space(name);
    if (trimmed.empty()) return Error::value("lock name must be a non-empty string");
    NamedLock lock;
    lock.name_ = std::string(trimmed);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        if (r.poisoned) return base::poisoned_error("Velmora lock registry");
        PoisonOnUnwind poison{r.poisoned};
        auto& slot = r.states[lock.name_];
        if (!slot) slot = std::make_shared<LockState>();
        lock.state_ = slot;
        poison.armed = false;
    }
    std::string temp = platform::temp_directory();
    if (temp.back() != '/') temp += '/';
    lock.directory_ = temp + "velmora/locks";
    lock.path_ = lock.directory_ + '/' + file_name(lock.name_);
    lock.time_source_ = std::make_shared<time::SystemLockTimeSource>();
    return lock;
}

Status NamedLock::hold_in_process(std::uint64_t thread, bool blocking, Waiter& waiter) const {
    LockState::Hold hold = state_->try_hold(thread);
    if (blocking && hold == LockState::Hold::Busy) {
        Suspended suspended(waiter);
        do {
            hold = state_->wait_hold(thread, kWaitSlice);
            if (hold == LockState::Hold::Busy && waiter.interrupted()) return Error{ErrorKind::Interrupted, {}};
        } while (hold == LockState::Hold::Busy);
    }
    switch (hold) {
        case LockState::Hold::Taken: return Done{};
        case LockState::Hold::Poisoned: return base::poisoned_error("Velmora lock");
        default: return already_held(name_);
    }
}

Outcome<Lease> NamedLock::take(std::optional<std::string_view> owner_text, bool blocking, Waiter& waiter) const {
    const std::uint64_t thread = platform::thread_number();
    std::string owner;
    if (owner_text) {
        std::string_view trimmed = base::trim_unicode_white_space(*owner_text);
        if (trimmed.empty()) return Error::value("lock owner must be a non-empty string");
        owner = std::string(trimmed);
    } else {
        owner = "thread:" + thread_identity(thread);
    }

    if (auto held = hold_in_process(thread, blocking, waiter); !held) return std::move(held).error();
    TakeRollback rollback(*state_);

    if (int err = platform::create_directories(directory_); err != 0)
        return os_failure("failed to create Velmora lock directory: ", err);
    auto opened = platform::open_regular_file(path_);
    if (!opened) return Error::runtime("failed to open Velmora lock file: " + std::move(opened).error().message);
    rollback.file() = std::move(opened).value();
    const int fd = rollback.file().get();

    // Try at once first; only a contended blocking take gives up anything while it waits.
    int err;
    do {
        err = platform::lock_whole_file(fd, false);
    } while (err == EINTR);
    if (blocking && err == EWOULDBLOCK) {
        Suspended suspended(waiter);
        do {
            err = platform::lock_whole_file(fd, true);
            if (err == EINTR && waiter.interrupted()) return Error{ErrorKind::Interrupted, {}};
        } while (err == EINTR);
    }
    if (err != 0) return os_failure("failed to acquire Velmora lock file: ", err);
    rollback.locked();

    // The file is cut only now that we hold its lock: the previous holder's metadata stays until then.
    if (int e = platform::truncate_file(fd); e != 0) return os_failure("failed to clear Velmora lock file: ", e);
    if (int e = platform::seek_to_start(fd); e != 0) return os_failure("failed to seek Velmora lock file: ", e);
    auto first = time_source_->now_ns();
    if (!first) return std::move(first).error();
    // Written as given: a name or owner holding a line feed shifts the lines.
    std::string metadata = "name=" + name_ + "\nowner=" + owner + "\npid=" + std::to_string(platform::process_id()) +
                           "\nthread=" + thread_identity(thread) +
                           "\nacquired_time_ns=" + std::to_string(first.value()) + "\n";
    if (int e = platform::write_all(fd, metadata); e != 0)
        return os_failure("failed to write Velmora lock metadata: ", e);
    if (int e = platform::sync_file(fd); e != 0) return os_failure("failed to sync Velmora lock file: ", e);
    auto second = time_source_->now_ns();
    if (!second) return std::move(second).error();

    return Lease(rollback.commit(), name_, std::move(owner), state_, second.value());
}

}  // namespace velmora::lock

// The named lock: the in-process registry and hold, the lock file and its metadata, leases.
#include "lock/named_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <new>

#include "base/fault.hpp"
#include "base/guarded_cell.hpp"
#include "base/text.hpp"
#include "lock/lock_directory.hpp"
#include "platform/files.hpp"

namespace velmora::lock {
namespace {

using base::PoisonOnUnwind;
using base::Done;
using base::ErrorKind;
using base::Status;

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
// be waiting on a state while the process exits. A name stays in it only while something refers to its state.
struct Registry {
    std::mutex mutex;
    bool poisoned = false;
    std::map<std::string, std::weak_ptr<LockState>, std::less<>> states;  // ordered by the names' bytes
};

std::atomic<std::uint64_t> g_fork_generation{0};
std::atomic<Registry*> g_registry{nullptr};

// A forked child starts with a registry of its own: the parent's holds are not the child's, and a parent thread
// may have held the old registry's mutex at the fork. The old registry and its states are left untouched.
void fresh_registry_in_child() noexcept {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    g_registry.store(new (std::nothrow) Registry(), std::memory_order_release);
}

Registry& registry() {
    static const bool installed = [] {
        g_registry.store(new Registry(), std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, &fresh_registry_in_child);
        return true;
    }();
    (void)installed;
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r) base::internal_fault("Velmora lock registry could not be made after a fork");
    return *r;
}

// Frees a state once nothing refers to it, and drops its name from the registry unless the name has a newer
// state by now. A state inherited across a fork is left alone (see fork_generation).
struct ForgetState {
    Registry* home;
    std::string name;
    void operator()(LockState* state) const noexcept {
        if (!state->current()) return;
        {
            std::lock_guard<std::mutex> guard(home->mutex);
            if (!home->poisoned) {
                auto it = home->states.find(name);
                if (it != home->states.end() && it->second.expired()) home->states.erase(it);
            }
        }
        delete state;
    }
};

// The name's state, made when it has none. The registry's mutex is taken here and in ForgetState only.
Result<std::shared_ptr<LockState>> state_of(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.poisoned) return base::poisoned_error("Velmora lock registry");
    PoisonOnUnwind poison{r.poisoned};
    std::weak_ptr<LockState>& slot = r.states[name];
    std::shared_ptr<LockState> state = slot.lock();
    if (!state) {
        state = std::shared_ptr<LockState>(new LockState(), ForgetState{&r, name});
        slot = state;
    }
    poison.armed = false;
    return state;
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

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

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

Result<bool> Lease::release_hold() {
    if (released_) return false;
    platform::UniqueFd file = std::move(file_);
    if (file && platform::process_id() == taker_pid_) {
        if (int err = platform::unlock_whole_file(file.get()); err != 0) {
            file.reset();
            return os_failure("failed to unlock Velmora lock file: ", err);
        }
    }
    file.reset();  // in a forked child this only closes the child's copy; the parent's lock stays
    if (state_ && state_->current()) state_->release();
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

Result<NamedLock> NamedLock::from_name(std::string_view name) {
    std::string_view trimmed = base::trim_unicode_white_space(name);
    if (trimmed.empty()) return Error::value("lock name must be a non-empty string");
    NamedLock lock;
    lock.name_ = std::string(trimmed);
    auto state = state_of(lock.name_);
    if (!state) return std::move(state).error();
    lock.state_ = std::move(state).value();
    lock.temp_ = platform::temp_directory();
    lock.file_ = file_name(lock.name_);
    lock.path_ = platform::path_under(lock.temp_, "velmora/locks/" + lock.file_);
    lock.time_source_ = std::make_shared<SystemLockTimeSource>();
    return lock;
}

Result<std::shared_ptr<LockState>> NamedLock::current_state() const {
    if (state_->current()) return state_;
    return state_of(name_);
}

Status NamedLock::hold_in_process(LockState& state, std::uint64_t thread, bool blocking, Waiter& waiter) const {
    LockState::Hold hold = state.try_hold(thread);
    if (blocking && hold == LockState::Hold::Busy) {
        Suspended suspended(waiter);
        do {
            // Looked for before every slice, the first included: a signal that came just before would not
            // shorten the wait.
            if (waiter.interrupted()) return Error{ErrorKind::Interrupted, {}};
            hold = state.wait_hold(thread, kWaitSlice);
        } while (hold == LockState::Hold::Busy);
    }
    switch (hold) {
        case LockState::Hold::Taken: return Done{};
        case LockState::Hold::Poisoned: return base::poisoned_error("Velmora lock");
        default: return already_held(name_);
    }
}

Result<Lease> NamedLock::take(std::optional<std::string_view> owner_text, bool blocking, Waiter& waiter) const {
    const std::uint64_t thread = platform::thread_number();
    std::string owner;
    if (owner_text) {
        std::string_view trimmed = base::trim_unicode_white_space(*owner_text);
        if (trimmed.empty()) return Error::value("lock owner must be a non-empty string");
        owner = std::string(trimmed);
    } else {
        owner = "thread:" + thread_identity(thread);
    }

    auto found = current_state();
    if (!found) return std::move(found).error();
    const std::shared_ptr<LockState> state = std::move(found).value();
    if (auto held = hold_in_process(*state, thread, blocking, waiter); !held) return std::move(held).error();
    TakeRollback rollback(*state);

    {
        // The directory is closed as soon as the file is open, so that closing it is not among the calls made
        // between the lock's hand-over and this take's return.
        auto directory = open_private_directory(temp_, "velmora", "locks");
        if (!directory)
            return Error::runtime("failed to create Velmora lock directory: " + std::move(directory).error().message);
        auto opened = open_lock_file(directory.value().get(), file_);
        if (!opened) return Error::runtime("failed to open Velmora lock file: " + std::move(opened).error().message);
        rollback.file() = std::move(opened).value();
    }
    const int fd = rollback.file().get();

    // Try at once first; only a contended blocking take gives up anything while it waits.
    int err;
    do {
        err = platform::lock_whole_file(fd, false);
    } while (err == EINTR);
    if (blocking && err == EWOULDBLOCK) {
        Suspended suspended(waiter);
        do {
            // A signal that came before the wait blocks does not cut it short: look for one as late as possible.
            if (waiter.interrupted()) return Error{ErrorKind::Interrupted, {}};
            err = platform::lock_whole_file(fd, true);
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

    return Lease(rollback.commit(), name_, std::move(owner), state, second.value());
}

}  // namespace velmora::lock

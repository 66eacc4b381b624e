// State shared between threads behind one mutex, with one poisoning rule: anything that unwinds out of a
// critical section (an internal fault, an allocation failure) may leave the state half changed, so it
// poisons the state for good, and every later call is refused with RuntimeError "<name> mutex poisoned".
// The exception is a call that runs out of memory before it has changed anything: a read, which changes
// nothing, or a change made whole (base/whole_change.hpp).
#pragma once
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/ref_count.hpp"
#include "base/result.hpp"

namespace velmora::base {

// The refusal of a poisoned state named `name` ("graph", "pubsub", "Velmora lock").
inline Error poisoned_error(std::string_view name) { return Error::runtime(std::string(name) + " mutex poisoned"); }

// Marks a state poisoned when anything unwinds out of its critical section; disarmed once the section has
// run to its end. For states that keep their own mutex (those waited on with a condition variable).
struct PoisonOnUnwind {
    bool& poisoned;
    bool armed = true;
    ~PoisonOnUnwind() {
        if (armed) poisoned = true;
    }
};

namespace detail {
template <class R>
struct CellResult {
    using type = Result<R>;
};
template <class X>
struct CellResult<Result<X>> {
    using type = Result<X>;
};
template <>
struct CellResult<void> {
    using type = Status;
};
}  // namespace detail

// A value type whose calls never start a thread (`template <> inline constexpr bool kStartsNoThreads<X> = true;`
// beside it): its cell takes no mutex while the process has a single thread. No other thread can then exist
// during the call, and none can start before it ends, since only the calling thread could start one and the
// call does not; a thread started later sees the call's changes (the C library's flag, see ref_count.hpp).
template <class T>
inline constexpr bool kStartsNoThreads = false;

template <class T>
class GuardedCell {
public:
    // `name` is a static text: it names the state in the poisoning message.
    template <class... A>
    explicit GuardedCell(const char* name, A&&... args) : name_(name), value_(std::forward<A>(args)...) {}
    GuardedCell(const GuardedCell&) = delete;
    GuardedCell& operator=(const GuardedCell&) = delete;

    // Runs fn(value) with the mutex held and hands back what it returns (Done for nothing; a Result as it
    // is). A poisoned cell refuses without running fn. Whatever unwinds out of fn poisons the cell and
    // passes on.
    template <class F>
    auto with(F&& fn) -> typename detail::CellResult<std::invoke_result_t<F&, T&>>::type {
        const Lock lock(*this);
        if (poisoned_) return poisoned_error(name_);
        PoisonOnUnwind poison{poisoned_};
        return run(fn, value_, poison);
    }

    // Runs fn(value) as a read: fn sees the value const, and whatever it keeps on the side (a cache behind
    // `mutable`) it updates all or nothing. An allocation failure inside it has then left the state as it
    // was, so it passes on without poisoning the cell; anything else that unwinds poisons as in `with`.
    template <class F>
    auto read(F&& fn) -> typename detail::CellResult<std::invoke_result_t<F&, const T&>>::type {
        const Lock lock(*this);
        if (poisoned_) return poisoned_error(name_);
        PoisonOnUnwind poison{poisoned_};
        try {
            return run(fn, std::as_const(value_), poison);
        } catch (const std::bad_alloc&) {
            poison.armed = false;
            throw;
        }
    }

private:
    // The mutex, held for the scope of a call; not taken for a value that starts no threads while the process
    // has a single thread.
    class Lock {
    public:
        explicit Lock(GuardedCell& cell) noexcept : mutex_(&cell.mutex_) {
            if constexpr (kStartsNoThreads<T>) {
                if (process_single_threaded()) {
                    mutex_ = nullptr;
                    return;
                }
            }
            mutex_->lock();
        }
        ~Lock() {
            if (mutex_) mutex_->unlock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::mutex* mutex_;
    };

    // fn(value), handed back as the cell hands answers back; disarms the poisoning once fn has run to its end.
    template <class F, class V>
    static auto run(F& fn, V& value, PoisonOnUnwind& poison)
        -> typename detail::CellResult<std::invoke_result_t<F&, V&>>::type {
        using R = std::invoke_result_t<F&, V&>;
        if constexpr (std::is_void_v<R>) {
            fn(value);
            poison.armed = false;
            return Done{};
        } else {
            R result = fn(value);
            poison.armed = false;
            return result;
        }
    }

    const char* name_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace velmora::base

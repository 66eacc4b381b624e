// A change of a guarded value that happens whole or not at all: `prepare` sees the value read-only and makes
// ready everything the change allocates (or refuses it), then `commit`, which cannot throw, makes the change.
// Memory running out in `prepare` has changed nothing, so it passes on as std::bad_alloc after the lock is
// given back and the cell stays usable; `commit` cannot fail part way. The split is what keeps the rule: a
// change cannot be made where an allocation could still fail.
#pragma once
#include <new>
#include <type_traits>
#include <utility>

#include "base/guarded_cell.hpp"
#include "base/result.hpp"

namespace velmora::base {

// prepare(const T&, Ready&) fills a Ready (default made) with the prepared change and returns a Status (a
// refusal changes nothing); commit(T&, Ready&) is noexcept and returns the answer (a Result of its own when the
// change itself may be a refusal). The answer is commit's, or prepare's refusal, or the cell's poisoned error.
// The prepared change is made in place and never moved: a hot path pays nothing for the split.
template <class Ready, class T, class Prepare, class Commit>
auto change_whole(GuardedCell<T>& cell, Prepare&& prepare, Commit&& commit) {
    using Answer = std::invoke_result_t<Commit&, T&, Ready&>;
    static_assert(std::is_nothrow_invocable_v<Commit&, T&, Ready&>, "a commit must not be able to fail");
    using Out = typename detail::CellResult<Answer>::type;
    bool out_of_memory = false;
    auto answer = cell.with([&](T& value) -> Out {
        Ready ready;
        try {
            if (Status prepared = prepare(std::as_const(value), ready); !prepared) return std::move(prepared).error();
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return Error::out_of_memory({});
        }
        return commit(value, ready);
    });
    if (out_of_memory) throw std::bad_alloc();
    return answer;
}

// The same with the prepared change made by the caller (default made, before the lock is taken) and left to
// it after the commit: a commit that returns nothing leaves its answer in `ready`, where the caller takes it
// without moving it through the cell's result first. Done, or prepare's refusal, or the poisoned error.
template <class T, class Ready, class Prepare, class Commit>
Status change_whole_in(GuardedCell<T>& cell, Ready& ready, Prepare&& prepare, Commit&& commit) {
    static_assert(std::is_nothrow_invocable_v<Commit&, T&, Ready&>, "a commit must not be able to fail");
    static_assert(std::is_void_v<std::invoke_result_t<Commit&, T&, Ready&>>, "the answer stays in the ready");
    bool out_of_memory = false;
    Status done = cell.with([&](T& value) -> Status {
        try {
            if (Status prepared = prepare(std::as_const(value), ready); !prepared) return prepared;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return Error::out_of_memory({});
        }
        commit(value, ready);
        return Done{};
    });
    if (out_of_memory) throw std::bad_alloc();
    return done;
}

// The same steps on a value that keeps no mutex of its own, its owner serialising every call (an object that
// takes its caller's exclusive borrow): prepare sees the value read-only and makes ready what the change
// allocates, or refuses it; then commit, which cannot throw, makes the change and leaves its answer in `ready`.
// Running out of memory in prepare passes on as std::bad_alloc and has changed nothing.
template <class T, class Ready, class Prepare, class Commit>
Status change_whole_unlocked(T& value, Ready& ready, Prepare&& prepare, Commit&& commit) {
    static_assert(std::is_nothrow_invocable_v<Commit&, T&, Ready&>, "a commit must not be able to fail");
    static_assert(std::is_void_v<std::invoke_result_t<Commit&, T&, Ready&>>, "the answer stays in the ready");
    if (Status prepared = prepare(std::as_const(value), ready); !prepared) return prepared;
    commit(value, ready);
    return Done{};
}

}  // namespace velmora::base

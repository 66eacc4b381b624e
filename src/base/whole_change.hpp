// The one way a change of a guarded value happens whole or not at all. Memory running out before the change
// is made has changed nothing, so it passes on as std::bad_alloc after the lock is given back and the cell
// stays usable; once the change is under way nothing can fail part way. Two forms, one rule:
// - `prepare` and `commit` (the stream objects): `prepare` sees the value read-only and makes ready everything
//   the change allocates (or refuses it), then `commit`, which cannot throw, makes the change. The split is what
//   keeps the rule: a change cannot be made where an allocation could still fail.
// - one call on a value that keeps a change mark (the graph): the value's operations make ready what they
//   allocate, set the mark, then change with calls that cannot fail, or undo what they changed themselves when
//   memory runs out (an undo journal) and clear the mark again. Memory running out while the mark is clear has
//   changed nothing; while it is set, the value can no longer vouch for itself and the cell is poisoned.
#pragma once
#include <concepts>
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

// A value that keeps a change mark: cleared before each call, set by the value's operations once they begin
// to change it (and cleared again by an operation that has undone its own steps).
template <class T>
concept KeepsChangeMark = requires(T& value, const T& read) {
    { value.clear_change_mark() } noexcept;
    { read.change_begun() } noexcept -> std::same_as<bool>;
};

// Runs fn(value) as one change of a value that keeps a change mark; hands back what fn returns as the cell
// does (Done for nothing; a Result as it is), or the cell's poisoned error.
template <KeepsChangeMark T, class F>
auto change_whole(GuardedCell<T>& cell, F&& fn) {
    using Answer = std::invoke_result_t<F&, T&>;
    using Out = typename detail::CellResult<Answer>::type;
    bool out_of_memory = false;
    auto answer = cell.with([&](T& value) -> Out {
        value.clear_change_mark();
        try {
            if constexpr (std::is_void_v<Answer>) {
                fn(value);
                return Done{};
            } else {
                return fn(value);
            }
        } catch (const std::bad_alloc&) {
            if (value.change_begun()) throw;  // part way through: the cell is poisoned
            out_of_memory = true;
            return Error::out_of_memory({});
        }
    });
    if (out_of_memory) throw std::bad_alloc();
    return answer;
}

}  // namespace velmora::base

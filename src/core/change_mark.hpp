// The change mark's token. An operation on the graph makes ready what it can before its first change, then
// sets the mark with `GraphCore::begin_change()` or opens an undo journal with `GraphCore::journaled`; both hand
// out the one `Changing` of the call. It cannot be copied or moved.
//
// What the compiler holds, and no more:
// - Only the graph makes a token (the constructor is private to `GraphCore`). The one other maker is
//   `GraphTestAccess`, defined by the unit tests alone, which change records without a graph; the compiler
//   cannot stop another file from defining it, so that rests on review.
// - A mailbox's queue and counters change only through its members, and each of those takes a token (the
//   offer, the drain's steps, their undo, `replace`; a mailbox cannot be assigned). `make_room` takes none: it
//   only makes room, and nothing a read sees changes.
// - The graph's functions that change a route's records, the payload store and the audit log take one.
// - A read of the graph (a const member of `GraphCore`) hands out const state only: through a const route, its
//   links to other routes, its mailboxes and its descriptor are const too (`Link`, route_state.hpp). Outside the
//   graph nothing can change its state, token or not.
// It does not hold that the graph's own members change state only once they hold the token: inside `GraphCore`
// every state is reachable for writing, and members write a route's links and flags directly. That rests on
// review and on the failing-allocation tables.
//
// When the token carries a journal, each changing function writes its undo record before it changes anything,
// so a failure anywhere in the call is undone step by step, in reverse, with calls that cannot fail.
#pragma once

namespace velmora::core {

class GraphCore;
class UndoJournal;
struct GraphTestAccess;  // tests/cpp/test_graph_access.hpp: the unit tests' way into the state

class Changing {
public:
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
    // The journal of the call, or null when the call made everything ready before its mark and cannot fail
    // after it.
    UndoJournal* journal() const noexcept { return journal_; }

private:
    friend class GraphCore;
    friend struct GraphTestAccess;
    explicit constexpr Changing(UndoJournal* journal) noexcept : journal_(journal) {}
    UndoJournal* journal_;
};

}  // namespace velmora::core

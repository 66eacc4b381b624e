// The change mark's token. An operation on the graph makes ready what it can before its first change, then
// sets the mark with `GraphCore::begin_change()` or opens an undo journal with `GraphCore::journaled`; both hand
// out the one `Changing` of the call. The functions that change a route's records, the payload store, the audit
// log and a mailbox's queue take it by reference: it cannot be copied or moved, and in the library only the graph
// makes one. The one other maker is `GraphTestAccess`, defined by the unit tests alone, which change records
// without a graph; the compiler cannot stop another file from defining it, so that rests on review.
// When it carries a journal, each of those functions writes its undo record before it changes anything, so a
// failure anywhere in the call is undone step by step, in reverse, with calls that cannot fail.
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

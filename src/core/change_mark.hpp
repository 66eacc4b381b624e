// The change mark's token. An operation on the graph makes ready everything it allocates, then sets the mark and
// only then changes anything; the graph's cell lets an allocation failure pass without poisoning while the mark is
// clear. Every function that changes the graph's state (and a mailbox's queue) takes a `Changing`, and only
// `GraphCore::begin_change()`, which sets the mark, makes one: a change made before the mark does not compile.
#pragma once

namespace velmora::core {

class GraphCore;
struct ChangingForTests;  // the unit tests of the records, which change them without a graph

class Changing {
    friend class GraphCore;
    friend struct ChangingForTests;
    constexpr Changing() noexcept = default;
};

}  // namespace velmora::core

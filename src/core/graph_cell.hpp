// The shared cell of one graph: its state behind one mutex, shared by the graph object and its handles.
// Running out of memory in a call leaves the graph as it was (the core makes a change ready before it makes
// it, or undoes its journaled steps), so the cell lets it pass; anything else that unwinds out of a call
// holding the mutex (an internal fault) poisons the graph for good, and later calls are refused with "graph
// mutex poisoned".
#pragma once
#include "base/guarded_cell.hpp"
#include "core/graph_core.hpp"

// The graph's calls change plain data and start no thread.
template <>
inline constexpr bool velmora::base::kStartsNoThreads<velmora::core::GraphCore> = true;

namespace velmora::core {

class GraphCell : public base::GuardedCell<GraphCore> {
public:
    GraphCell() : GuardedCell("graph") {}
};

}  // namespace velmora::core

// The shared cell of one graph: its state behind one mutex, shared by the graph object and its handles.
// Anything that unwinds out of a call holding the mutex (an internal fault, an allocation failure) poisons
// the graph for good, since the state it leaves behind can no longer be trusted; later calls are refused
// with "graph mutex poisoned". The exception is an allocation failure that comes before the call has changed
// anything: in a read (`read`), or in a change run with `change` before it sets the core's change mark.
#pragma once
#include "base/guarded_cell.hpp"
#include "core/graph_core.hpp"

namespace velmora::core {

class GraphCell : public base::GuardedCell<GraphCore> {
public:
    GraphCell() : GuardedCell("graph") {}
};

}  // namespace velmora::core

// The unit tests' way into the graph's state: what no production caller needs (a change token for the records'
// own tests, the installed control loops, whether two payload references share one block).
#pragma once
#include <map>
#include <string>

#include "core/graph_core.hpp"

namespace velmora::core {

struct GraphTestAccess {
    // The records' own tests change a mailbox without a graph around it.
    static Changing token() noexcept { return Changing(nullptr); }
    static const std::map<std::string, ControlLoop, std::less<>>& control_loops(const GraphCore& g) noexcept {
        return g.control_loops_;
    }
    static bool same_block(const SharedPayload& a, const SharedPayload& b) noexcept { return a.block_ == b.block_; }
};

}  // namespace velmora::core

// Control loops: named writers of control epochs. A graph keeps its own copy of each installed loop; every
// tick of that copy advances its epoch by one and describes the new epoch in one envelope on the loop's
// write_request route, which the graph stores as that route's latest envelope.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/envelope.hpp"
#include "core/route.hpp"

namespace velmora::core {

struct ControlLoop {
    std::string name;               // exactly as given; non-blank
    std::vector<Route> read_routes;  // kept, never read by a tick
    Route write_request;
    std::uint64_t epoch = 0;
};

// The envelope of the loop's next tick, the one that advances its epoch by one to E (the caller stores E as
// the loop's epoch once the envelope is made): producer (name, ControlLoop), control epoch and sequence
// number E, a SCHED_GATED scheduling mark from the loop, a guard not before E + 1, ids that embed E in 20
// digits, and an empty payload "control-loop-<E>" that no store holds.
Envelope tick(const ControlLoop& loop);

}  // namespace velmora::core

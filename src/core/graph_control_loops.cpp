// Control loops in the graph: the installed copies, by name, and their ticks. A tick's envelope becomes its
// route's latest envelope, releasing the replaced one's payload as an emit does; it registers nothing and adds
// no history, audit, payload or propagation; the route's next emit continues its sequence from the tick's epoch.
#include "core/graph_core.hpp"

#include <utility>

namespace velmora::core {

bool GraphCore::install_control_loop(ControlLoop loop) {
    auto [it, made] = control_loops_.try_emplace(loop.name);
    if (!made) return false;
    it->second = std::move(loop);
    return true;
}

Envelope GraphCore::tick_control_loop(std::string_view name) {
    auto it = control_loops_.find(name);
    if (it == control_loops_.end()) return nullptr;
    Envelope e = tick(it->second);
    RouteState& st = state_of(e->route);
    Envelope replaced = std::exchange(st.latest, e);
    // The replaced envelope's payload goes as an emit's would, kept while the history still names it.
    if (replaced) release_payload(st, replaced);
    return e;
}

}  // namespace velmora::core

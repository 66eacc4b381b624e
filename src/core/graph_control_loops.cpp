// Control loops in the graph: the installed copies, by name, and their ticks. A tick's envelope becomes its
// route's latest envelope, releasing the replaced one's payload as an emit does; it registers nothing and adds
// no history, audit, payload or propagation; the route's next emit continues its sequence from the tick's epoch.
#include "core/graph_core.hpp"

#include <utility>

namespace velmora::core {

bool GraphCore::install_control_loop(ControlLoop loop) {
    if (control_loops_.find(loop.name) != control_loops_.end()) return false;
    store_loop(begin_change(), detached_node<decltype(control_loops_)>(loop.name, std::move(loop)));
    return true;
}

void GraphCore::store_loop(const Changing&, LoopNode node) noexcept { control_loops_.insert(std::move(node)); }

Envelope GraphCore::tick_control_loop(std::string_view name) {
    auto it = control_loops_.find(name);
    if (it == control_loops_.end()) return nullptr;
    // The envelope, and the state of its route (made unregistered when new, which no answer tells from no
    // state), are made before the tick changes anything.
    Envelope e = tick(it->second);
    RouteState& st = state_of(e->route);
    const Changing ch = begin_change();
    it->second.epoch = e->seq_source;
    Envelope replaced = std::exchange(st.latest, e);
    // The replaced envelope's payload goes as an emit's would, kept while the history still names it.
    if (replaced) release_payload(ch, st, replaced);
    return e;
}

}  // namespace velmora::core

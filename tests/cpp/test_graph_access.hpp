// The unit tests' way into the graph's state: what no production caller needs (a change token for the records'
// own tests, the installed control loops, whether two payload references share one block, a routed emit run
// journaled whether or not it could be planned ahead).
#pragma once
#include <map>
#include <optional>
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
    // Whether `emit_one` plans the routed route's propagation ahead.
    static bool plans(GraphCore& g, const Route& r) {
        RouteState* st = g.find_mut(r);
        return st && st->routed && g.plan_propagation(*st) != 0;
    }
    // A route's audit list, for a test that ages its entries.
    static std::vector<AuditEntry>& audit(GraphCore& g, const Route& r) { return g.find_mut(r)->audit; }
    // The route's audit list pruned as a journaled step, the journal's own room for its record made first.
    static void prune_journaled(GraphCore& g, const Route& r) {
        g.journaled([&](const Changing& ch) {
            ch.journal()->reserve(1);
            g.prune_audit(ch, g.state_of(r));
        });
    }
    // A routed emit as `emit_one` runs one it cannot plan: the route's write and its propagation, journaled.
    static EnvelopeList emit_journaled(GraphCore& g, const Route& r, SharedPayload payload, ProducerRef producer,
                                       std::optional<std::uint64_t> control_epoch) {
        EnvelopeList out;
        RouteState& st = g.state_of(r);
        g.journaled([&](const Changing& ch) {
            Envelope e = g.emit_step(ch, st, std::move(payload), std::move(producer), control_epoch);
            g.propagate(ch, st, std::move(e), out);
        });
        return out;
    }
};

}  // namespace velmora::core

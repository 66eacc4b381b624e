// Small builders shared by the graph engine tests.
#pragma once
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph_core.hpp"
#include "test_graph_access.hpp"

namespace velmora::core::test {

// A route of "dev-1"'s motor family; a broken route rule fails the test.
inline Route route(std::uint8_t plane, std::uint8_t layer, std::uint8_t variant, std::string stream = "speed",
                   std::string schema_id = "motor.speed", std::uint32_t version = 1, std::string owner = "dev-1") {
    auto made = make_route({plane, layer, std::move(owner)}, "motor", std::move(stream), variant,
                           {std::move(schema_id), version});
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(made).value();
}
inline Route raw(std::string stream = "speed") { return route(plane::Read, layer::Raw, variant::Payload, std::move(stream)); }

inline SharedPayload bytes(std::string_view text) { return SharedPayload::copy_of(text); }
// "prefix" followed by n in decimal.
inline std::string numbered(std::string prefix, int n) {
    prefix += std::to_string(n);
    return prefix;
}
inline ProducerRef producer(std::string id) { return ProducerRef{std::move(id), producer_kind::Device}; }

// An emit as `Graph.emit` makes it: the route's own envelope, or a routed route's envelopes in propagation order.
inline EnvelopeList emit(GraphCore& g, const Route& r, SharedPayload payload, ProducerRef who,
                         std::optional<std::uint64_t> control_epoch) {
    EnvelopeList out;
    if (Envelope own = g.emit_one(r, payload, who, control_epoch, out)) out.push_back(std::move(own));
    return out;
}

// A tick of a control loop writing to the route, through the graph's own tick: its envelope, with control epoch
// and sequence number `epoch`, becomes the route's latest. Each call installs a loop of its own, one tick short
// of that epoch (a loop at 2**64-1 ticks over to 0), as if it had ticked that often before.
inline Envelope tick_at(GraphCore& g, const Route& r, std::uint64_t epoch) {
    ControlLoop loop;
    loop.name = numbered("loop-", static_cast<int>(GraphTestAccess::control_loops(g).size()));
    loop.write_request = r;
    loop.epoch = epoch - 1;
    const std::string name = loop.name;
    if (!g.install_control_loop(std::move(loop))) throw std::runtime_error("control loop " + name + " is installed");
    return g.tick_control_loop(name);
}

inline std::vector<std::uint64_t> seqs(const base::Ring<Envelope>& h) {
    std::vector<std::uint64_t> out;
    for (const auto& e : h) out.push_back(e->seq_source);
    return out;
}
inline std::vector<std::uint64_t> stored_seqs(const RouteState& st) {
    std::vector<std::uint64_t> out;
    for (const auto& p : st.payloads) out.push_back(p.seq);
    return out;
}
inline std::vector<std::string> displays(const EnvelopeList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->route->display() + "#" + std::to_string(e->seq_source));
    return out;
}
inline std::string payload_text(const std::optional<SharedPayload>& p) {
    return p ? std::string(p->view()) : std::string("<none>");
}

}  // namespace velmora::core::test

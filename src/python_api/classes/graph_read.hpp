// Python classes: RetentionSnapshot, CreditSnapshot. Also the bodies of the Graph read-side methods
// (catalog, describe_route, latest, replay, retained_payload_count, payload_by_id, retention_snapshot,
// retention_violations, topology, validate_graph, credit_snapshot), which the Graph class table lists.
//
// Each read method converts its arguments, takes the graph's lock once for one engine read, and builds its
// Python objects after the lock is given back. None of them changes the graph.
#pragma once
#include <optional>

#include "core/graph_read.hpp"
#include "python_api/classes/envelopes.hpp"
#include "python_api/classes/graph.hpp"
#include "python_api/classes/routes.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// Snapshot objects hold a copy of the engine's record; their getters read it.
struct RetentionSnapshotV {
    static constexpr const char* py_name = "RetentionSnapshot";
    core::RetentionSnapshot value;
};
struct CreditSnapshotV {
    static constexpr const char* py_name = "CreditSnapshot";
    core::CreditSnapshot value;
};

template <>
void describe<RetentionSnapshotV>(ClassBuilder<RetentionSnapshotV>& b);
template <>
void describe<CreditSnapshotV>(ClassBuilder<CreditSnapshotV>& b);

// --- Graph read-side method bodies ---
PyResult<PyRef> graph_catalog(const GraphV& g);
PyResult<PyRef> graph_describe_route(const GraphV& g, Ref<RouteRefV> route);
PyResult<std::optional<ClosedEnvelopeV>> graph_latest(const GraphV& g, Ref<RouteRefV> route);
PyResult<PyRef> graph_replay(const GraphV& g, Ref<RouteRefV> route);
PyResult<std::uint64_t> graph_retained_payload_count(const GraphV& g, Ref<RouteRefV> route);
PyResult<PyRef> graph_payload_by_id(const GraphV& g, TextView payload_id);
PyResult<PyRef> graph_retention_snapshot(const GraphV& g, std::optional<Ref<RouteRefV>> route);
PyResult<PyRef> graph_retention_violations(const GraphV& g);
PyResult<PyRef> graph_topology(const GraphV& g);
#ifdef VELMORA_TEST_HOOKS
// The engine's dump of the whole graph state, for the tests that compare a graph with a clean twin: only in
// the development build the suite runs (VELMORA_BUILD_TESTS), never in a wheel.
PyResult<PyRef> graph_state_dump(const GraphV& g);
#endif
PyResult<PyRef> graph_validate_graph(const GraphV& g);
PyResult<PyRef> graph_credit_snapshot(const GraphV& g);

}  // namespace velmora::py

// The bodies and class tables of RetentionSnapshot and CreditSnapshot, and the bodies of Graph's read side.
#include "python_api/classes/graph_read.hpp"

#include <string>
#include <vector>

#include "python_api/classes/port_descriptor.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

// --- RetentionSnapshot and CreditSnapshot ---

std::string_view retention_route_display(const RetentionSnapshotV& s) { return s.value.route->display(); }
// Both getters hand back a view of the display text held by the snapshot's route.
std::string_view credit_route_display(const CreditSnapshotV& s) { return s.value.route->display(); }

// A str of the route's display text.
PyResult<PyRef> display_str(const core::Route& route) { return to_py(std::string_view(route->display())); }

// Runs one engine read with the graph locked and hands back what it returned.
template <class F>
auto answer_of(const GraphV& g, F&& read) -> PyResult<decltype(read(std::declval<const core::GraphCore&>()))> {
    // The answer is default-constructed outside the lock, so any type an engine read returns must
    // be default-constructible and assignable.
    decltype(read(std::declval<const core::GraphCore&>())) answer{};
    // Only the engine value is assigned under the lock. The caller builds every Python object
    // after read_graph returns, which keeps Python objects out of fn, as read_graph requires.
    VM_CHECK(read_graph(g.cell, [&](const core::GraphCore& c) { answer = read(c); }));
    return answer;
}

}  // namespace

template <>
void describe<RetentionSnapshotV>(ClassBuilder<RetentionSnapshotV>& b) {
    using R = core::RetentionSnapshot;
    using V = RetentionSnapshotV;
    // Each getter reads one field of the record the snapshot copied, so the values stay fixed
    // after the graph changes.
    b.getter<"route_display", &retention_route_display>()
        .getter<"latest_seq_source", &member<&V::value, &R::latest_seq_source>>()
        .getter<"metadata_event_count", &member<&V::value, &R::metadata_event_count>>()
        .getter<"replay_count", &member<&V::value, &R::replay_count>>()
        .getter<"payload_count", &member<&V::value, &R::payload_count>>()
        .getter<"lineage_count", &member<&V::value, &R::lineage_count>>()
        .getter<"trace_index_count", &member<&V::value, &R::trace_index_count>>()
        .getter<"causality_index_count", &member<&V::value, &R::causality_index_count>>()
        .getter<"correlation_index_count", &member<&V::value, &R::correlation_index_count>>()
        .getter<"history_limit", &member<&V::value, &R::history_limit>>();
}

template <>
void describe<CreditSnapshotV>(ClassBuilder<CreditSnapshotV>& b) {
    using C = core::CreditSnapshot;
    using V = CreditSnapshotV;
    b.getter<"route_display", &credit_route_display>()
        .getter<"credit_class", &member<&V::value, &C::credit_class>>()
        .getter<"available", &member<&V::value, &C::available>>()
        .getter<"blocked_senders", &member<&V::value, &C::blocked_senders>>()
        .getter<"dropped_messages", &member<&V::value, &C::dropped_messages>>()
        .getter<"largest_queue_depth", &member<&V::value, &C::largest_queue_depth>>();
}

// --- Graph read-side methods ---

PyResult<PyRef> graph_catalog(const GraphV& g) {
    // The routes are copied out under the lock, and one RouteRefV object per route is made only
    // after the lock is released.
    VM_TRY(auto routes, answer_of(g, [](const core::GraphCore& c) { return c.catalog(); }));
    return new_object_list<RouteRefV>(routes, [](core::Route& r) { return RouteRefV{std::move(r)}; });
}

PyResult<PyRef> graph_describe_route(const GraphV& g, Ref<RouteRefV> route) {
    // The descriptor is made inside the lock, so it is held in an optional. When read_graph
    // succeeds the lambda has run, so *d is set.
    std::optional<core::PortDescriptor> d;
    VM_CHECK(read_graph(g.cell, [&](const core::GraphCore& c) { d.emplace(c.describe_route(route->route)); }));
    return into_python(PortDescriptorV{std::move(*d)});
}

PyResult<std::optional<ClosedEnvelopeV>> graph_latest(const GraphV& g, Ref<RouteRefV> route) {
    VM_TRY(core::Envelope e, answer_of(g, [&](const core::GraphCore& c) { return c.latest(route->route); }));
    // A route with no envelope yet gives None.
    if (!e) return std::optional<ClosedEnvelopeV>();
    return std::optional<ClosedEnvelopeV>(ClosedEnvelopeV{std::move(e)});
}

PyResult<PyRef> graph_replay(const GraphV& g, Ref<RouteRefV> route) {
    // The whole history is copied under a single lock, then turned into envelope objects outside
    // it.
    VM_TRY(core::EnvelopeList history, answer_of(g, [&](const core::GraphCore& c) { return c.replay(route->route); }));
    return envelope_list(history);
}

PyResult<std::uint64_t> graph_retained_payload_count(const GraphV& g, Ref<RouteRefV> route) {
    return answer_of(g, [&](const core::GraphCore& c) { return c.retained_payload_count(route->route); });
}

PyResult<PyRef> graph_payload_by_id(const GraphV& g, TextView payload_id) {
    // An empty id is refused before the graph is locked.
    VM_CHECK(require_non_empty_string("payload_id", payload_id.text));
    VM_TRY(auto block, answer_of(g, [&](const core::GraphCore& c) { return c.payload_by_id(payload_id.text); }));
    // An id the graph does not hold gives None, not an error.
    if (!block) return PyRef::borrow(Py_None);
    return to_py(BytesView{std::string_view(block->data(), block->size())});
}

PyResult<PyRef> graph_retention_snapshot(const GraphV& g, std::optional<Ref<RouteRefV>> route) {
    std::vector<core::RetentionSnapshot> snapshots;
    // With a route the result is a list of one snapshot, and without one it lists every snapshot
    // the engine reports. Both ways the answer is a list.
    VM_CHECK(read_graph(g.cell, [&](const core::GraphCore& c) {
        if (route) snapshots.push_back(c.retention_snapshot_of((*route)->route));
        else snapshots = c.retention_snapshots();
    }));
    return new_object_list<RetentionSnapshotV>(snapshots,
                                               [](core::RetentionSnapshot& s) { return RetentionSnapshotV{std::move(s)}; });
}

PyResult<PyRef> graph_retention_violations(const GraphV& g) {
    VM_TRY(auto texts, answer_of(g, [](const core::GraphCore& c) { return c.retention_violations(); }));
    return to_py(std::move(texts));
}

#ifdef VELMORA_TEST_HOOKS
PyResult<PyRef> graph_state_dump(const GraphV& g) {
    VM_TRY(auto text, answer_of(g, [](const core::GraphCore& c) { return c.dump_state(); }));
    return to_py(std::string_view(text));
}
#endif

PyResult<PyRef> graph_topology(const GraphV& g) {
    VM_TRY(auto edges, answer_of(g, [](const core::GraphCore& c) { return c.topology(); }));
    // The list is sized to the edge count first. If a conversion fails partway, the list is
    // released with its unfilled slots still empty, and CPython's list teardown skips them.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(edges.size())));
    if (!list) return PythonError::fetch();
    Py_ssize_t i = 0;
    // Sorted by source: consecutive pairs of one source share its str.
    const core::RouteKey* last_source = nullptr;
    PyRef source;
    for (const core::TopologyEdge& e : edges) {
        // Edges are compared by route key object. For edges (A,B), (A,C), (D,B), A's str is made
        // once and used for two pairs, then D's is made. An unsorted list would only convert a
        // source again.
        if (e.source.get() != last_source) {
            VM_TRY(source, display_str(e.source));
            last_source = e.source.get();
        }
        // Each sink is converted anew, even when it repeats.
        VM_TRY(PyRef sink, display_str(e.sink));
        // PyTuple_Pack takes its own references, so source stays usable for the next pair, and
        // sink's reference is dropped at the end of the iteration.
        PyObject* pair = PyTuple_Pack(2, source.get(), sink.get());
        if (!pair) return PythonError::fetch();
        // PyList_SetItem steals the pair's reference, so nothing else releases it.
        PyList_SetItem(list.get(), i++, pair);
    }
    return list;
}

PyResult<PyRef> graph_validate_graph(const GraphV& g) {
    // The engine's findings come back as a list of texts, which is empty when it reports none.
    VM_TRY(auto texts, answer_of(g, [](const core::GraphCore& c) { return c.validate_graph(); }));
    return to_py(std::move(texts));
}

PyResult<PyRef> graph_credit_snapshot(const GraphV& g) {
    // One CreditSnapshot object is made per engine record, in the engine's order.
    VM_TRY(auto snapshots, answer_of(g, [](const core::GraphCore& c) { return c.credit_snapshots(); }));
    return new_object_list<CreditSnapshotV>(snapshots,
                                            [](core::CreditSnapshot& s) { return CreditSnapshotV{std::move(s)}; });
}

}  // namespace velmora::py

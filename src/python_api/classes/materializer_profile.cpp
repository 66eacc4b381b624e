// The bodies and class table of NoLineageMaterializerDropProfile, and the Graph methods that manage profiles.
#include "python_api/classes/materializer_profile.hpp"

namespace velmora::py {

template <>
void describe<NoLineageMaterializerDropProfileV>(ClassBuilder<NoLineageMaterializerDropProfileV>& b) {
    (void)b;  // no Python-visible member and no constructor
}

// Drops the pair under the graph's change hold and returns what the core reports; a pair the core
// does not remove gives False, not an exception.
PyResult<bool> graph_unregister_materialize_bytes(const GraphV& g, RouteArg source_route, RouteArg target_route) {
    bool removed = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        removed = c.unregister_materializer(source_route->route, target_route->route);
    }));
    return removed;
}

PyResult<PyRef> graph_materialize_bytes_one_parent(const GraphV& g, RouteArg source_route,
                                                   std::uint64_t source_seq_source, RouteArg target_route,
                                                   ProducerArg producer) {
    // The producer is resolved before the hold is taken, so the lock covers only the core call.
    core::ProducerRef who = producer_of(producer);
    VM_TRY(auto answer, ReservedObject<ClosedEnvelopeV>::make());  // made before the change
    core::Envelope made;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        made = c.materialize_one_parent(source_route->route, source_seq_source, target_route->route, std::move(who));
    }));
    // An envelope that tests false becomes Python None instead of a ClosedEnvelope, and the
    // reserved answer is left unfilled.
    if (!made) return PyRef::borrow(Py_None);
    return std::move(answer).fill(std::move(made));
}

// Example: if the pair is registered while the graph's generation reads 7, the profile keeps 7;
// once the graph's generation differs from 7, its emits go through the tested path.
PyResult<NoLineageMaterializerDropProfileV> graph_compile_no_lineage_materializer_drop_profile(const GraphV& g,
                                                                                              RouteArg route,
                                                                                              RouteArg target_route) {
    std::optional<std::uint64_t> generation;  // read under the same hold as the pair test
    VM_CHECK(read_graph(g.cell, [&](const core::GraphCore& c) {
        if (c.has_materializer(route->route, target_route->route)) generation = c.materializer_generation();
    }));
    // A pair the graph does not hold raises RuntimeError, so a profile is built only from a pair
    // that was registered under the same read hold.
    if (!generation) return PythonError::runtime_error("materializer profile route pair is not registered");
    return NoLineageMaterializerDropProfileV{route->route, target_route->route, *generation};
}

// A profile needs no release: the call only checks the argument's type, and the profile stays usable.
Ok graph_release_no_lineage_materializer_drop_profile(const GraphV&, ProfileArg) { return Ok{}; }

PyResult<bool> graph_emit_no_lineage_materializer_drop_profile_python(const GraphV& g, ProfileArg profile,
                                                                      PayloadArg payload) {
    // A reference into the profile argument's value, used for the whole call; its routes and
    // generation are only read.
    const NoLineageMaterializerDropProfileV& p = *profile;
    bool emitted = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        // The generation test and the emit it selects run inside one change hold, so no pair can
        // be added or removed between the test and the call.
        if (p.materializer_generation == c.materializer_generation())
            emitted = c.emit_with_profile(p.route, p.target_route, std::move(payload.block), core::default_producer(),
                                          std::nullopt);
        else
            emitted = c.emit_single_if_unrouted_and_materializer_drop(p.route, p.target_route, std::move(payload.block),
                                                                      core::default_producer(), std::nullopt);
    }));
    // True only when the core call that was chosen reports an emit.
    return emitted;
}

}  // namespace velmora::py

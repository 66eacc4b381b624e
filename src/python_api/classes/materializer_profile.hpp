// Python class: NoLineageMaterializerDropProfile. Also the bodies of the Graph methods that manage
// materializer pairs and use profiles (unregister_materialize_bytes, materialize_bytes_one_parent and the
// compile, release and emit of a profile), which the Graph class table lists.
//
// A profile remembers that a pair (route, target route) was registered when the graph's materializer
// generation stood at a given number. While the graph stands at that number its emit skips the pair lookup;
// once any pair is added or removed, the profile's emits take the tested path. A profile holds no reference
// to the graph that compiled it.
#pragma once
#include <cstdint>
#include <optional>

#include "core/route.hpp"
#include "python_api/classes/envelopes.hpp"
#include "python_api/classes/graph.hpp"
#include "python_api/classes/graph_args.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

struct NoLineageMaterializerDropProfileV {
    static constexpr const char* py_name = "NoLineageMaterializerDropProfile";
    core::Route route;
    core::Route target_route;
    std::uint64_t materializer_generation = 0;
};

template <>
void describe<NoLineageMaterializerDropProfileV>(ClassBuilder<NoLineageMaterializerDropProfileV>& b);

// --- Graph method bodies ---
using ProfileArg = Ref<NoLineageMaterializerDropProfileV>;

PyResult<bool> graph_unregister_materialize_bytes(const GraphV& g, RouteArg source_route, RouteArg target_route);
PyResult<PyRef> graph_materialize_bytes_one_parent(const GraphV& g, RouteArg source_route,
                                                   std::uint64_t source_seq_source, RouteArg target_route,
                                                   ProducerArg producer);
PyResult<NoLineageMaterializerDropProfileV> graph_compile_no_lineage_materializer_drop_profile(const GraphV& g,
                                                                                              RouteArg route,
                                                                                              RouteArg target_route);
Ok graph_release_no_lineage_materializer_drop_profile(const GraphV& g, ProfileArg _profile);
PyResult<bool> graph_emit_no_lineage_materializer_drop_profile_python(const GraphV& g, ProfileArg profile,
                                                                      PayloadArg payload);

}  // namespace velmora::py

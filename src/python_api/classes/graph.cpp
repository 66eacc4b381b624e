// The bodies and class table of Graph: construction and the emit methods.
#include "python_api/classes/graph.hpp"

#include "python_api/classes/envelopes.hpp"
#include "python_api/classes/graph_args.hpp"
#include "python_api/classes/graph_read.hpp"
#include "python_api/classes/graph_structure.hpp"
#include "python_api/classes/materializer_profile.hpp"
#include "python_api/classes/refs.hpp"
#include "python_api/classes/routes.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

// --- Emit methods ---

PyResult<PyRef> graph_emit(const GraphV& g, const RouteArg& route, PayloadArg payload, const ProducerArg& producer,
                           const EpochOpt& epoch) {
    // Resolved once, before the loop, so a retry emits with the same producer.
    core::ProducerRef who = producer_of(producer);
    // The answer is made before the emit, as many objects as the last emit on this route handed back. An emit
    // that hands back another number changes nothing (or is undone under the lock, when its number is known
    // only once it has run) and says how many: once the numbers match, the answer is only filled in.
    const void* key = route->route.get();
    // Example: the first emit on R finds no hint, so room is 1; if R hands back 3 envelopes,
    // emit_one sets needed to 3, the hint becomes {R, 3}, and the retry and every later emit on R
    // start with a 3-slot list.
    std::size_t room = g.hint.route == key ? g.hint.count : 1;
    for (;;) {
        // A one-envelope answer the last caller let go of is filled again: nothing to allocate.
        PyObject* sole = room == 1 ? sole_reserved_object<ClosedEnvelopeV>(g.spare_answer.get()) : nullptr;
        PyRef list;
        if (sole) {
            list = g.spare_answer;
        } else {
            // The list is reserved before change_graph, so an allocation failure returns here
            // before the graph has changed.
            VM_TRY(list, reserved_list<ClosedEnvelopeV>(room));
        }
        // These are fresh on each pass, so a refused attempt leaves nothing behind for the retry.
        core::Envelope single;
        core::EnvelopeList routed;
        std::size_t needed = 0;
        // payload.block is not moved into the call, because a retry after a size mismatch sends
        // the same payload again.
        VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
            single = c.emit_one(route->route, payload.block, who, epoch_of(epoch), routed, room, &needed);
        }));
        // Storing needed in the hint before retrying also spares the next emit on this route the
        // same mismatch.
        if (needed != 0) {
            g.hint = {key, needed};
            room = needed;
            continue;
        }
        // One envelope can come back two ways: emit_one returns it directly, or routing leaves
        // exactly one entry in routed.
        if (single || routed.size() == 1) {
            core::Envelope& made = single ? single : routed[0];
            if (sole) {
                // The spare list is handed back again, with its one object refilled from the new
                // envelope.
                ReservedObject<ClosedEnvelopeV>::refill_at(sole, std::move(made));
            } else {
                ReservedObject<ClosedEnvelopeV>::fill_at(PyList_GetItem(list.get(), 0), std::move(made));
                // The new one-slot list becomes the spare, so the next one-envelope answer on any
                // route can refill it once the caller lets it go.
                g.spare_answer = list;
            }
            // Only a routed result of one resets the hint to 1; a single envelope returned
            // directly leaves the hint as it was.
            if (!single) g.hint = {key, 1};
            return list;
        }
        // Records the actual count, so the next emit on this route reserves routed.size() slots up
        // front.
        g.hint = {key, routed.size()};
        // Slot i receives routed[i], so the list keeps the order emit_one produced.
        for (std::size_t i = 0; i < routed.size(); ++i)
            ReservedObject<ClosedEnvelopeV>::fill_at(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)),
                                                   std::move(routed[i]));
        return list;
    }
}

// The envelope of a single-route emit, or None when the route is routed; the object is made before the emit.
PyResult<PyRef> emit_unrouted(const GraphV& g, const core::Route& route, core::SharedPayload payload,
                              core::ProducerRef who, Epoch epoch) {
    // Made before change_graph, so an allocation failure returns before anything is emitted.
    VM_TRY(auto answer, ReservedObject<ClosedEnvelopeV>::make());
    core::Envelope made;
    // The payload and producer are moved in, because this path never retries.
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        made = c.emit_single_if_unrouted(route, std::move(payload), std::move(who), epoch);
    }));
    // An empty result gives None, and the reserved answer object is released without being filled.
    if (!made) return PyRef::borrow(Py_None);
    return std::move(answer).fill(std::move(made));
}

// The producer goes through producer_of and the epoch through epoch_of before reaching the shared
// emit_unrouted path.
PyResult<PyRef> graph_emit_single_if_unrouted(const GraphV& g, const RouteArg& route,
                                                                       PayloadArg payload, const ProducerArg& producer,
                                                                       const EpochOpt& epoch) {
    return emit_unrouted(g, route->route, std::move(payload.block), producer_of(producer), epoch_of(epoch));
}

// Takes the same path as emit_single_if_unrouted, through emit_unrouted, so it answers with the
// same envelope or None.
PyResult<PyRef> graph_emit_single_if_unrouted_with_lineage_no_parents(
    const GraphV& g, const RouteArg& route, PayloadArg payload, const ProducerArg& producer, const EpochOpt& epoch, Text, Text, Text) {
    return emit_unrouted(g, route->route, std::move(payload.block), producer_of(producer), epoch_of(epoch));
}

PyResult<bool> graph_emit_single_if_unrouted_drop(const GraphV& g, const RouteArg& route, PayloadArg payload,
                                                  const ProducerArg& producer, const EpochOpt& epoch) {
    // No answer object is built; the caller learns only whether the envelope was emitted.
    core::ProducerRef who = producer_of(producer);
    bool emitted = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        emitted = c.emit_single_if_unrouted_drop(route->route, std::move(payload.block), std::move(who), epoch_of(epoch));
    }));
    return emitted;
}

// Route and target reach core in a single change_graph call, and the result is core's emitted
// flag.
PyResult<bool> emit_pair(const GraphV& g, const core::Route& route, const core::Route& target,
                         core::SharedPayload payload, core::ProducerRef who, Epoch epoch) {
    bool emitted = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
        emitted = c.emit_single_if_unrouted_and_materializer_drop(route, target, std::move(payload), std::move(who),
                                                                  epoch);
    }));
    return emitted;
}

PyResult<bool> graph_emit_single_if_unrouted_and_materializer_drop(const GraphV& g, const RouteArg& route, RouteArg target,
                                                                   PayloadArg payload, const ProducerArg& producer,
                                                                   const EpochOpt& epoch) {
    return emit_pair(g, route->route, target->route, std::move(payload.block), producer_of(producer), epoch_of(epoch));
}

// The _python variants pass core::default_producer() and no control epoch instead of reading them
// from arguments.
PyResult<bool> graph_emit_single_if_unrouted_and_materializer_drop_python(const GraphV& g, const RouteArg& route,
                                                                          RouteArg target, PayloadArg payload) {
    return emit_pair(g, route->route, target->route, std::move(payload.block), core::default_producer(), std::nullopt);
}

PyResult<bool> graph_emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python(
    const GraphV& g, const RouteArg& route, RouteArg target, PayloadArg payload, std::string, std::string, Text) {
    return emit_pair(g, route->route, target->route, std::move(payload.block), core::default_producer(), std::nullopt);
}

// `answer` is false for the drop variants (nothing to build); else the answer objects are made before the emit,
// as many as it hands back (an emit that would hand back another number changes nothing and says how many), and
// only filled in after it.
PyResult<PyRef> emit_with_materializers(const GraphV& g, const core::Route& route, core::SharedPayload payload,
                                        core::ProducerRef who, Epoch epoch, bool answer) {
    // Unlike emit, this keeps no per-route hint: every call starts at one slot, so an answer of n
    // > 1 envelopes costs one refused attempt first.
    std::size_t room = 1;
    for (;;) {
        // Stays null in drop mode, where nothing is filled in.
        PyRef list;
        if (answer) {
            VM_TRY(list, reserved_list<ClosedEnvelopeV>(room));
        }
        std::optional<core::EnvelopeList> out;
        std::size_t needed = 0;
        VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) {
            // payload and who are not moved, because a retry sends them again; drop mode passes
            // kAnyAnswers instead of a room size, since it has no slots to match.
            out = c.emit_single_if_unrouted_with_materializers(route, payload, who, epoch,
                                                                answer ? room : core::GraphCore::kAnyAnswers, &needed);
        }));
        // Example: materializers that yield 2 envelopes against room 1 set needed to 2, and the
        // loop reserves a 2-slot list and emits again.
        if (needed != 0) {
            room = needed;
            continue;
        }
        // Drop mode answers True or False depending on whether core returned a list; the drop
        // wrappers below compare with Py_True to turn that into a bool.
        if (!answer) return PyRef::borrow(out ? Py_True : Py_False);
        // An empty optional gives None, and the reserved list is discarded without being filled.
        if (!out) return PyRef::borrow(Py_None);
        // Slot i receives the i-th envelope core returned.
        for (std::size_t i = 0; i < out->size(); ++i)
            ReservedObject<ClosedEnvelopeV>::fill_at(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)),
                                                   std::move((*out)[i]));
        return list;
    }
}

PyResult<PyRef> graph_emit_single_if_unrouted_with_lineage_no_parents_and_materializers(
    const GraphV& g, const RouteArg& route, PayloadArg payload, const ProducerArg& producer, const EpochOpt& epoch, Text, Text, Text) {
    // true asks for the answer list of ClosedEnvelope objects.
    return emit_with_materializers(g, route->route, std::move(payload.block), producer_of(producer), epoch_of(epoch),
                                   true);
}

PyResult<bool> graph_emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop(
    const GraphV& g, const RouteArg& route, PayloadArg payload, const ProducerArg& producer, const EpochOpt& epoch, Text, Text, Text) {
    // false selects drop mode: no list is reserved, and only whether core emitted comes back.
    VM_TRY(PyRef done, emit_with_materializers(g, route->route, std::move(payload.block), producer_of(producer),
                                               epoch_of(epoch), false));
    return done.get() == Py_True;
}

// Same drop path, with core::default_producer() and no control epoch in place of arguments.
PyResult<bool> graph_emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python(
    const GraphV& g, const RouteArg& route, PayloadArg payload, Text, Text, Text) {
    VM_TRY(PyRef done, emit_with_materializers(g, route->route, std::move(payload.block), core::default_producer(),
                                               std::nullopt, false));
    return done.get() == Py_True;
}

// Reaches emit_with_materializers exactly as the _python drop method above does, with the default
// producer and no epoch.
PyResult<bool> graph_emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python(
    const GraphV& g, const RouteArg& route, PayloadArg payload, std::string, std::string, Text) {
    VM_TRY(PyRef done, emit_with_materializers(g, route->route, std::move(payload.block), core::default_producer(),
                                               std::nullopt, false));
    return done.get() == Py_True;
}

PyResult<std::uint64_t> graph_lineage_intern_value_count(const GraphV& g) {
    VM_CHECK(read_graph(g.cell, [](const core::GraphCore&) {}));
    return std::uint64_t{0};
}

// --- Retention and materializer pairs ---

PyResult<Ok> graph_configure_retention(const GraphV& g, const RouteArg& route, std::string latest_replay_policy,
                                       std::string durability_class, std::string replay_window,
                                       std::string payload_retention_policy, std::optional<std::uint64_t> history_limit) {
    // Each policy string must be non-empty; the checks run in argument order, so the first empty
    // one is reported, and nothing reaches the graph until all four pass.
    VM_CHECK(require_non_empty_string("latest_replay_policy", latest_replay_policy));
    VM_CHECK(require_non_empty_string("durability_class", durability_class));
    VM_CHECK(require_non_empty_string("replay_window", replay_window));
    VM_CHECK(require_non_empty_string("payload_retention_policy", payload_retention_policy));
    // history_limit is passed as given, so None stays distinct from 0.
    core::RetentionPolicy policy{history_limit, std::move(latest_replay_policy), std::move(durability_class),
                                 std::move(replay_window), std::move(payload_retention_policy)};
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { c.configure_retention(route->route, std::move(policy)); }));
    return Ok{};
}

// Returns core's added flag for the source-to-target pair.
PyResult<bool> graph_register_materialize_bytes(const GraphV& g, RouteArg source, RouteArg target) {
    bool added = false;
    VM_CHECK(change_graph(g.cell, [&](core::GraphCore& c) { added = c.register_materializer(source->route, target->route); }));
    return added;
}

// Each Graph() gets a fresh GraphCell held through a shared_ptr, so copies of the GraphV value
// refer to the same graph.
PyResult<GraphV> graph_new() { return GraphV{std::make_shared<core::GraphCell>()}; }

}  // namespace

template <>
void describe<GraphV>(ClassBuilder<GraphV>& b) {
    // Each method string is the Python signature: $self marks the receiver, a =None default makes
    // that argument optional, and the remaining names line up in order with the parameters of the
    // bound function.
    b.constructor<"Graph()", &graph_new>()
        .method<"register_port($self, route)", &graph_register_port>()
        .method<"compile_no_lineage_materializer_drop_profile($self, route, target_route)",
                &graph_compile_no_lineage_materializer_drop_profile>()
        .method<"release_no_lineage_materializer_drop_profile($self, _profile)",
                &graph_release_no_lineage_materializer_drop_profile>()
        .method<"emit_no_lineage_materializer_drop_profile_python($self, profile, payload)",
                &graph_emit_no_lineage_materializer_drop_profile_python>()
        .method<"configure_retention($self, route, latest_replay_policy, durability_class, replay_window, "
                "payload_retention_policy, history_limit=None)",
                &graph_configure_retention>()
        .method<"read($self, route)", &graph_read>()
        .method<"writable_port($self, route)", &graph_writable_port>()
        .method<"emit($self, route, payload, producer=None, control_epoch=None)", &graph_emit>()
        .method<"emit_single_if_unrouted($self, route, payload, producer=None, control_epoch=None)",
                &graph_emit_single_if_unrouted>()
        .method<"emit_single_if_unrouted_drop($self, route, payload, producer=None, control_epoch=None)",
                &graph_emit_single_if_unrouted_drop>()
        .method<"emit_single_if_unrouted_and_materializer_drop($self, route, target_route, payload, producer=None, "
                "control_epoch=None)",
                &graph_emit_single_if_unrouted_and_materializer_drop>()
        .method<"emit_single_if_unrouted_and_materializer_drop_python($self, route, target_route, payload)",
                &graph_emit_single_if_unrouted_and_materializer_drop_python>()
        .method<"emit_single_if_unrouted_with_lineage_no_parents($self, route, payload, producer=None, "
                "control_epoch=None, trace_id=None, causality_id=None, correlation_id=None)",
                &graph_emit_single_if_unrouted_with_lineage_no_parents>()
        .method<"emit_single_if_unrouted_with_lineage_no_parents_and_materializers($self, route, payload, "
                "producer=None, control_epoch=None, trace_id=None, causality_id=None, correlation_id=None)",
                &graph_emit_single_if_unrouted_with_lineage_no_parents_and_materializers>()
        .method<"emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop($self, route, payload, "
                "producer=None, control_epoch=None, trace_id=None, causality_id=None, correlation_id=None)",
                &graph_emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop>()
        .method<"emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python($self, route, "
                "payload, trace_id=None, causality_id=None, correlation_id=None)",
                &graph_emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python>()
        .method<"emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python($self, route, "
                "payload, trace_id, causality_id, correlation_id=None)",
                &graph_emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python>()
        .method<"emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python($self, route, "
                "target_route, payload, trace_id, causality_id, correlation_id=None)",
                &graph_emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python>()
        .method<"materialize_bytes_one_parent($self, source_route, source_seq_source, target_route, producer=None)",
                &graph_materialize_bytes_one_parent>()
        .method<"register_materialize_bytes($self, source_route, target_route)", &graph_register_materialize_bytes>()
        .method<"unregister_materialize_bytes($self, source_route, target_route)",
                &graph_unregister_materialize_bytes>()
        .method<"register_binding($self, name, binding)", &graph_register_binding>()
        .method<"mailbox($self, name, descriptor=None)", &graph_mailbox>()
        .method<"connect($self, source, sink)", &graph_connect>()
        .method<"disconnect($self, source, sink)", &graph_disconnect>()
        .method<"install($self, loop_ref)", &graph_install>()
        .method<"tick_control_loop($self, name)", &graph_tick_control_loop>()
        .method_noargs<"catalog", &graph_catalog>()
        .method<"describe_route($self, route)", &graph_describe_route>()
        .method<"latest($self, route)", &graph_latest>()
        .method<"replay($self, route)", &graph_replay>()
        .method<"retained_payload_count($self, route)", &graph_retained_payload_count>()
        .method<"payload_by_id($self, payload_id)", &graph_payload_by_id>()
        .method<"retention_snapshot($self, route=None)", &graph_retention_snapshot>()
        .method_noargs<"retention_violations", &graph_retention_violations>()
        .method_noargs<"lineage_intern_value_count", &graph_lineage_intern_value_count>()
        .method_noargs<"topology", &graph_topology>()
        .method_noargs<"validate_graph", &graph_validate_graph>()
        .method_noargs<"credit_snapshot", &graph_credit_snapshot>();
#ifdef VELMORA_TEST_HOOKS
    // Only builds with VELMORA_TEST_HOOKS defined add _state_dump to the class.
    b.method_noargs<"_state_dump", &graph_state_dump>();
#endif
}

}  // namespace velmora::py

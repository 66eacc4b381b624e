// Propagation along connections, the unrouted-only emits and the materializers.
#include <gtest/gtest.h>

#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;
using namespace velmora::core::test;

namespace {

// This gives "display#seq", the form the tests compare against displays().
std::string tag(const Route& r, std::uint64_t seq) { return r->display() + "#" + std::to_string(seq); }

TEST(GraphPropagation, FanOutInConnectOrderOneHopOnly) {
    GraphCore g;
    Route a = raw("a"), b = raw("b"), c = raw("c"), d = raw("d");
    // An unconnected route returns just its own envelope, numbered 1.
    EXPECT_EQ(displays(emit(g, a, bytes("x"), default_producer(), std::nullopt)), (std::vector<std::string>{tag(a, 1)}));
    EXPECT_TRUE(g.connect(a, c));
    EXPECT_TRUE(g.connect(a, b));
    // A duplicate connect returns false and adds no edge, so the count stays at two.
    EXPECT_FALSE(g.connect(a, b));
    EXPECT_EQ(g.edges().size(), 2u);
    EXPECT_TRUE(g.connect(b, d));  // not followed from a: sinks go one hop
    EXPECT_TRUE(g.connect(b, a));  // a cycle is not followed either
    EnvelopeList out = emit(g, a, bytes("payload"), producer("P"), 4);
    // The source's own envelope comes first, numbered 2 after the earlier emit, then the sinks in
    // connect order (c before b). Neither b's edge to d nor its edge back to a adds anything.
    EXPECT_EQ(displays(out), (std::vector<std::string>{tag(a, 2), tag(c, 1), tag(b, 1)}));
    for (const auto& e : out) {
        EXPECT_EQ(e->producer.producer_id, "P");
        EXPECT_EQ(e->control_epoch(), 4u);
        EXPECT_EQ(g.payload_bytes_of(*e).view(), "payload");
        EXPECT_EQ(e->taints.size(), 1u);  // each sink's own SCHED_READY, with its own origin
        EXPECT_EQ(e->taints[0].origin_id, e->route->display());
    }
    // d never received an envelope, since only a's direct sinks are fed.
    EXPECT_EQ(g.find(d)->latest, nullptr);
}

TEST(GraphPropagation, SelfLoopGivesTwoEnvelopesOfTheSameRoute) {
    GraphCore g;
    Route a = raw("a");
    g.connect(a, a);
    // The edge a to a is followed once. The sink copy on a takes the next number, 2, and is not
    // fanned out again.
    EXPECT_EQ(displays(emit(g, a, bytes("x"), default_producer(), std::nullopt)),
              (std::vector<std::string>{tag(a, 1), tag(a, 2)}));
}

TEST(GraphPropagation, UnroutedOnlyEmitsChangeNothingOnARoutedRoute) {
    GraphCore g;
    Route a = raw("a"), b = raw("b");
    g.connect(a, b);
    emit(g, a, bytes("x"), default_producer(), std::nullopt);
    Envelope before = g.find(a)->latest;
    // On a routed route the three unrouted-only forms refuse: null, false and an empty optional
    // respectively.
    EXPECT_EQ(g.emit_single_if_unrouted(a, bytes("y"), default_producer(), std::nullopt), nullptr);
    EXPECT_FALSE(g.emit_single_if_unrouted_drop(a, bytes("y"), default_producer(), std::nullopt));
    EXPECT_FALSE(g.emit_single_if_unrouted_with_materializers(a, bytes("y"), default_producer(), std::nullopt));
    EXPECT_EQ(g.find(a)->latest, before);
    EXPECT_EQ(g.find(a)->history.size(), 1u);
    EXPECT_EQ(g.find(b)->history.size(), 1u);

    // The last edge gone, the route is unrouted again.
    EXPECT_FALSE(g.disconnect(b, a));
    // Disconnect reports true only for an edge that exists. b to a was never connected, and a
    // second removal of a to b finds nothing.
    EXPECT_TRUE(g.disconnect(a, b));
    EXPECT_FALSE(g.disconnect(a, b));
    // Removing a's only outgoing edge clears routed.
    EXPECT_FALSE(g.find(a)->routed);
    // Numbering continues from the routed emit (1), so this gives 2 and the drop form then gives
    // 3.
    EXPECT_EQ(g.emit_single_if_unrouted(a, bytes("y"), default_producer(), std::nullopt)->seq_source, 2u);
    EXPECT_TRUE(g.emit_single_if_unrouted_drop(a, bytes("z"), default_producer(), std::nullopt));
    EXPECT_EQ(g.find(a)->latest->seq_source, 3u);
}

TEST(GraphPropagation, DisconnectKeepsARouteWithSinksLeftRouted) {
    GraphCore g;
    Route a = raw("a"), b = raw("b"), c = raw("c");
    g.connect(a, b);
    g.connect(a, c);
    EXPECT_TRUE(g.disconnect(a, b));
    // a still has c as a sink, so it stays routed and fans out to c alone.
    EXPECT_TRUE(g.find(a)->routed);
    EXPECT_EQ(displays(emit(g, a, bytes("x"), default_producer(), std::nullopt)),
              (std::vector<std::string>{tag(a, 1), tag(c, 1)}));
    // Routes named by a missing edge stay unregistered.
    EXPECT_FALSE(g.disconnect(raw("x"), raw("y")));
    // A failed disconnect does not register the routes it names.
    EXPECT_EQ(g.find(raw("x")), nullptr);
}

TEST(GraphPropagation, SinksShareTheSourceBlock) {
    GraphCore g;
    Route a = raw("a"), b = raw("b");
    g.connect(a, b);
    EnvelopeList out = emit(g, a, bytes("shared"), default_producer(), std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    // The source envelope and its sink copy point at one block. Looking up the sink's payload id
    // still yields the bytes.
    EXPECT_TRUE(GraphTestAccess::same_block(out[0]->payload, out[1]->payload));
    EXPECT_EQ(payload_text(g.payload_by_id(out[1]->payload_id())), "shared");
}

TEST(GraphMaterializers, RegistryAndGeneration) {
    GraphCore g;
    Route a = raw("a"), b = raw("b");
    EXPECT_FALSE(g.has_materializer(a, b));
    EXPECT_FALSE(g.unregister_materializer(a, b));
    // The failed unregister above does not register a.
    EXPECT_EQ(g.find(a), nullptr);
    EXPECT_TRUE(g.register_materializer(a, b));
    EXPECT_FALSE(g.register_materializer(a, b));
    // The generation rises only on a registration or removal that succeeds: 1 after the first
    // register, unchanged by the duplicate, and 2 after the unregister.
    EXPECT_EQ(g.materializer_generation(), 1u);
    EXPECT_TRUE(g.has_materializer(a, b));
    EXPECT_TRUE(g.unregister_materializer(a, b));
    EXPECT_FALSE(g.unregister_materializer(a, b));
    EXPECT_EQ(g.materializer_generation(), 2u);
    // Unregistering empties a's targets but leaves both routes registered.
    EXPECT_TRUE(g.find(a)->targets.empty());
    EXPECT_TRUE(g.find(b)->registered());
}

TEST(GraphMaterializers, FastPathStoresOneBlockUnderBothIds) {
    GraphCore g;
    Route a = raw("a"), b = raw("b");
    g.register_materializer(a, b);
    // With plain routes and no epoch, the pair goes through without marks. The target envelope is
    // attributed to "python" as an Application producer, and one block serves both payload ids.
    EXPECT_TRUE(g.emit_single_if_unrouted_and_materializer_drop(a, b, bytes("bytes"), producer("P"), std::nullopt));
    Envelope ea = g.find(a)->latest, eb = g.find(b)->latest;
    EXPECT_EQ(ea->producer.producer_id, "P");
    EXPECT_EQ(eb->producer.producer_id, "python");
    EXPECT_EQ(eb->producer.kind, producer_kind::Application);
    EXPECT_TRUE(ea->taints.empty() && eb->taints.empty());
    EXPECT_FALSE(ea->control_epoch() || eb->control_epoch());
    auto pa = g.payload_by_id(ea->payload_id()), pb = g.payload_by_id(eb->payload_id());
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->view(), "bytes");
    EXPECT_TRUE(GraphTestAccess::same_block(*pa, *pb));
}

TEST(GraphMaterializers, SlowPathInheritsTheSourceMarks) {
    GraphCore g;
    Route a = raw("a"), b = raw("b");
    g.register_materializer(a, b);
    // With epoch 9 the source gets a SCHED_READY mark, and the target copies that mark and the
    // epoch.
    EXPECT_TRUE(g.emit_single_if_unrouted_and_materializer_drop(a, b, bytes("x"), producer("P"), 9));
    Envelope ea = g.find(a)->latest, eb = g.find(b)->latest;
    ASSERT_EQ(ea->taints.size(), 1u);
    EXPECT_EQ(ea->taints[0].value_id, "SCHED_READY");
    ASSERT_EQ(eb->taints.size(), 1u);
    EXPECT_EQ(eb->taints[0].origin_id, a->display());  // the source's origin, not the target's
    EXPECT_EQ(eb->control_epoch(), 9u);
    // The target's envelope is also appended to its history.
    EXPECT_EQ(g.find(b)->history.back(), eb);

    // A target that marks its own envelopes takes the slow path; an unmarked source leaves its marks alone.
    Route req = route(plane::Write, layer::Raw, variant::Request, "req");
    g.register_materializer(a, req);
    // No epoch means the source carries no marks. The request target then keeps its own
    // COHERENCE_WRITE_PENDING mark under its own origin.
    EXPECT_TRUE(g.emit_single_if_unrouted_and_materializer_drop(a, req, bytes("y"), producer("P"), std::nullopt));
    ASSERT_EQ(g.find(req)->latest->taints.size(), 1u);
    EXPECT_EQ(g.find(req)->latest->taints[0].value_id, "COHERENCE_WRITE_PENDING");
    EXPECT_EQ(g.find(req)->latest->taints[0].origin_id, req->display());
    EXPECT_EQ(g.payload_bytes_of(*g.find(req)->latest).view(), "y");
}

TEST(GraphMaterializers, UnregisteredPairAndRoutedSourceGiveUp) {
    GraphCore g;
    Route a = raw("a"), b = raw("b"), s = raw("sink");
    // An unregistered pair returns false and registers neither route.
    EXPECT_FALSE(g.emit_single_if_unrouted_and_materializer_drop(a, b, bytes("x"), default_producer(), std::nullopt));
    EXPECT_EQ(g.find(a), nullptr);
    EXPECT_EQ(g.find(b), nullptr);
    // The profile path does not test the pair.
    EXPECT_TRUE(g.emit_with_profile(a, b, bytes("x"), default_producer(), std::nullopt));
    // The profile path wrote b's first envelope even though the pair is unregistered.
    EXPECT_EQ(g.find(b)->latest->seq_source, 1u);

    g.register_materializer(a, b);
    g.connect(a, s);
    // Once a has a sink it is routed, so all three forms refuse. a stays at the number its profile
    // emit gave it.
    EXPECT_FALSE(g.emit_single_if_unrouted_and_materializer_drop(a, b, bytes("x"), default_producer(), std::nullopt));
    EXPECT_FALSE(g.emit_with_profile(a, b, bytes("x"), default_producer(), std::nullopt));
    EXPECT_FALSE(g.emit_single_if_unrouted_with_materializers(a, bytes("x"), default_producer(), std::nullopt));
    EXPECT_EQ(g.find(a)->latest->seq_source, 1u);
}

TEST(GraphMaterializers, EveryTargetInRegistrationOrderWithoutFanOut) {
    GraphCore g;
    Route a = raw("a"), t1 = raw("t1"), t2 = route(plane::Write, layer::Raw, variant::Request, "t2"), s = raw("s");
    // With no materializers the result holds only the source's envelope.
    auto alone = g.emit_single_if_unrouted_with_materializers(a, bytes("x"), default_producer(), std::nullopt);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 1u);
    g.register_materializer(a, t1);
    g.register_materializer(a, t2);
    g.connect(t1, s);  // a target that is itself a source is not fanned out
    auto out = g.emit_single_if_unrouted_with_materializers(a, bytes("y"), producer("P"), 3);
    ASSERT_TRUE(out);
    // The source comes first, then the targets in registration order. The edge t1 to s adds
    // nothing.
    EXPECT_EQ(displays(*out), (std::vector<std::string>{tag(a, 2), tag(t1, 1), tag(t2, 1)}));
    for (const auto& e : *out) EXPECT_EQ(g.payload_bytes_of(*e).view(), "y");
    // Target envelopes are attributed to "python", not to the caller's producer.
    EXPECT_EQ((*out)[1]->producer.producer_id, "python");
    // t2's own COHERENCE mark is replaced by the source's marks.
    ASSERT_EQ((*out)[2]->taints.size(), 1u);
    EXPECT_EQ((*out)[2]->taints[0].value_id, "SCHED_READY");
    EXPECT_EQ((*out)[2]->taints[0].origin_id, a->display());
    EXPECT_EQ(g.find(t2)->latest, (*out)[2]);
    EXPECT_EQ(g.find(s)->latest, nullptr);
}

TEST(GraphMaterializers, OneParentFromLatestOrHistory) {
    GraphCore g;
    Route a = route(plane::Write, layer::Raw, variant::Request, "a"), t = raw("t");
    for (int i = 1; i <= 10; ++i) g.emit_single_if_unrouted(a, bytes(numbered("v", i)), default_producer(), std::nullopt);
    // Seq 10 is a's latest envelope; seq 3 is found in its history.
    Envelope latest = g.materialize_one_parent(a, 10, t, producer("P"));
    Envelope older = g.materialize_one_parent(a, 3, t, producer("P"));
    ASSERT_TRUE(latest && older);
    EXPECT_EQ(g.payload_bytes_of(*latest).view(), "v10");
    EXPECT_EQ(g.payload_bytes_of(*older).view(), "v3");
    EXPECT_EQ(older->producer.producer_id, "P");
    ASSERT_EQ(older->taints.size(), 1u);
    EXPECT_EQ(older->taints[0].origin_id, a->display());
    EXPECT_EQ(g.materialize_one_parent(a, 2, t, producer("P")), nullptr);  // trimmed
    // Only the two successful calls wrote to t, so the failed lookup of seq 2 left t's numbering
    // at 2.
    EXPECT_EQ(g.find(t)->latest->seq_source, 2u);
}

}  // namespace

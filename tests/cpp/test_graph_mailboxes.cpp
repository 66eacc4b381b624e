// Mailboxes, write bindings and control loops inside the graph: the result order of a routed emit, drains on
// connect, the cycle guard, payloads of waiting envelopes and the tick's release of the replaced payload.
#include <gtest/gtest.h>

#include "base/fault.hpp"
#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;
namespace base = velmora::base;
using namespace velmora::core::test;

namespace {

std::string tag(const Route& r, std::uint64_t seq) { return r->display() + "#" + std::to_string(seq); }

MailboxState& add_mailbox(GraphCore& g, const std::string& name, MailboxSettings s = {}) {
    g.register_mailbox(MailboxState::make(name, s));
    return const_cast<MailboxState&>(*g.find_mailbox(name));
}

EnvelopeList emit(GraphCore& g, const Route& r, std::string_view text = "x") {
    return test::emit(g, r, bytes(text), default_producer(), std::nullopt);
}

TEST(GraphMailboxes, RegistrationRoutesTheIngressOnly) {
    GraphCore g;
    MailboxState& m = add_mailbox(g, "m");
    EXPECT_TRUE(g.find(m.ingress_route)->routed);
    EXPECT_FALSE(g.find(m.egress_route)->routed);
    EXPECT_TRUE(g.find(m.egress_route)->registered());
    // Disconnecting the last edge from an ingress route keeps it routed.
    Route x = raw("x");
    g.connect(m.ingress_route, x);
    g.disconnect(m.ingress_route, x);
    EXPECT_TRUE(g.find(m.ingress_route)->routed);
}

TEST(GraphMailboxes, WaitingEnvelopesDeliverOnConnectWithTheirOwnBytes) {
    GraphCore g;
    MailboxState& m = add_mailbox(g, "m");  // ingress history cap 1: older payloads leave the store
    for (const char* text : {"one", "two", "three"}) EXPECT_EQ(emit(g, m.ingress_route, text).size(), 1u);
    EXPECT_EQ(m.depth(), 3u);
    EXPECT_FALSE(g.payload_by_id(route_payload_id(m.ingress_route->display(), 1)));
    Route x = raw("x");
    EXPECT_TRUE(g.connect(m.egress_route, x));
    EXPECT_EQ(m.depth(), 0u);
    EXPECT_EQ(m.delivered_messages(), 3u);
    EXPECT_EQ(g.find(x)->latest->seq_source, 3u);
    std::vector<std::string> got;
    for (const auto& e : g.find(x)->history) got.push_back(std::string(e->payload.view()));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

// The result order of a routed emit: own, mirror, sinks each with its mailbox's deliveries, then the route's own
// mailbox's deliveries. A delivery fans out by its own copy of that order (kept for speed): a mailbox whose
// egress route is such a route (which only the engine can make) takes the copy through every step.
TEST(GraphMailboxes, ResultOrderOwnMirrorSinksWithTheirMailboxesThenOwnMailbox) {
    for (bool delivered : {false, true}) {
        SCOPED_TRACE(delivered ? "through a delivery" : "through the writer");
        GraphCore g;
        Route req = route(plane::Write, layer::Raw, variant::Request, "speed", "motor");
        Route desired = route(plane::Write, layer::Shadow, variant::Desired, "speed", "motor");
        Route reported = route(plane::Write, layer::Shadow, variant::Reported, "speed", "motor");
        Route effective = route(plane::Write, layer::Shadow, variant::Effective, "speed", "motor");
        g.register_binding("b", WriteBinding{req, desired, reported, effective, nullptr});
        MailboxState own = MailboxState::make("own", {});
        own.ingress_route = req;
        g.register_mailbox(std::move(own));
        MailboxState& sink_box = add_mailbox(g, "sinkbox");
        Route s1 = raw("s1"), s2 = raw("s2"), after_sink = raw("after-sink"), after_own = raw("after-own");
        g.connect(req, s1);
        g.connect(req, sink_box.ingress_route);
        g.connect(req, s2);
        g.connect(sink_box.egress_route, after_sink);
        g.connect(g.find_mailbox("own")->egress_route, after_own);
        std::vector<std::string> expected;
        Route written = req;
        if (delivered) {
            MailboxState feed = MailboxState::make("feed", {});
            feed.egress_route = req;
            written = feed.ingress_route;
            g.register_mailbox(std::move(feed));
            expected.push_back(tag(written, 1));
        }
        const std::size_t at = expected.size();  // where the route's own envelope is
        for (const std::string& t : {tag(req, 1), tag(desired, 1), tag(s1, 1), tag(sink_box.ingress_route, 1),
                                     tag(sink_box.egress_route, 1), tag(after_sink, 1), tag(s2, 1),
                                     tag(g.find_mailbox("own")->egress_route, 1), tag(after_own, 1)})
            expected.push_back(t);
        EnvelopeList out = test::emit(g, written, bytes("x"), producer("P"), 9);
        ASSERT_EQ(displays(out), expected);
        EXPECT_EQ(out[at + 1]->producer.producer_id, req->display());
        EXPECT_EQ(out[at + 1]->producer.kind, producer_kind::Reconciler);
        for (const auto& e : out) EXPECT_EQ(e->control_epoch(), 9u);
        EXPECT_EQ(out[at + 4]->producer.producer_id, "P");  // a delivery keeps the writer's producer
    }
}

TEST(GraphMailboxes, SelfFeedingMailboxKeepsWhatReturnsQueued) {
    GraphCore g;
    MailboxState& m = add_mailbox(g, "loop");
    EXPECT_TRUE(g.connect(m.egress_route, m.ingress_route));
    EnvelopeList out = emit(g, m.ingress_route, "a");
    // ingress, egress delivery, the delivery's copy on the ingress (queued again, not drained again)
    EXPECT_EQ(displays(out), (std::vector<std::string>{tag(m.ingress_route, 1), tag(m.egress_route, 1),
                                                       tag(m.ingress_route, 2)}));
    EXPECT_EQ(m.depth(), 1u);
    EXPECT_FALSE(m.draining());
    out = emit(g, m.ingress_route, "b");
    EXPECT_EQ(m.depth(), 2u);  // each emit adds one circulating envelope, up to the capacity
    EXPECT_EQ(m.queue().front()->payload.view(), "a");
    EXPECT_EQ(m.queue().back()->payload.view(), "b");
}

TEST(GraphMailboxes, LongChainDeliversWithinTheEmit) {
    GraphCore g;
    std::vector<MailboxState*> boxes;
    for (int i = 0; i < 300; ++i) boxes.push_back(&add_mailbox(g, numbered("m", 1000 + i), {4}));
    for (int i = 0; i + 1 < 300; ++i) g.connect(boxes[i]->egress_route, boxes[i + 1]->ingress_route);
    Route end = raw("end");
    g.connect(boxes.back()->egress_route, end);
    for (std::uint64_t n = 1; n <= 6; ++n) {  // more than a queue holds: nothing may stay behind
        EnvelopeList out = emit(g, boxes.front()->ingress_route, std::to_string(n));
        std::vector<std::string> expected;
        for (auto* b : boxes) {
            expected.push_back(tag(b->ingress_route, n));
            expected.push_back(tag(b->egress_route, n));
        }
        expected.push_back(tag(end, n));
        ASSERT_EQ(displays(out), expected);
        EXPECT_EQ(g.find(end)->latest->payload.view(), std::to_string(n));
    }
    for (auto* b : boxes) {
        EXPECT_EQ(b->depth(), 0u);
        EXPECT_EQ(b->delivered_messages(), 6u);
        EXPECT_FALSE(b->draining());
    }
}

TEST(GraphBindings, ReplacedUnderOneNameBothMirrorDifferentRequests) {
    GraphCore g;
    auto binding = [](const std::string& stream) {
        return WriteBinding{route(plane::Write, layer::Raw, variant::Request, stream),
                            route(plane::Write, layer::Shadow, variant::Desired, stream),
                            route(plane::Write, layer::Shadow, variant::Reported, stream),
                            route(plane::Write, layer::Shadow, variant::Effective, stream), nullptr};
    };
    WriteBinding a = binding("a"), b = binding("b");
    g.register_binding("same", a);
    g.register_binding("same", b);
    EXPECT_EQ(g.bindings().size(), 1u);
    EXPECT_EQ(emit(g, a.request).size(), 2u);
    EXPECT_EQ(emit(g, b.request).size(), 2u);
    WriteBinding bad = binding("c");
    bad.desired = bad.reported;
    EXPECT_THROW(g.register_binding("bad", bad), base::InternalFault);
}

TEST(GraphControlLoops, TickReplacesLatestAndReleasesItsPayload) {
    GraphCore g;
    Route r = route(plane::Write, layer::Ephemeral, variant::Request);  // history cap 0
    ASSERT_TRUE(g.install_control_loop(ControlLoop{"L", {}, r, 0}));
    EXPECT_FALSE(g.install_control_loop(ControlLoop{"L", {raw()}, raw(), 0}));
    EXPECT_EQ(g.tick_control_loop("nope"), nullptr);
    for (int round = 0; round < 3; ++round) {
        emit(g, r);
        Envelope t = g.tick_control_loop("L");
        EXPECT_EQ(g.find(r)->latest, t);
        EXPECT_TRUE(g.find(r)->payloads.empty());  // no orphan left behind
    }
    EXPECT_EQ(GraphTestAccess::control_loops(g).at("L").epoch, 3u);
    // With a history that names the replaced envelope, its payload stays.
    Route kept = raw("kept");
    g.install_control_loop(ControlLoop{"K", {}, kept, 0});
    emit(g, kept);
    g.tick_control_loop("K");
    EXPECT_EQ(stored_seqs(*g.find(kept)), (std::vector<std::uint64_t>{1}));
}

}  // namespace

namespace {

// The engine lets a mailbox be registered again under its name (the Python layer refuses that): the new
// settings and routes replace the old, its waiting queue goes with the old state, and the old ingress no
// longer feeds it.
TEST(GraphMailboxes, RegisteringANameAgainReplacesTheMailbox) {
    GraphCore g;
    MailboxState& m = add_mailbox(g, "m");
    const Route old_ingress = m.ingress_route;
    for (const char* text : {"one", "two"}) EXPECT_EQ(emit(g, old_ingress, text).size(), 1u);
    ASSERT_EQ(m.depth(), 2u);
    MailboxState again = MailboxState::make("m", {.capacity = 3, .overflow_policy = overflow_policy::DropOldest});
    const Route new_ingress = raw("elsewhere");
    again.ingress_route = new_ingress;
    g.register_mailbox(std::move(again));
    const MailboxState& box = *g.find_mailbox("m");
    EXPECT_EQ(&box, &m);  // replaced in place: handles to it stay valid
    EXPECT_EQ(box.capacity, 3u);
    EXPECT_EQ(box.overflow_policy, overflow_policy::DropOldest);
    EXPECT_EQ(box.depth(), 0u);
    EXPECT_EQ(box.ingress_route, new_ingress);
    EXPECT_EQ(g.find(new_ingress)->mailbox_in.get(), &box);
    EXPECT_TRUE(g.find(new_ingress)->routed);
    EXPECT_EQ(g.find(old_ingress)->mailbox_in.get(), nullptr);
    EXPECT_EQ(g.find(box.egress_route)->mailbox_out.get(), &box);
    EXPECT_EQ(emit(g, new_ingress, "three").size(), 1u);
    EXPECT_EQ(box.depth(), 1u);
}

}  // namespace

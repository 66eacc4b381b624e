// An emit whose count of envelopes is known only once its propagation has run, made with another number of
// answers ready: it is undone under the same call, hands back no envelope, says how many it needs, and leaves
// the graph as it was with its change mark clear (running out of memory next would not poison the cell); made
// again with that number, it does its work once. And a journaled call that succeeds lets go of what its journal
// held: what it replaced is freed with the call, not with the next one.
#include <gtest/gtest.h>

#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;
using namespace velmora::core::test;

namespace {

const Route in = mailbox_ingress_route("m"), out = mailbox_egress_route("m"), end = raw("end");

// A mailbox's ingress and egress both connected to `end`: an emit into the ingress writes `end` on two paths
// (directly, and through the mailbox's delivery), so it cannot be planned and runs journaled.
void two_paths(GraphCore& g) {
    MailboxSettings settings;
    settings.capacity = 4;
    g.register_mailbox(MailboxState::make("m", settings));
    g.connect(in, end);
    g.connect(out, end);
}

TEST(GraphCountedEmit, AnotherCountIsUndoneAndSaysHowMany) {
    GraphCore g;
    two_paths(g);
    EnvelopeList first = emit(g, in, bytes("first"), producer("p"), std::nullopt);
    ASSERT_FALSE(GraphTestAccess::plans(g, in));
    const std::string before = g.dump_state();
    for (std::size_t answers : {std::size_t{1}, first.size() + 1}) {
        SCOPED_TRACE(answers);
        SharedPayload payload = bytes("x");
        ProducerRef who = producer("p");
        EnvelopeList routed;
        std::size_t needed = 0;
        g.clear_change_mark();  // as the graph's cell does before each call
        EXPECT_EQ(g.emit_one(in, payload, who, std::nullopt, routed, answers, &needed), nullptr);
        EXPECT_EQ(needed, first.size());
        EXPECT_TRUE(routed.empty());
        EXPECT_FALSE(g.change_begun());
        EXPECT_EQ(g.dump_state(), before);
        EXPECT_EQ(payload.view(), "x");  // left to the caller, who emits it again
    }
    SharedPayload payload = bytes("x");
    ProducerRef who = producer("p");
    EnvelopeList routed;
    std::size_t needed = 0;
    g.clear_change_mark();
    EXPECT_EQ(g.emit_one(in, payload, who, std::nullopt, routed, first.size(), &needed), nullptr);
    EXPECT_EQ(needed, 0u);
    const std::vector<std::string> once{in->display() + "#2", end->display() + "#3", out->display() + "#2",
                                        end->display() + "#4"};
    EXPECT_EQ(displays(routed), once);
}

TEST(GraphCountedEmit, AJournaledCallLetsGoOfWhatItReplaced) {
    GraphCore g;
    two_paths(g);
    for (const Route& r : {in, out, end})
        g.configure_retention(r, RetentionPolicy{1, "latest_only", "memory", "w", "separate_store"});
    emit(g, in, bytes("a"), producer("p"), std::nullopt);
    ASSERT_FALSE(GraphTestAccess::plans(g, in));
    const SharedPayload first = g.latest(in)->payload;
    EXPECT_GT(first.holders(), 1u);
    emit(g, in, bytes("b"), producer("p"), std::nullopt);  // every route's "a" is trimmed and released
    EXPECT_EQ(first.holders(), 1u);
}

}  // namespace

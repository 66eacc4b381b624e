// The short cuts of the emit path: the route lookup (the remembered last route and the index) must find the
// one state of a route, whichever key object names it, and the remembered audit slot must always be the
// writer's own "write" entry, whatever pruning and other writers did to the list in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "test_graph_support.hpp"

using namespace velmora::core;
using namespace velmora::core::test;

namespace {

TEST(GraphLookup, EqualKeyObjectsShareOneStateAndADroppedKeyLeavesNoAlias) {
    GraphCore g;
    Route a = raw("a");
    Route a_again = raw("a");  // equal contents, another object
    Route other_schema = route(plane::Read, layer::Raw, variant::Payload, "a", "other.schema");  // same display
    g.register_route(a);
    const Route order[] = {a_again, a, a_again, other_schema, a, other_schema, a_again};
    for (const Route& r : order) g.emit_single_if_unrouted(r, bytes("x"), default_producer(), std::nullopt);
    EXPECT_EQ(g.find(a), g.find(a_again));
    EXPECT_NE(g.find(a), g.find(other_schema));
    EXPECT_EQ(seqs(g.find(a)->history), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(seqs(g.find(other_schema)->history), (std::vector<std::uint64_t>{1, 2}));

    // Keys made and dropped one after another may reuse one address; each must still reach its own route.
    for (int round = 0; round < 3; ++round)
        for (const char* stream : {"p", "q", "r"}) g.emit_single_if_unrouted(raw(stream), bytes("y"), default_producer(), std::nullopt);
    for (const char* stream : {"p", "q", "r"}) {
        const RouteState* st = g.find(raw(stream));
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->route->stream(), stream);
        EXPECT_EQ(seqs(st->history), (std::vector<std::uint64_t>{1, 2, 3}));
    }
    EXPECT_EQ(g.catalog().size(), 5u);
    EXPECT_EQ(g.find(raw("never")), nullptr);
}

TEST(GraphLookup, EveryRouteIsFoundAgainAsTheIndexGrows) {
    GraphCore g;
    std::vector<const RouteState*> made;
    for (int i = 0; i < 300; ++i) {
        made.push_back(&g.register_route(raw(numbered("s", i))));
        if (i % 37 != 0) continue;
        for (int j = 0; j <= i; ++j) ASSERT_EQ(g.find(raw(numbered("s", j))), made[j]) << i << " " << j;
    }
    for (int i = 0; i < 300; ++i) {
        const Route again = raw(numbered("s", i));
        EXPECT_EQ(g.find(again), made[i]);
        EXPECT_EQ(made[i]->route->stream(), numbered("s", i));
        EXPECT_EQ(&g.register_route(again), made[i]);
    }
    EXPECT_EQ(g.find(raw("s300")), nullptr);
    EXPECT_EQ(g.catalog().size(), 300u);
}

// Checks the audit list after a write of `writer` that made the route's latest envelope number `seq`: one
// "write" entry per producer, the writer's carrying that number, and the remembered slot on its own entry.
// A shared emit records its entry against the window from before the emit, so when the new number lies
// outside that window (no history, or a rewound route) the entry can be pruned at once (`may_be_pruned`).
void check_audit(const RouteState& st, std::string_view writer, std::uint64_t seq, bool may_be_pruned) {
    std::map<std::string, int> writes;
    for (const AuditEntry& a : st.audit)
        if (a.action == AuditAction::Write) ++writes[a.actor];
    for (const auto& [actor, n] : writes) EXPECT_EQ(n, 1) << actor;
    auto mine = std::find_if(st.audit.begin(), st.audit.end(),
                             [&](const AuditEntry& a) { return a.action == AuditAction::Write && a.actor == writer; });
    if (mine != st.audit.end()) {
        EXPECT_EQ(mine->seq_source, seq);
        EXPECT_FALSE(mine->payload_id.has_value());
    } else {
        EXPECT_TRUE(may_be_pruned) << writer;
    }
    if (st.audit_writer_slot < st.audit.size()) {
        const AuditEntry& slot = st.audit[st.audit_writer_slot];
        EXPECT_EQ(slot.action, AuditAction::Write);
        EXPECT_EQ(slot.actor, st.audit_writer.view());
    }
}

TEST(GraphAudit, TheRememberedWriterSlotFollowsPruningAndOtherWriters) {
    const std::vector<Route> routes = {raw("a"), raw("b")};
    // Held producers carry one shared text from write to write; fresh ones carry an equal text of their own.
    const std::vector<ProducerRef> held = {producer("w0"), producer("w1"), producer("w2"), default_producer()};
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        GraphCore g;
        for (int step = 0; step < 300; ++step) {
            const Route& r = routes[rng() % routes.size()];
            const std::size_t who = rng() % held.size();
            ProducerRef p = rng() % 3 ? held[who] : ProducerRef{std::string(held[who].producer_id.view()), held[who].kind};
            switch (rng() % 6) {
                case 0: {
                    static const char* replay[] = {"bounded_history", "latest_only", "none", "unbounded"};
                    std::optional<std::uint64_t> limit;
                    if (rng() % 2) limit = rng() % 4;
                    g.configure_retention(r, {limit, replay[rng() % 4], "memory", "w", "separate_store"});
                    continue;
                }
                case 1: g.open_latest(r); continue;
                case 2: {
                    const RouteState* st = g.find(r);
                    if (!st || !st->latest) continue;
                    tick_at(g, r, rng() % (st->latest->seq_source + 1));
                    continue;
                }
                case 3: {
                    Envelope e = g.emit_single_if_unrouted(r, bytes("x"), p, std::nullopt);
                    check_audit(*g.find(r), p.producer_id.view(), e->seq_source, false);
                    break;
                }
                default: {
                    const RouteState* before = g.find(r);
                    const std::uint64_t next = before && before->latest ? before->latest->seq_source + 1 : 1;
                    const bool outside = before && (before->history.empty() || next < before->history.front()->seq_source);
                    ASSERT_TRUE(g.emit_single_if_unrouted_drop(r, bytes("x"), p, std::nullopt));
                    check_audit(*g.find(r), p.producer_id.view(), g.find(r)->latest->seq_source, outside);
                    break;
                }
            }
            if (HasFailure()) return;
        }
    }
}

}  // namespace

// Random sequences of graph operations, checked after every step against the bookkeeping invariants: each
// route's store holds the sequence numbers its latest envelope and history name, under the newest block with
// that number, and nothing else (control-loop ticks that rewind a route's numbering included); every retained
// envelope still reads its own bytes; histories keep their caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;
using namespace velmora::core::test;

namespace {

// Builds the expected store contents from the route's own envelopes and compares them with what is
// stored. History is walked in order and latest is written last, so when a rewind repeats a number
// the later envelope wins. For example, history seqs 1,2,3,1 keep the second envelope for 1.
void check_route(const GraphCore& g, const RouteState& st) {
    SCOPED_TRACE(st.route->display());
    // std::map keeps its keys ascending, so the expected list built from it is already sorted.
    std::map<std::uint64_t, const ClosedEnvelope*> newest;  // sequence number -> newest retained envelope
    for (const auto& e : st.history) newest[e->seq_source] = e.get();
    // Latest counts only when route_formed_id() is truthy. Otherwise only history names sequence
    // numbers.
    if (st.latest && st.latest->route_formed_id()) newest[st.latest->seq_source] = st.latest.get();

    std::vector<std::uint64_t> expected;
    for (const auto& [seq, e] : newest) expected.push_back(seq);
    const std::vector<std::uint64_t> stored = stored_seqs(st);
    // Exact equality: the store may neither miss a named number nor keep one that no retained
    // envelope names.
    ASSERT_EQ(stored, expected);
    ASSERT_TRUE(std::is_sorted(stored.begin(), stored.end()) && std::adjacent_find(stored.begin(), stored.end()) == stored.end());
    // Entries whose number is not named already failed the assertion above. Each named one must
    // hold the very block of the newest envelope with that number, not merely equal bytes.
    for (const auto& p : st.payloads)
        if (newest.count(p.seq)) {
            EXPECT_TRUE(GraphTestAccess::same_block(p.block, newest[p.seq]->payload)) << p.seq;
        }

    // A descent is an adjacent pair whose number does not rise. Equal numbers count too, so
    // history seqs 1,2,3,1,2 give one descent (3 then 1).
    std::size_t descents = 0;
    for (std::size_t i = 1; i < st.history.size(); ++i)
        descents += st.history[i - 1]->seq_source >= st.history[i]->seq_source;
    EXPECT_EQ(st.history_descents, descents);
    // A cap is optional and checked only when set.
    if (st.cap) {
        EXPECT_LE(st.history.size(), *st.cap);
    }

    // The graph's lookup of an envelope's bytes must match the envelope's own payload, and the
    // logical length must match its size.
    auto own_bytes = [&](const ClosedEnvelope& e) {
        EXPECT_EQ(g.payload_bytes_of(e).view(), e.payload.view());
        EXPECT_EQ(e.logical_length_bytes(), e.payload.size());
    };
    for (const auto& e : st.history) own_bytes(*e);
    if (st.latest && st.latest->route_formed_id()) own_bytes(*st.latest);
}

TEST(GraphInvariants, RandomOperationsKeepTheStoreAndHistoriesConsistent) {
    // Two of the routes differ only in schema id, so they form the same payload ids.
    const std::vector<Route> routes = {
        raw("a"),
        route(plane::Read, layer::Raw, variant::Payload, "a", "other.schema"),
        raw("b"),
        route(plane::Write, layer::Raw, variant::Request, "req"),
        route(plane::Read, layer::Ephemeral, variant::Event, "eph"),
        route(plane::Write, layer::Internal, variant::Request, "int"),
    };
    // Each seed drives a deterministic mt19937, so a failure replays from the seed named by
    // SCOPED_TRACE.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&] { return routes[rng() % routes.size()]; };
        // One draw in three gives an epoch from 0 to 3; the rest give none.
        auto epoch = [&] { return rng() % 3 == 0 ? std::optional<std::uint64_t>(rng() % 4) : std::nullopt; };
        GraphCore g;
        for (int step = 0; step < 400; ++step) {
            const std::string text = numbered("p", step);
            switch (rng() % 12) {
                case 0: emit(g, pick(), bytes(text), default_producer(), epoch()); break;
                case 1: g.emit_single_if_unrouted(pick(), bytes(text), producer(numbered("w", rng() % 3)), epoch()); break;
                case 2: g.emit_single_if_unrouted_drop(pick(), bytes(text), producer(numbered("w", rng() % 3)), epoch()); break;
                case 3: g.emit_single_if_unrouted_and_materializer_drop(pick(), pick(), bytes(text), default_producer(), epoch()); break;
                case 4: g.emit_with_profile(pick(), pick(), bytes(text), default_producer(), epoch()); break;
                case 5: g.emit_single_if_unrouted_with_materializers(pick(), bytes(text), default_producer(), epoch()); break;
                case 6: g.materialize_one_parent(pick(), rng() % 12, pick(), default_producer()); break;
                // Two times in three this connects the pair; otherwise it disconnects it.
                case 7: rng() % 3 ? (void)g.connect(pick(), pick()) : (void)g.disconnect(pick(), pick()); break;
                case 8: rng() % 2 ? (void)g.register_materializer(pick(), pick()) : (void)g.unregister_materializer(pick(), pick()); break;
                case 9: {
                    static const char* replay[] = {"bounded_history", "latest_only", "none", "unbounded"};
                    std::optional<std::uint64_t> limit;
                    // Half the time a limit from 0 to 4 is set; otherwise the limit stays empty.
                    if (rng() % 2) limit = rng() % 5;
                    g.configure_retention(pick(), {limit, replay[rng() % 4], "memory", "w", "separate_store"});
                    break;
                }
                case 10: {
                    // A control-loop tick rewinds the route's numbering.
                    Route r = pick();
                    const RouteState* st = g.find(r);
                    // Only a route with a latest envelope is ticked, since the rewind target is
                    // bounded by its number.
                    if (!st || !st->latest) break;
                    // The target lies in [0, latest seq]. For example, a latest seq of 5 gives a
                    // target from 0 to 5.
                    tick_at(g, r, rng() % (st->latest->seq_source + 1));
                    break;
                }
                case 11: g.open_latest(pick()); break;
            }
            // Every known route is checked after every step, not just the one touched.
            for (const Route& r : routes)
                if (const RouteState* st = g.find(r)) check_route(g, *st);
            // An ASSERT inside check_route returns only from that helper. This stops the seed at
            // the first fatal failure.
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

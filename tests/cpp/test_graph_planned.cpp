// A routed emit planned ahead against the same emit run journaled: on twin graphs of random shape (sinks,
// cycles, mailboxes of every capacity and overflow policy, a write binding, retention caps), every emit must
// hand back the same envelopes and leave both graphs the same, as the graph's whole-state dump shows it, down
// to the store's stamps, which give the order of the writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;
using namespace velmora::core::test;

namespace {

// Everything of an envelope but its time.
std::string describe(const ClosedEnvelope& e) {
    // The per-emit comparison sees only what this string holds. A field left out here is checked
    // only through the later dump_state comparison.
    std::string s = e.route->display() + "#" + std::to_string(e.seq_source) + " by " + e.producer.producer_id.str() +
                    "/" + std::to_string(e.producer.kind) + " epoch " +
                    (e.control_epoch() ? std::to_string(*e.control_epoch()) : "-") + " [" +
                    std::string(e.payload.view()) + "] id " + e.payload_id() + " " + std::string(e.clock_domain()) +
                    " " + std::string(e.credit_class()) + " marks";
    // Marks are appended in their stored order, so the same marks in a different order still
    // differ.
    for (const TaintMark& m : e.taints) s += " " + m.value_id + "@" + m.origin_id;
    return s;
}
// A null envelope prints a placeholder instead of being dereferenced.
std::string describe(const Envelope& e) { return e ? describe(*e) : "<none>"; }

std::vector<std::string> describe(const EnvelopeList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(describe(e));
    return out;
}

// Every mutation draws its random values once and applies them to both graphs in the same order.
// The graphs can therefore differ only where the two emit paths differ.
TEST(GraphPlannedPropagation, AnswersAndChangesAsTheJournaledOne) {
    static const std::uint8_t policies[] = {overflow_policy::Block, overflow_policy::DropOldest,
                                            overflow_policy::DropNewest, overflow_policy::CoalesceLatest,
                                            overflow_policy::RejectWrite};
    // These count emits by whether GraphTestAccess::plans reported a plan for the route just
    // before the emit.
    std::size_t planned = 0, journaled = 0;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        GraphCore planned_graph, journaled_graph;
        GraphCore* both[] = {&planned_graph, &journaled_graph};
        std::vector<Route> nodes;
        for (int i = 0; i < 5; ++i) nodes.push_back(raw(numbered("r", i)));
        Route req = route(plane::Write, layer::Raw, variant::Request, "speed", "motor");
        Route desired = route(plane::Write, layer::Shadow, variant::Desired, "speed", "motor");
        Route reported = route(plane::Write, layer::Shadow, variant::Reported, "speed", "motor");
        Route effective = route(plane::Write, layer::Shadow, variant::Effective, "speed", "motor");
        nodes.push_back(req);
        nodes.push_back(desired);
        // About half the seeds add the write binding, so the binding's mirror is exercised both
        // present and absent.
        const bool bound = rng() % 2;
        for (GraphCore* g : both) {
            // The routes are registered first so that edges and emits can name them from the first
            // step.
            for (const Route& r : nodes) g->register_route(r);
            if (bound) g->register_binding("b", WriteBinding{req, desired, reported, effective, nullptr});
        }
        const int boxes = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < boxes; ++i) {
            MailboxSettings settings;
            // One draw in four gives a capacity of 0 or 1; the rest give 1 to 4.
            settings.capacity = rng() % 4 == 0 ? rng() % 2 : 1 + rng() % 4;
            settings.overflow_policy = policies[rng() % std::size(policies)];
            for (GraphCore* g : both) g->register_mailbox(MailboxState::make(numbered("m", i), settings));
            // The mailbox routes join the pool, so edges, retention and emits can land on them.
            nodes.push_back(mailbox_ingress_route(numbered("m", i)));
            nodes.push_back(mailbox_egress_route(numbered("m", i)));
        }
        auto pick = [&] { return nodes[rng() % nodes.size()]; };
        for (int step = 0; step < 120; ++step) {
            // The draw splits 3/10 connect, 1/10 disconnect, 1/10 retention and 5/10 emit.
            const unsigned what = rng() % 10;
            if (what < 3) {
                // Both routes are drawn before the loop over the graphs, so each graph gets the
                // same pair and the rng advances once.
                const Route a = pick(), b = pick();
                for (GraphCore* g : both) g->connect(a, b);
            } else if (what == 3) {
                const Route a = pick(), b = pick();
                for (GraphCore* g : both) g->disconnect(a, b);
            } else if (what == 4) {
                static const char* replay[] = {"bounded_history", "latest_only", "none", "unbounded"};
                std::optional<std::uint64_t> limit;
                // Half the time a limit from 0 to 3 is set.
                if (rng() % 2) limit = rng() % 4;
                const Route r = pick();
                const RetentionPolicy policy{limit, replay[rng() % 4], "memory", "w", "separate_store"};
                for (GraphCore* g : both) g->configure_retention(r, policy);
            } else {
                const Route r = pick();
                const std::string text = numbered("p", step);
                const auto epoch = rng() % 3 == 0 ? std::optional<std::uint64_t>(rng() % 4) : std::nullopt;
                const ProducerRef who = producer(numbered("w", static_cast<int>(rng() % 2)));
                // Asking only the planned graph is enough, because the graphs were equal at the
                // end of the last step. An unrouted pick skips the step, dump check included,
                // since nothing changed.
                const RouteState* st = planned_graph.find(r);
                if (!st || !st->routed) continue;
                (GraphTestAccess::plans(planned_graph, r) ? planned : journaled) += 1;
                // The same emit runs on the planned graph through the usual emit and on its twin
                // through the journaled path.
                const EnvelopeList a = emit(planned_graph, r, bytes(text), who, epoch);
                const EnvelopeList b = GraphTestAccess::emit_journaled(journaled_graph, r, bytes(text), who, epoch);
                ASSERT_EQ(describe(a), describe(b)) << step;
            }
            // The whole state is compared after every step, including steps that only changed
            // edges or retention.
            ASSERT_EQ(planned_graph.dump_state(), journaled_graph.dump_state()) << step;
        }
    }
    // Both ways were tried, many times each.
    EXPECT_GT(planned, 500u);
    // Sixty seeds of up to 120 steps, about half of them emits, leave room for both thresholds.
    // Falling short of either means one path went largely untested.
    EXPECT_GT(journaled, 500u);
}

}  // namespace

// The graph core: registration, the envelope builder, retention, the payload store and the audit log.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fault.hpp"
#include "core/graph_cell.hpp"
#include "platform/system.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;
namespace base = velmora::base;
using namespace velmora::core::test;

namespace {

// One row of expected registration defaults for a route shape. The replay policy is checked twice
// because the descriptor and the retention policy carry separate fields that need not agree.
struct DefaultCase {
    Route r;
    std::string_view clock_domain, credit_class, open_policy;
    std::uint8_t producer_kind;
    std::optional<std::uint64_t> cap;
    std::string_view descriptor_replay, policy_replay;
};

// Registering each route shape must fill in its descriptor and retention defaults, and an emit on
// the registered route must copy the descriptor's clock domain, credit class and capabilities into
// the envelope.
TEST(GraphRegistration, DefaultsByPlaneAndLayer) {
    // Most shapes get cap 8 with a descriptor replay of "latest_only" and a policy replay of
    // "bounded_history". Ephemeral write requests get cap 0 with "none" in both fields. Internal
    // query requests get cap 1 with "latest_only" in both fields.
    const DefaultCase cases[] = {
        {route(plane::Write, layer::Raw, variant::Desired), "control_epoch", "control", "lazy", producer_kind::Application,
         8, "latest_only", "bounded_history"},
        {route(plane::Write, layer::Ephemeral, variant::Request), "ephemeral", "control", "lazy",
         producer_kind::Application, 0, "none", "none"},
        {route(plane::Read, layer::Bulk, variant::Payload), "monotonic", "bulk_payload", "lazy_external",
         producer_kind::Application, 8, "latest_only", "bounded_history"},
        {route(plane::Query, layer::Internal, variant::QueryRequest), "monotonic", "default", "owner_only",
         producer_kind::Mailbox, 1, "latest_only", "latest_only"},
        {route(plane::Read, layer::Raw, variant::Meta), "monotonic", "default", "lazy", producer_kind::Device, 8,
         "latest_only", "bounded_history"},
        {route(plane::Write, layer::Shadow, variant::Reported), "control_epoch", "control", "lazy",
         producer_kind::Reconciler, 8, "latest_only", "bounded_history"},
        {route(plane::Debug, layer::Logical, variant::Event), "monotonic", "default", "lazy",
         producer_kind::QueryService, 8, "latest_only", "bounded_history"},
    };
    GraphCore g;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r->display());
        // register_route hands back the route's state, so the descriptor and policy are read
        // straight from it.
        const RouteState& st = g.register_route(c.r);
        const PortDescriptor& d = *st.descriptor;
        EXPECT_EQ(d.clock_domain, c.clock_domain);
        EXPECT_EQ(d.credit_class, c.credit_class);
        EXPECT_EQ(d.payload_open_policy, c.open_policy);
        EXPECT_EQ(d.default_producer.kind, c.producer_kind);
        EXPECT_EQ(d.default_producer.producer_id, "dev-1");
        EXPECT_EQ(d.latest_replay_policy, c.descriptor_replay);
        EXPECT_EQ(st.policy.latest_replay_policy, c.policy_replay);
        EXPECT_EQ(st.cap, c.cap);
        // For a registered route, history_cap reports the same cap the state holds.
        EXPECT_EQ(g.history_cap(c.r), c.cap);
        EXPECT_EQ(d.human_description, "Velmora port for " + c.r->display());
        Envelope e = g.emit_single_if_unrouted(c.r, bytes("x"), default_producer(), std::nullopt);
        EXPECT_EQ(e->clock_domain(), c.clock_domain);
        EXPECT_EQ(e->credit_class(), c.credit_class);
        EXPECT_TRUE(std::ranges::equal(e->capabilities(), d.capabilities));
    }
    // cases[2] is the bulk payload route, whose descriptor also carries chunking, transports and
    // an external payload store.
    const PortDescriptor& bulk = *g.find(cases[2].r)->descriptor;
    EXPECT_EQ(bulk.chunking, "recommended");
    EXPECT_EQ(std::vector<std::string_view>(bulk.transports.begin(), bulk.transports.end()),
              (std::vector<std::string_view>{"memory", "bulk_link"}));
    EXPECT_FALSE(bulk.inline_payload_enabled);
    EXPECT_EQ(bulk.payload_retention_policy, "external_store");
    // cases[1] is the ephemeral request route: it requires a TTL, and the lease holder is the
    // default producer's id.
    const PortDescriptor& eph = *g.find(cases[1].r)->descriptor;
    EXPECT_EQ(eph.expiry_policy, "ttl_required");
    EXPECT_EQ(eph.lease_holder, std::optional<std::string>("dev-1"));
    // cases[0] is the raw desired write route. Its policy limit of 8 comes with a replay window
    // named after that limit.
    const RetentionPolicy raw_policy = g.find(cases[0].r)->policy;
    EXPECT_EQ(raw_policy.history_limit, 8u);
    EXPECT_EQ(raw_policy.replay_window, "last_8");
    EXPECT_EQ(raw_policy.payload_retention_policy, "separate_store");
}

// history_cap answers for an unknown route from its layer's default (0 for an ephemeral layer)
// without creating any state for it.
TEST(GraphRegistration, UnregisteredRouteUsesLayerDefaultCapAndRegistersNothing) {
    GraphCore g;
    Route r = route(plane::Read, layer::Ephemeral, variant::Event);
    EXPECT_EQ(g.history_cap(r), 0u);
    EXPECT_EQ(g.find(r), nullptr);
}

// A route key that skipped validation is refused at registration. The fault message is the
// validation text behind a fixed prefix.
TEST(GraphRegistration, InvalidRouteIsAnInternalFault) {
    struct Case {
        std::uint8_t plane, layer, variant;
        std::string message;
    };
    const Case cases[] = {
        {plane::Read, layer::Shadow, variant::Request, "variant request is not valid for plane read"},
        {plane::Write, layer::Shadow, variant::Request, "write request routes must not use the shadow layer"},
        {plane::Read, layer::Shadow, variant::Meta, "shadow routes are only valid under the write plane"},
    };
    for (const auto& c : cases) {
        // A fresh graph for each case, so no case sees state left by an earlier one.
        GraphCore g;
        // A key made directly, past the checks every constructor applies.
        Route bad = std::make_shared<const RouteKey>(NamespaceKey{c.plane, c.layer, "o"}, "f", "s", c.variant,
                                                     SchemaKey{"x", 1});
        // register_route must throw here; reaching ADD_FAILURE means it returned normally.
        try {
            g.register_route(bad);
            ADD_FAILURE() << "no fault for " << c.message;
        } catch (const base::InternalFault& f) {
            EXPECT_EQ(f.message, "invalid route registered: " + c.message);
        }
        // The failed registration still leaves a state to find, but that state reports itself as
        // not registered.
        EXPECT_FALSE(g.find(bad)->registered());
    }
}

// Retention is reconfigured after 12 emits on a raw route. By then the default cap of 8 has
// already trimmed the history to 8 envelopes.
TEST(GraphRetention, ConfigureRetentionCapsAndRewritesTheDescriptor) {
    struct Case {
        std::string replay;
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> stored_limit;
        std::optional<std::uint64_t> cap;
    };
    // Replay names must match exactly. With no limit, "bounded_history" gets a limit of 8.
    // "latest_only" caps at 1 and "none" caps at 0, whatever the limit. A name differing only in
    // case, or with a leading space, leaves the route uncapped. The leading-space name is not
    // given a default limit either.
    const Case cases[] = {
        {"bounded_history", std::nullopt, 8, 8},
        {"bounded_history", 0, 0, 0},
        {"latest_only", 5, 5, 1},
        {"none", 9, 9, 0},
        {"Bounded_history", 3, 3, std::nullopt},
        {" bounded_history", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replay);
        GraphCore g;
        Route r = raw();
        for (int i = 0; i < 12; ++i) g.emit_single_if_unrouted(r, bytes("x"), default_producer(), std::nullopt);
        // The descriptor's replay window is rewritten from the policy, so it must read "latest"
        // afterwards.
        RetentionPolicy stored = g.configure_retention(r, {c.limit, c.replay, "memory", "latest", "separate_store"});
        EXPECT_EQ(stored.history_limit, c.stored_limit);
        const RouteState& st = *g.find(r);
        EXPECT_EQ(st.cap, c.cap);
        EXPECT_EQ(st.descriptor->latest_replay_policy, c.replay);
        EXPECT_EQ(st.descriptor->replay_window, "latest");
        // The history can only shrink from its 8 envelopes. A cap of 1 keeps 1, a cap of 0 keeps
        // 0, and no cap keeps all 8.
        std::size_t kept = c.cap ? std::min<std::size_t>(*c.cap, 8) : 8;
        EXPECT_EQ(st.history.size(), kept);
        // The store keeps the history's payloads and the latest one.
        EXPECT_EQ(st.payloads.size(), std::max<std::size_t>(kept, 1));
    }
}

// Lowering the cap from 8 to 2 trims the history and the payload store at once, without waiting
// for the next emit.
TEST(GraphRetention, LoweringTheCapReleasesAtOnceAndAPolicySurvivesRegistration) {
    GraphCore g;
    Route r = raw();
    for (int i = 0; i < 8; ++i) g.emit_single_if_unrouted(r, bytes("x"), default_producer(), std::nullopt);
    g.configure_retention(r, {2, "bounded_history", "memory", "last_2", "separate_store"});
    EXPECT_EQ(seqs(g.find(r)->history), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(stored_seqs(*g.find(r)), (std::vector<std::uint64_t>{7, 8}));
    // The payload for seq 6 is gone from the store as soon as the cap drops.
    EXPECT_FALSE(g.payload_by_id(route_payload_id(r->display(), 6)));

    // A policy set before the route is registered is not replaced by registration's defaults.
    // "latest_only" still keeps one envelope after three emits.
    Route fresh = raw("fresh");
    g.configure_retention(fresh, {std::nullopt, "latest_only", "memory", "latest", "separate_store"});
    g.register_route(fresh);
    for (int i = 0; i < 3; ++i) g.emit_single_if_unrouted(fresh, bytes("x"), default_producer(), std::nullopt);
    EXPECT_EQ(g.find(fresh)->history.size(), 1u);
}

// Two emits on one route number from 1, and the first envelope's payload reference and envelope
// fields are checked.
TEST(GraphEmit, SequenceNumbersPayloadIdsAndEnvelopeFields) {
    GraphCore g;
    Route r = route(plane::Write, layer::Shadow, variant::Desired, "speed", "motor.speed", 3);
    Envelope first = g.emit_single_if_unrouted(r, bytes("abc"), producer("p"), std::nullopt);
    Envelope second = g.emit_single_if_unrouted(r, bytes(""), producer("p"), std::nullopt);
    EXPECT_EQ(first->seq_source, 1u);
    EXPECT_EQ(second->seq_source, 2u);
    // A payload id is the route's display text, a colon, and the sequence number as 20 zero-padded
    // decimal digits, so seq 1 ends in ...0001.
    EXPECT_EQ(first->payload_id(), "write.shadow.dev-1.motor.speed.desired.v3:00000000000000000001");
    EXPECT_EQ(first->payload_ref().payload_id, first->payload_id());
    EXPECT_EQ(first->payload_ref().logical_length_bytes, 3u);
    EXPECT_EQ(first->payload_ref().codec_id, "identity");
    EXPECT_EQ(first->emitter, "runtime:in_memory");
    EXPECT_EQ(first->clock_domain(), "control_epoch");
    EXPECT_EQ(first->credit_class(), "control");
    ASSERT_EQ(first->capabilities().size(), 1u);
    EXPECT_EQ(first->capabilities()[0], "read");
    // time_ms is taken from the wall clock in milliseconds, so it lies above this fixed floor.
    EXPECT_GT(first->time_ms(), 1'600'000'000'000u);
    // A direct emit has no parent, so it carries no lineage.
    EXPECT_FALSE(first->lineage());
    // An empty payload is stored as an empty block and opens as empty bytes.
    EXPECT_EQ(second->logical_length_bytes(), 0u);
    EXPECT_EQ(payload_text(g.payload_by_id(second->payload_id())), "");
    auto opened = g.open_latest(r);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload.size(), 0u);
}

// Taint marks depend on the route and on whether a control epoch is given. Each mark names the
// route's display text as its origin.
TEST(GraphEmit, TaintMarksInOrderWithTheDisplayTextAsOrigin) {
    struct Case {
        Route r;
        std::optional<std::uint64_t> epoch;
        std::vector<std::string> marks;
    };
    // The raw read route with no epoch gets no marks. Any epoch, even 0, adds SCHED_READY. Write
    // requests add COHERENCE_WRITE_PENDING, and the ephemeral write request also adds
    // DET_NONREPLAYABLE, in the listed order.
    const Case cases[] = {
        {raw(), std::nullopt, {}},
        {route(plane::Write, layer::Raw, variant::Request), std::nullopt, {"COHERENCE_WRITE_PENDING"}},
        {route(plane::Write, layer::Ephemeral, variant::Request), 7,
         {"COHERENCE_WRITE_PENDING", "DET_NONREPLAYABLE", "SCHED_READY"}},
        {raw(), 0, {"SCHED_READY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r->display());
        GraphCore g;
        Envelope e = g.emit_single_if_unrouted(c.r, bytes("x"), default_producer(), c.epoch);
        std::vector<std::string> marks;
        for (const auto& t : e->taints) {
            marks.push_back(t.value_id);
            EXPECT_EQ(t.origin_id, c.r->display());
        }
        EXPECT_EQ(marks, c.marks);
        EXPECT_EQ(e->control_epoch(), c.epoch);
        // The causality id is the epoch in 20 zero-padded digits, for example epoch 7 gives
        // "control-epoch-" followed by 19 zeros and a 7.
        if (c.epoch) EXPECT_EQ(e->causality_id(), "control-epoch-" + decimal20(*c.epoch));
        else EXPECT_FALSE(e->causality_id());
    }
}

// Ten emits under four policies, made once through the returning emit and once through the
// dropping one. Both paths must leave the same history and store.
TEST(GraphEmit, HistoryAndStoreFollowTheCap) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::string replay;
        std::vector<std::uint64_t> history, stored;
    };
    // Cap 8 keeps seqs 3 to 10, and cap 1 keeps only 10. "none" keeps no history, but the store
    // still holds the latest payload. An unknown name with no limit keeps all ten.
    const Case cases[] = {
        {8, "bounded_history", {3, 4, 5, 6, 7, 8, 9, 10}, {3, 4, 5, 6, 7, 8, 9, 10}},
        {1, "bounded_history", {10}, {10}},
        {std::nullopt, "none", {}, {10}},
        {std::nullopt, "unknown", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replay);
        for (bool shared : {false, true}) {
            GraphCore g;
            Route r = raw();
            g.configure_retention(r, {c.limit, c.replay, "memory", "w", "separate_store"});
            for (int i = 1; i <= 10; ++i) {
                if (shared) g.emit_single_if_unrouted_drop(r, bytes(std::to_string(i)), default_producer(), std::nullopt);
                else g.emit_single_if_unrouted(r, bytes(std::to_string(i)), default_producer(), std::nullopt);
            }
            const RouteState& st = *g.find(r);
            EXPECT_EQ(seqs(st.history), c.history);
            EXPECT_EQ(stored_seqs(st), c.stored);
            // The latest envelope is seq 10 even when the history is empty.
            EXPECT_EQ(st.latest->seq_source, 10u);
            EXPECT_EQ(payload_text(g.payload_by_id(route_payload_id(r->display(), 10))), "10");
            // Seq 2's payload stays in the store only when the route is uncapped; any limit, or
            // the "none" policy, removes it.
            EXPECT_EQ(payload_text(g.payload_by_id(route_payload_id(r->display(), 2))), c.limit ? "<none>" : (c.replay == "none" ? "<none>" : "2"));
        }
    }
}

// Each audit entry is rendered as action:actor:seq:payload_id, with "-" for an absent seq or id. A
// route with no state gives an empty list.
std::vector<std::string> audit_of(const GraphCore& g, const Route& r) {
    std::vector<std::string> out;
    const RouteState* st = g.find(r);
    if (!st) return out;
    for (const auto& a : st->audit) {
        out.push_back(std::string(audit_action_text(a.action)) + ":" + a.actor + ":" +
                      (a.seq_source ? std::to_string(*a.seq_source) : "-") + ":" + a.payload_id.value_or("-"));
    }
    return out;
}

// P writes at seqs 1, 3, 5 and 7, and Q writes at 2, 4, 6 and 8. Each producer keeps a single
// write entry, rewritten with its newest seq.
TEST(GraphAudit, OneWriteEntryPerProducerPrunedToTheRetainedWindow) {
    GraphCore g;
    Route r = raw();
    for (int i = 0; i < 4; ++i) {
        g.emit_single_if_unrouted(r, bytes("p"), producer("P"), std::nullopt);
        g.emit_single_if_unrouted(r, bytes("q"), producer("Q"), std::nullopt);
    }
    EXPECT_EQ(audit_of(g, r), (std::vector<std::string>{"write:P:7:-", "write:Q:8:-"}));
    // Q's entry leaves the newest 8 and is dropped at the next prune.
    for (int i = 0; i < 8; ++i) g.emit_single_if_unrouted(r, bytes("p"), producer("P"), std::nullopt);
    // The last P emit is seq 16. With cap 8 the retained window is 9 to 16, so Q's entry at 8
    // falls outside it.
    EXPECT_EQ(audit_of(g, r), (std::vector<std::string>{"write:P:16:-"}));
}

TEST(GraphAudit, SharedEmitsPruneBeforeTheLatestMoves) {
    // On a cap-0 route the shared path prunes while the previous latest is still in place, so a second
    // producer's first entry is dropped at once; the returning path keeps it.
    Route r = route(plane::Read, layer::Ephemeral, variant::Event);
    // Two graphs take the same two emits, one through each emit path.
    GraphCore shared, returning;
    shared.emit_single_if_unrouted_drop(r, bytes("a"), producer("P"), std::nullopt);
    shared.emit_single_if_unrouted_drop(r, bytes("b"), producer("Q"), std::nullopt);
    returning.emit_single_if_unrouted(r, bytes("a"), producer("P"), std::nullopt);
    returning.emit_single_if_unrouted(r, bytes("b"), producer("Q"), std::nullopt);
    EXPECT_EQ(audit_of(shared, r), (std::vector<std::string>{"write:P:1:-"}));
    // The returning path prunes against the new latest, seq 2. P's entry at 1 is dropped and Q's
    // entry at 2 stays.
    EXPECT_EQ(audit_of(returning, r), (std::vector<std::string>{"write:Q:2:-"}));
}

TEST(GraphAudit, OpenLatestRecordsOneReaderEntry) {
    GraphCore g;
    Route r = raw();
    // Opening the latest payload of a route that was never written returns nothing.
    EXPECT_FALSE(g.open_latest(r));
    EXPECT_EQ(g.find(r), nullptr);  // opening registers nothing
    g.emit_single_if_unrouted(r, bytes("one"), producer("P"), std::nullopt);
    g.emit_single_if_unrouted(r, bytes("two"), producer("P"), std::nullopt);
    auto a = g.open_latest(r);
    auto b = g.open_latest(r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->payload.view(), "two");
    // Both opens report the same closed value.
    EXPECT_EQ(a->closed, b->closed);
    std::string id = route_payload_id(r->display(), 2);
    // Two opens of the same payload leave a single payload_open entry. It is recorded under the
    // actor "reader" and carries the opened payload's id.
    EXPECT_EQ(audit_of(g, r), (std::vector<std::string>{"write:P:2:-", "payload_open:reader:2:" + id}));
}

// The latest envelope can name a payload the store never held. Opening it then fails without
// writing an audit entry.
TEST(GraphAudit, OpenFindsNothingOnceThePayloadLeftTheStore) {
    GraphCore g;
    Route r = raw();
    g.emit_single_if_unrouted(r, bytes("x"), producer("P"), std::nullopt);
    // A control-loop tick's envelope, now the latest, names a payload that was never stored.
    ASSERT_EQ(tick_at(g, r, 5)->payload_id(), "control-loop-" + decimal20(5));
    EXPECT_FALSE(g.open_latest(r));
    EXPECT_EQ(audit_of(g, r), (std::vector<std::string>{"write:P:1:-"}));
    // The next emit continues from the stored latest envelope.
    EXPECT_EQ(g.emit_single_if_unrouted(r, bytes("y"), producer("P"), std::nullopt)->seq_source, 6u);
}

// An emit that would overflow the route's sequence throws out of the cell. After that the cell
// refuses every later call without running it, and other cells are not affected.
TEST(GraphFaults, SequenceOverflowIsAnInternalFaultAndPoisonsTheCell) {
    GraphCell cell;
    Route r = raw();
    // tick_at leaves the latest at the largest u64, so the next emit's increment would overflow.
    EXPECT_TRUE(cell.with([&](GraphCore& g) { tick_at(g, r, std::numeric_limits<std::uint64_t>::max()); }));
    try {
        (void)cell.with([&](GraphCore& g) { g.emit_single_if_unrouted(r, bytes("x"), default_producer(), std::nullopt); });
        FAIL() << "no fault";
    } catch (const base::InternalFault& f) {
        EXPECT_EQ(f.message, "route sequence overflowed u64");
    }
    bool ran = false;
    base::Status refused = cell.with([&](GraphCore&) { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "graph mutex poisoned");
    EXPECT_FALSE(ran);
    GraphCell other;
    EXPECT_TRUE(other.with([](GraphCore&) {}));
}

TEST(GraphTime, MillisecondsSinceTheEpoch) {
    using velmora::platform::unix_ms;
    // A negative time clamps to 0. Nanoseconds are truncated to whole milliseconds, so 999,999 ns
    // is 0 ms and 123,456,789 ns is 123 ms.
    EXPECT_EQ(unix_ms({-1, 999'999'999}), 0u);
    EXPECT_EQ(unix_ms({0, 999'999}), 0u);
    EXPECT_EQ(unix_ms({1'700'000'000, 123'456'789}), 1'700'000'000'123u);
}

TEST(GraphPayloadIds, ParseOnlyTheRouteFormedShape) {
    // The display text may contain colons itself. The parse takes the 20-digit sequence after the
    // last colon and keeps "a.b:c" as the display.
    const std::string id = "a.b:c:" + decimal20(42);
    auto ok = parse_route_payload_id(id);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->display, "a.b:c");
    EXPECT_EQ(ok->seq, 42u);
    // An empty display and the largest u64 sequence still round-trip.
    EXPECT_EQ(parse_route_payload_id(route_payload_id("", UINT64_MAX))->seq, UINT64_MAX);
    // The parse rejects a short sequence, a wrong separator, a non-digit character, twenty nines
    // (above the u64 range), and the control-loop id form.
    for (std::string bad : {std::string("x:123"), "x;" + decimal20(1), "x:" + std::string(19, '0') + "a",
                            "x:" + std::string(20, '9'), "control-loop-" + decimal20(1)})
        EXPECT_FALSE(parse_route_payload_id(bad)) << bad;
}

// Two routes that differ only in schema id form the same payload ids. Each envelope keeps its own bytes and
// each route its own store entries: one route's emits and trims never change what the other opens or
// replays, and an ambiguous id reads the newest bytes.
TEST(GraphPayloadIds, RoutesSharingADisplayTextKeepTheirOwnPayloads) {
    GraphCore g;
    Route a = route(plane::Read, layer::Raw, variant::Payload, "speed", "schema.a");
    Route b = route(plane::Read, layer::Raw, variant::Payload, "speed", "schema.b");
    Route target = raw("copy");
    ASSERT_EQ(a->display(), b->display());
    Envelope ea = g.emit_single_if_unrouted(a, bytes("a1"), default_producer(), std::nullopt);
    Envelope eb = g.emit_single_if_unrouted(b, bytes("b1"), default_producer(), std::nullopt);
    // Both routes' first envelopes carry the same payload id.
    ASSERT_EQ(ea->payload_id(), eb->payload_id());
    EXPECT_EQ(g.open_latest(a)->payload.view(), "a1");
    EXPECT_EQ(payload_text(g.payload_by_id(ea->payload_id())), "b1");  // the newest of the two
    // payload_bytes_of reads the envelope's own bytes rather than looking them up by id, so it
    // still returns a's bytes.
    EXPECT_EQ(g.payload_bytes_of(*ea).view(), "a1");

    // b trims its first envelope away: only b's entry goes.
    g.configure_retention(b, {1, "bounded_history", "memory", "last_1", "separate_store"});
    g.emit_single_if_unrouted(b, bytes("b2"), default_producer(), std::nullopt);
    EXPECT_EQ(stored_seqs(*g.find(b)), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(g.open_latest(a)->payload.view(), "a1");
    // Once b's seq 1 entry is trimmed, the lookup by id falls back to a's entry.
    EXPECT_EQ(payload_text(g.payload_by_id(ea->payload_id())), "a1");
    // Replaying a's seq 1 into another route takes a's own retained envelope, not b's.
    EXPECT_EQ(g.materialize_one_parent(a, 1, target, default_producer())->payload.view(), "a1");
}

// A control-loop tick rewinds a route's numbering below ids its history still holds. The replayed parent
// is the retained envelope itself, with the bytes it was emitted with.
TEST(GraphPayloadIds, RewoundSequenceKeepsEachEnvelopesBytes) {
    GraphCore g;
    Route r = raw();
    Route target = raw("copy");
    for (int i = 1; i <= 4; ++i) g.emit_single_if_unrouted(r, bytes(numbered("v", i)), default_producer(), std::nullopt);
    // tick_at rewinds the latest to seq 1 without adding to the history, so numbering resumes at 2
    // while the old 2, 3 and 4 stay retained.
    tick_at(g, r, 1);
    Envelope again = g.emit_single_if_unrouted(r, bytes("new2"), default_producer(), std::nullopt);
    ASSERT_EQ(again->seq_source, 2u);
    g.emit_single_if_unrouted(r, bytes("new3"), default_producer(), std::nullopt);
    EXPECT_EQ(seqs(g.find(r)->history), (std::vector<std::uint64_t>{1, 2, 3, 4, 2, 3}));
    // The original seq 2 envelope still holds the bytes it was emitted with.
    EXPECT_EQ(g.find(r)->history[1]->payload.view(), "v2");
    // A lookup by id returns the newest bytes stored under that id.
    EXPECT_EQ(payload_text(g.payload_by_id(again->payload_id())), "new2");
    // The first envelope with seq_source 2, oldest first, is the original one.
    EXPECT_EQ(g.materialize_one_parent(r, 2, target, default_producer())->payload.view(), "v2");
    // Trimming the original 2 keeps the id stored, since the newer 2 still names it.
    for (int i = 0; i < 5; ++i) g.emit_single_if_unrouted(r, bytes("z"), default_producer(), std::nullopt);
    // Five more emits take the history to 11 envelopes. Cap 8 drops the oldest three, which are
    // the original 1, 2 and 3.
    EXPECT_EQ(seqs(g.find(r)->history), (std::vector<std::uint64_t>{4, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(payload_text(g.payload_by_id(again->payload_id())), "new2");
    // No retained envelope carries seq 1 anymore, so its payload has left the store.
    EXPECT_EQ(payload_text(g.payload_by_id(route_payload_id(r->display(), 1))), "<none>");
}

}  // namespace

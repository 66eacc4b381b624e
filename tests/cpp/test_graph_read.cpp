// The read side over states Python cannot easily build: a control-loop tick's envelope as a route's latest (a
// sequence rewind, and the audit entry of the envelope it replaced), routes that share a display text, and
// answers for routes the graph has never registered.
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "core/mailbox.hpp"
#include "test_graph_support.hpp"

namespace velmora::core {
namespace {

using namespace test;

// A read hands out nothing through which a change can be made, and a mailbox changes only with the call's
// token: the compiler holds both, so these hold when this file compiles.
template <class Box>
constexpr bool changes_without_token = requires(Box& box) { box.end_drain(); } ||
                                       requires(Box& box) { box.counters().blocked_writes = 1; } ||
                                       requires(Box& box) { box = std::declval<Box&&>(); } ||
                                       requires(Box& box) { box = std::declval<const Box&>(); };
template <class Box>
constexpr bool changes_with_token = requires(Box& box, const Changing& ch, Envelope e,
                                             MailboxState::Offered& o, MailboxState&& other) {
    box.offer(ch, e, &o);
    box.begin_drain(ch);
    box.delivered(ch, &e);
    box.delivered_at_once(ch);
    box.end_drain(ch);
    box.undo_offer(ch, o);
    box.undo_delivered(ch, e);
    box.replace(ch, std::move(other));
};
template <class Box>
constexpr bool makes_room = requires(Box& box) { box.make_room(1); };
static_assert(!changes_without_token<MailboxState> && !changes_without_token<const MailboxState>);
static_assert(changes_with_token<MailboxState> && !changes_with_token<const MailboxState>);
static_assert(makes_room<MailboxState> && !makes_room<const MailboxState>);
static_assert(!std::is_constructible_v<Changing, UndoJournal*> && !std::is_copy_constructible_v<Changing>);
// What a read reaches through a route's state (`find`), the connections (`edges`) and the mailboxes is const.
using FoundState = decltype(*std::declval<const GraphCore&>().find(std::declval<const Route&>()));
static_assert(std::is_same_v<FoundState, const RouteState&>);
static_assert(std::is_same_v<decltype(std::declval<FoundState>().mailbox_in.get()), const MailboxState*>);
static_assert(std::is_same_v<decltype(std::declval<FoundState>().mailbox_out.get()), const MailboxState*>);
static_assert(std::is_same_v<decltype(std::declval<FoundState>().sinks[0].get()), const RouteState*>);
static_assert(std::is_same_v<decltype(std::declval<FoundState>().targets[0].get()), const RouteState*>);
static_assert(std::is_same_v<decltype(std::declval<FoundState>().descriptor.get()), const PortDescriptor*>);
static_assert(!std::is_convertible_v<decltype((std::declval<FoundState>().mailbox_in)), MailboxState*>);
static_assert(!std::is_convertible_v<decltype(std::declval<FoundState>().sinks[0]), RouteState*>);
static_assert(std::is_same_v<decltype(std::declval<const GraphCore&>().edges()[0].source.get()), const RouteState*>);
static_assert(std::is_same_v<decltype(std::declval<const GraphCore&>().find_mailbox("")), const MailboxState*>);

std::vector<std::uint64_t> replay_seqs(const GraphCore& g, const Route& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : g.replay(r)) out.push_back(e->seq_source);
    return out;
}

TEST(GraphRead, ARewoundRouteCountsEachRetainedPayloadOnce) {
    GraphCore g;
    Route r = raw();
    for (int i = 0; i < 10; ++i) g.emit_single_if_unrouted(r, bytes("x"), producer("P"), std::nullopt);
    tick_at(g, r, 2);
    EXPECT_EQ(g.retained_payload_count(r), 8u);  // the tick's own id is never stored
    // The next emit is number 3 again: its id equals the trimmed third envelope's.
    g.emit_single_if_unrouted(r, bytes("again"), producer("P"), std::nullopt);
    EXPECT_EQ(replay_seqs(g, r), (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9, 10, 3}));
    EXPECT_EQ(g.retained_payload_count(r), 8u);
    RetentionSnapshot s = g.retention_snapshot_of(r);
    EXPECT_EQ(s.latest_seq_source, 3u);
    EXPECT_EQ(s.metadata_event_count, 3u);
    EXPECT_EQ(s.replay_count, 8u);
    EXPECT_EQ(s.payload_count, 8u);
    EXPECT_EQ(s.history_limit, 8u);
    EXPECT_EQ(g.retention_violations(), std::vector<std::string>{});
    // A second copy of number 3 in the history still counts once.
    g.emit_single_if_unrouted(r, bytes("4"), producer("P"), std::nullopt);
    tick_at(g, r, 2);
    g.emit_single_if_unrouted(r, bytes("3"), producer("P"), std::nullopt);
    EXPECT_EQ(replay_seqs(g, r), (std::vector<std::uint64_t>{6, 7, 8, 9, 10, 3, 4, 3}));
    EXPECT_EQ(g.retained_payload_count(r), 7u);
    EXPECT_EQ(payload_text(g.payload_by_id(g.latest(r)->payload_id())), "3");
}

TEST(GraphRead, ATickReleasesTheReplacedPayloadAndItsAuditEntryIsReportedExpired) {
    GraphCore g;
    Route r = route(plane::Read, layer::Ephemeral, variant::Payload);  // cap 0: only the latest payload stays
    g.emit_single_if_unrouted(r, bytes("x"), producer("P"), std::nullopt);
    tick_at(g, r, 7);
    const std::string d = r->display();
    EXPECT_FALSE(g.payload_by_id(route_payload_id(d, 1)));
    EXPECT_EQ(g.retention_violations(), (std::vector<std::string>{d + " audit retained expired seq_source 1"}));
    EXPECT_EQ(g.retained_payload_count(r), 0u);
    EXPECT_EQ(g.retention_snapshot_of(r).latest_seq_source, 7u);
    // Another route with that display text forms the released id again: it names that route's bytes alone.
    Route twin = route(plane::Read, layer::Ephemeral, variant::Payload, "speed", "other.schema");
    ASSERT_EQ(twin->display(), d);
    g.emit_single_if_unrouted(twin, bytes("y"), producer("Q"), std::nullopt);
    EXPECT_EQ(payload_text(g.payload_by_id(route_payload_id(d, 1))), "y");
    EXPECT_EQ(g.retention_violations(), (std::vector<std::string>{d + " audit retained expired seq_source 1"}));
}

TEST(GraphRead, RoutesNeverRegisteredGetDefaultsAndStayUnregistered) {
    GraphCore g;
    Route bulk = route(plane::Read, layer::Bulk, variant::Payload);
    Route req = route(plane::Write, layer::Raw, variant::Request);
    EXPECT_EQ(g.credit_snapshot_of(bulk).credit_class, "bulk_payload");
    EXPECT_EQ(g.credit_snapshot_of(req).credit_class, "control");
    EXPECT_EQ(g.credit_snapshot_of(req).available, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(g.describe_route(bulk).payload_open_policy, "lazy_external");
    EXPECT_EQ(g.retention_snapshot_of(bulk).history_limit, 8u);
    EXPECT_FALSE(g.latest(bulk));
    EXPECT_TRUE(g.replay(bulk).empty());
    EXPECT_EQ(g.find(bulk), nullptr);
    EXPECT_EQ(g.find(req), nullptr);
    EXPECT_TRUE(g.catalog().empty());
}

TEST(GraphRead, ATickOnARouteNeverEmittedIsNotInTheCatalog) {
    GraphCore g;
    Route r = raw();
    tick_at(g, r, 4);
    EXPECT_TRUE(g.catalog().empty());
    EXPECT_TRUE(g.credit_snapshots().empty());
    EXPECT_EQ(g.latest(r)->seq_source, 4u);
    RetentionSnapshot s = g.retention_snapshot_of(r);
    EXPECT_EQ(s.latest_seq_source, 4u);
    EXPECT_EQ(s.payload_count, 0u);
    EXPECT_EQ(g.retention_violations(), std::vector<std::string>{});
}

TEST(GraphRead, CreditComesFromTheFirstMailboxInNameOrder) {
    GraphCore g;
    Route shared = raw("shared");
    // "b" reads from the route and "a" delivers on it: "a" comes first by name.
    MailboxState b = MailboxState::make("b", {4, 0, 0, overflow_policy::Block});
    b.ingress_route = shared;
    MailboxState a = MailboxState::make("a", {2, 0, 0, overflow_policy::DropNewest});
    a.egress_route = shared;
    g.register_mailbox(std::move(b));
    g.register_mailbox(std::move(a));
    for (int i = 0; i < 6; ++i) emit(g, shared, bytes("x"), producer("P"), std::nullopt);
    const MailboxState& fed = *g.find_mailbox("b");
    ASSERT_EQ(fed.depth(), 4u);
    ASSERT_EQ(fed.blocked_writes(), 2u);
    CreditSnapshot c = g.credit_snapshot_of(shared);
    EXPECT_EQ(c.available, 2u);  // mailbox "a": capacity 2, nothing queued
    EXPECT_EQ(c.blocked_senders, 0u);
    EXPECT_EQ(c.largest_queue_depth, 0u);
    // "b"'s own ingress route is not the shared one; its egress route reports "b".
    CreditSnapshot out = g.credit_snapshot_of(mailbox_egress_route("b"));
    EXPECT_EQ(out.available, 0u);
    EXPECT_EQ(out.blocked_senders, 2u);
    EXPECT_EQ(out.largest_queue_depth, 4u);
    EXPECT_EQ(out.credit_class, "default");
    // The whole list agrees with the per-route answers and is sorted by display text.
    std::vector<CreditSnapshot> all = g.credit_snapshots();
    ASSERT_EQ(all.size(), 3u);  // the shared route, a's ingress and b's egress
    for (std::size_t i = 0; i < all.size(); ++i) {
        CreditSnapshot one = g.credit_snapshot_of(all[i].route);
        EXPECT_EQ(all[i].available, one.available);
        EXPECT_EQ(all[i].blocked_senders, one.blocked_senders);
        EXPECT_EQ(all[i].largest_queue_depth, one.largest_queue_depth);
        if (i) {
            EXPECT_LT(all[i - 1].route->display(), all[i].route->display());
        }
    }
}

TEST(GraphRead, MailboxesWithoutCapacityFollowTheSchemaMismatches) {
    GraphCore g;
    g.register_mailbox(MailboxState::make("zeta", {0, 0, 0, 0}));
    g.register_mailbox(MailboxState::make("alpha", {0, 0, 0, 0}));
    g.register_mailbox(MailboxState::make("ok", {1, 0, 0, 0}));
    Route one = raw("one");
    Route two = route(plane::Read, layer::Raw, variant::Payload, "two", "motor.speed", 2);
    g.connect(one, two);
    EXPECT_EQ(g.validate_graph(),
              (std::vector<std::string>{"Schema mismatch: " + one->display() + " -> " + two->display(),
                                        "Mailbox alpha must declare positive capacity",
                                        "Mailbox zeta must declare positive capacity"}));
    EXPECT_EQ(g.credit_snapshot_of(mailbox_ingress_route("zeta")).available, 0u);
}

}  // namespace
}  // namespace velmora::core

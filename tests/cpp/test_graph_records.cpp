// The records of the graph's second half on their own: the mailbox enqueue rule under each overflow policy,
// the write-binding rules in their order, the envelope record's packed fields, records built in the room in
// front of their payload block, and the control-loop tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "core/control_loop.hpp"
#include "core/mailbox.hpp"
#include "core/write_binding.hpp"
#include "test_graph_access.hpp"
#include "test_graph_support.hpp"

using namespace velmora::core;


namespace {

Route make(std::uint8_t plane, std::uint8_t layer, std::uint8_t variant, std::string stream = "speed",
           std::string owner = "dev-1", std::string schema = "motor", std::uint32_t version = 1) {
    return test::route(plane, layer, variant, std::move(stream), std::move(schema), version, std::move(owner));
}

Envelope numbered(std::uint64_t n) {
    auto e = make_envelope();
    e->seq_source = n;
    e->payload = SharedPayload::copy_of(std::to_string(n));
    return e;
}

std::vector<std::uint64_t> queued(const MailboxState& m) {
    std::vector<std::uint64_t> out;
    for (const auto& e : m.queue()) out.push_back(e->seq_source);
    return out;
}

// --- Mailboxes ---

TEST(MailboxRecord, RoutesAreBuiltFromTheNameAsGiven) {
    MailboxState m = MailboxState::make(" m", {});
    EXPECT_EQ(m.ingress_route->display(), "write.internal. m.mailbox. m.request.v1");
    EXPECT_EQ(m.ingress_route->schema().schema_id, "MailboxIngress");
    EXPECT_EQ(m.egress_route->display(), "read.internal. m.mailbox. m.meta.v1");
    EXPECT_EQ(m.egress_route->schema().schema_id, "MailboxEgress");
    EXPECT_EQ(m.capacity, 128u);
    EXPECT_TRUE(validate_route(m.ingress_route->ns(), "mailbox", " m", variant::Request));
    EXPECT_TRUE(validate_route(m.egress_route->ns(), "mailbox", " m", variant::Meta));
}

struct PolicyCase {
    std::uint8_t policy;
    std::vector<std::uint64_t> queue;
    std::uint64_t blocked, dropped, coalesced, largest;
};

class MailboxPolicy : public ::testing::TestWithParam<PolicyCase> {};

// Three writes into a mailbox of capacity 2 that nothing drains; each offer noted, and undone newest first
// from what it noted, leaves the mailbox as it was before it.
TEST_P(MailboxPolicy, ThirdWriteIntoAFullQueue) {
    const PolicyCase& c = GetParam();
    MailboxSettings s;
    s.capacity = 2;
    s.overflow_policy = c.policy;
    MailboxState m = MailboxState::make("m", s);
    const Changing ch = GraphTestAccess::token();
    MailboxState::Offered offered[3];
    for (std::uint64_t n = 1; n <= 3; ++n) m.offer(ch, numbered(n), &offered[n - 1]);
    EXPECT_EQ(queued(m), c.queue);
    EXPECT_EQ(m.blocked_writes(), c.blocked);
    EXPECT_EQ(m.dropped_messages(), c.dropped);
    EXPECT_EQ(m.coalesced_messages(), c.coalesced);
    EXPECT_EQ(m.largest_queue_depth(), c.largest);
    EXPECT_EQ(m.available_credit(), 0u);
    EXPECT_EQ(m.delivered_messages(), 0u);
    m.undo_offer(ch, offered[2]);
    EXPECT_EQ(queued(m), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(m.counters().blocked_writes + m.dropped_messages() + m.coalesced_messages(), 0u);
    EXPECT_EQ(m.largest_queue_depth(), 2u);
    m.undo_offer(ch, offered[1]);
    m.undo_offer(ch, offered[0]);
    EXPECT_TRUE(m.queue().empty());
    EXPECT_EQ(m.largest_queue_depth(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, MailboxPolicy,
    ::testing::Values(PolicyCase{overflow_policy::Block, {1, 2}, 1, 0, 0, 2},
                      PolicyCase{overflow_policy::RejectWrite, {1, 2}, 1, 0, 0, 2},
                      PolicyCase{overflow_policy::DropOldest, {2, 3}, 0, 1, 0, 2},
                      PolicyCase{overflow_policy::DropNewest, {1, 2}, 0, 1, 0, 2},
                      PolicyCase{overflow_policy::DeadlineDrop, {1, 2}, 0, 1, 0, 2},
                      PolicyCase{overflow_policy::SpillToStore, {1, 2}, 0, 1, 0, 2},
                      PolicyCase{overflow_policy::CoalesceLatest, {1, 3}, 0, 0, 1, 2}));

// A capacity of 0 (the engine allows it; the Python layer refuses it): a dropping or coalescing policy still
// appends the one envelope it has nothing to drop for, and undoing that offer takes it back out.
TEST(MailboxRecord, AnOfferIntoACapacityOfNothingIsUndoneWhole) {
    for (std::uint8_t policy : {overflow_policy::DropOldest, overflow_policy::CoalesceLatest}) {
        SCOPED_TRACE(int{policy});
        MailboxSettings s;
        s.capacity = 0;
        s.overflow_policy = policy;
        MailboxState m = MailboxState::make("m", s);
        const Changing ch = GraphTestAccess::token();
        MailboxState::Offered offered;
        m.offer(ch, numbered(1), &offered);
        EXPECT_EQ(queued(m), (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(m.dropped_messages() + m.coalesced_messages(), 1u);
        EXPECT_EQ(m.largest_queue_depth(), 1u);
        m.undo_offer(ch, offered);
        EXPECT_TRUE(m.queue().empty());
        EXPECT_EQ(m.dropped_messages() + m.coalesced_messages(), 0u);
        EXPECT_EQ(m.largest_queue_depth(), 0u);
    }
}

TEST(MailboxRecord, QueuedEnvelopesKeepTheirOwnBytes) {
    MailboxState m = MailboxState::make("m", {});
    Envelope e = numbered(7);
    m.offer(GraphTestAccess::token(), e, nullptr);
    e.reset();
    EXPECT_EQ(m.queue().front()->payload.view(), "7");
}

TEST(MailboxRecord, OptionTextsInCodeOrder) {
    EXPECT_EQ(kOverflowPolicyTexts[overflow_policy::CoalesceLatest], "coalesce_latest");
    EXPECT_EQ(kOrderingPolicyTexts[ordering_policy::Unordered], "unordered");
    EXPECT_EQ(kDeliveryModeTexts[delivery_mode::KeyAffine], "key_affine");
}

// --- Write bindings ---

struct Binding {
    Route request = make(plane::Write, layer::Raw, variant::Request);
    Route desired = make(plane::Write, layer::Shadow, variant::Desired);
    Route reported = make(plane::Write, layer::Shadow, variant::Reported);
    Route effective = make(plane::Write, layer::Shadow, variant::Effective);
    Route ack;
    // The broken rule's message, or "" when the binding keeps every rule.
    std::string check() const {
        auto valid = validate_write_binding({request, desired, reported, effective, ack});
        EXPECT_TRUE(valid || valid.error().kind == velmora::base::ErrorKind::Value);
        return valid ? std::string() : valid.error().message;
    }
};

TEST(WriteBindingRules, EachRuleInOrder) {
    EXPECT_EQ(Binding{}.check(), "");
    struct Case {
        const char* message;
        void (*change)(Binding&);
    };
    const Case cases[] = {
        {"request route must live under the write plane with Variant::Request",
         [](Binding& b) { b.request = make(plane::Read, layer::Raw, variant::Payload); }},
        {"request route must not use the shadow layer",  // a route the route rules refuse, made directly
         [](Binding& b) {
             b.request = std::make_shared<const RouteKey>(NamespaceKey{plane::Write, layer::Shadow, "dev-1"}, "motor",
                                                          "speed", variant::Request, SchemaKey{"motor", 1});
         }},
        {"desired route must live under write.shadow",
         [](Binding& b) { b.desired = make(plane::Write, layer::Raw, variant::Desired); }},
        {"desired route must use variant desired",
         [](Binding& b) { b.desired = make(plane::Write, layer::Shadow, variant::Reported); }},
        {"desired route must share owner/family/stream with the request route",
         [](Binding& b) { b.desired = make(plane::Write, layer::Shadow, variant::Desired, "other"); }},
        {"reported route must live under write.shadow",
         [](Binding& b) { b.reported = make(plane::Write, layer::Raw, variant::Reported); }},
        {"reported route must use variant reported",
         [](Binding& b) { b.reported = make(plane::Write, layer::Shadow, variant::Effective); }},
        {"reported route must share owner/family/stream with the request route",
         [](Binding& b) { b.reported = make(plane::Write, layer::Shadow, variant::Reported, "speed", "dev-2"); }},
        {"effective route must live under write.shadow",
         [](Binding& b) { b.effective = make(plane::Write, layer::Logical, variant::Effective); }},
        {"effective route must use variant effective",
         [](Binding& b) { b.effective = make(plane::Write, layer::Shadow, variant::Desired); }},
        {"effective route must share owner/family/stream with the request route",
         [](Binding& b) { b.effective = make(plane::Write, layer::Shadow, variant::Effective, "x"); }},
        {"desired and effective routes must share the request schema",
         [](Binding& b) { b.effective = make(plane::Write, layer::Shadow, variant::Effective, "speed", "dev-1", "motor", 2); }},
        {"desired and effective routes must share the request schema",
         [](Binding& b) { b.desired = make(plane::Write, layer::Shadow, variant::Desired, "speed", "dev-1", "other"); }},
        {"ack route must live under write.shadow",
         [](Binding& b) { b.ack = make(plane::Write, layer::Internal, variant::Ack); }},
        {"ack route must use Variant::Ack",
         [](Binding& b) { b.ack = make(plane::Write, layer::Shadow, variant::Reported); }},
    };
    for (const Case& c : cases) {
        Binding b;
        c.change(b);
        EXPECT_EQ(b.check(), c.message);
    }
    // Never compared: the reported schema and the ack's identity and schema.
    Binding loose;
    loose.reported = make(plane::Write, layer::Shadow, variant::Reported, "speed", "dev-1", "other", 9);
    loose.ack = make(plane::Write, layer::Shadow, variant::Ack, "elsewhere", "dev-9", "ack", 3);
    EXPECT_EQ(loose.check(), "");
    // The first broken rule wins.
    Binding two;
    two.desired = make(plane::Write, layer::Raw, variant::Desired);
    two.ack = make(plane::Write, layer::Internal, variant::Ack);
    EXPECT_EQ(two.check(), "desired route must live under write.shadow");
}

// --- Envelope records ---

// The time, the text codes, the control epoch and the extras share two words: each keeps its value whatever
// the others hold, in the record and in a copy of it, and a copy's extras are its own.
TEST(EnvelopeRecord, PackedFieldsKeepTheirValuesSideBySide) {
    enum class Extras { None, MadeBeforeTheEpoch, MadeAfterTheEpoch };
    struct Case {
        std::uint64_t time_ms;
        std::optional<std::uint64_t> epoch;
        Extras extras;
        std::size_t code;  // of the texts and of the capability list
    };
    const Case cases[] = {
        {0, std::nullopt, Extras::None, 0},
        {RecordStamp::kMaxTimeMs, UINT64_MAX, Extras::None, 3},
        {RecordStamp::kMaxTimeMs, UINT64_MAX, Extras::MadeAfterTheEpoch, 2},
        {1'700'000'000'000, 0, Extras::MadeBeforeTheEpoch, 1},
        {RecordStamp::kMaxTimeMs, std::nullopt, Extras::MadeAfterTheEpoch, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto e = make_envelope();
        if (c.extras == Extras::MadeBeforeTheEpoch) e->write_extras().payload_id_text = std::string("own");
        e->set_control_epoch(c.epoch);
        if (c.extras == Extras::MadeAfterTheEpoch) e->write_extras().payload_id_text = std::string("own");
        e->set_time_ms(c.time_ms);
        e->set_clock_domain(std::string(kClockDomains[c.code]));  // found by content, not by address
        e->set_credit_class(std::string(kCreditClasses[c.code]));
        const std::vector<std::string> names(kCapabilityLists[c.code % 3].begin(), kCapabilityLists[c.code % 3].end());
        const std::vector<std::string_view> capabilities(names.begin(), names.end());
        e->set_capabilities(capabilities);

        auto copy = make_envelope(*e);
        for (const ClosedEnvelope* r : {e.get(), copy.get()}) {
            EXPECT_EQ(r->time_ms(), c.time_ms);
            EXPECT_EQ(r->clock_domain(), kClockDomains[c.code]);
            EXPECT_EQ(r->credit_class(), kCreditClasses[c.code]);
            EXPECT_TRUE(std::ranges::equal(r->capabilities(), capabilities));
            EXPECT_EQ(r->control_epoch(), c.epoch);
            EXPECT_EQ(r->route_formed_id(), c.extras == Extras::None);
        }
        copy->set_control_epoch(7);
        copy->set_time_ms(1);
        EXPECT_EQ(e->control_epoch(), c.epoch);
        EXPECT_EQ(e->time_ms(), c.time_ms);
        EXPECT_THROW(e->set_time_ms(RecordStamp::kMaxTimeMs + 1), velmora::base::InternalFault);
        EXPECT_EQ(e->time_ms(), c.time_ms);
        EXPECT_EQ(e->clock_domain(), kClockDomains[c.code]);
    }
}

// --- Control-loop ticks ---

TEST(ControlLoopTick, EnvelopeDescribesTheNewEpoch) {
    ControlLoop loop{"L", {}, make(plane::Write, layer::Raw, variant::Request), 0};
    Envelope e = tick(loop);
    const std::string t1 = "00000000000000000001";
    EXPECT_EQ(loop.epoch, 0u);  // the graph stores the new epoch once the envelope is made
    EXPECT_EQ(e->seq_source, 1u);
    EXPECT_EQ(e->control_epoch(), 1u);
    EXPECT_EQ(e->route, loop.write_request);
    EXPECT_EQ(e->producer.producer_id, "L");
    EXPECT_EQ(e->producer.kind, producer_kind::ControlLoop);
    EXPECT_EQ(e->payload_id(), "control-loop-" + t1);
    EXPECT_EQ(e->logical_length_bytes(), 0u);
    EXPECT_EQ(e->causality_id(), "control-epoch-" + t1);
    EXPECT_EQ(e->lineage()->correlation_id, "L#" + t1);
    EXPECT_EQ(e->lineage()->trace_id, "trace:L:" + t1);
    ASSERT_EQ(e->taints.size(), 1u);
    EXPECT_EQ(e->taints[0].domain, taint_domain::Scheduling);
    EXPECT_EQ(e->taints[0].value_id, "SCHED_GATED");
    EXPECT_EQ(e->taints[0].origin_id, "L");
    ASSERT_EQ(e->guards().size(), 1u);
    EXPECT_EQ(std::get<GuardNotBeforeEpoch>(e->guards()[0].condition).epoch, 2u);
    EXPECT_FALSE(e->guards()[0].expires_at_epoch);
    EXPECT_EQ(e->clock_domain(), "control_epoch");
    EXPECT_EQ(e->credit_class(), "control");
    ASSERT_EQ(e->capabilities().size(), 1u);
    EXPECT_EQ(e->capabilities()[0], "write");

    loop.epoch = 12344;
    e = tick(loop);
    EXPECT_EQ(e->payload_id(), "control-loop-000000000000000" "12345");
    EXPECT_EQ(e->lineage()->trace_id, "trace:L:00000000000000012345");
}

}  // namespace

// --- Records built in the room in front of their payload block ---

namespace {

TEST(PayloadRoom, OnlyAFreshSmallBlockLendsItsRoomAndOnlyOnce) {
    SharedPayload small = SharedPayload::copy_with_record_room("abc");
    SharedPayload shared = SharedPayload::copy_with_record_room("abc");
    SharedPayload other_holder = shared;
    SharedPayload big = SharedPayload::copy_with_record_room(std::string(kRoomyBlockLimit + 1, 'x'));
    SharedPayload empty = SharedPayload::copy_with_record_room("");
    SharedPayload plain = SharedPayload::copy_of("abc");

    void* room = small.claim_record_room();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(small.holders(), 2u);  // the record to be built there holds the block too
    EXPECT_EQ(small.view(), "abc");
    EXPECT_EQ(small.claim_record_room(), nullptr);  // taken
    EXPECT_EQ(shared.claim_record_room(), nullptr);  // another reference could be on another thread
    EXPECT_EQ(big.claim_record_room(), nullptr);
    EXPECT_EQ(big.size(), kRoomyBlockLimit + 1);
    EXPECT_EQ(empty.claim_record_room(), nullptr);
    EXPECT_EQ(plain.claim_record_room(), nullptr);
    // Nothing was built in the room: give the claim back as a record's release would.
    SharedPayload::release_record_room(room);
    EXPECT_EQ(small.holders(), 1u);
}

// Either the record or the block's other holders may go first; the allocation stays until both have (the
// sanitizer build catches a read of freed memory or a leak here).
TEST(PayloadRoom, RecordAndBlockOutliveEachOtherInEitherOrder) {
    for (bool record_first : {true, false}) {
        SCOPED_TRACE(record_first ? "record first" : "block first");
        SharedPayload block = SharedPayload::copy_with_record_room("payload");
        NewEnvelope made = make_envelope_for(block);
        made->seq_source = 7;
        made->payload = block;
        Envelope e = std::move(made);
        ASSERT_TRUE(GraphTestAccess::same_block(block, e->payload));
        EXPECT_EQ(block.holders(), 3u);  // this copy, the record's payload and the record's room
        Envelope copy = with_taints(*e, TaintList({TaintMark{taint_domain::Scheduling, "SCHED_READY", "x"}}));
        if (record_first) {
            e.reset();
            EXPECT_EQ(block.view(), "payload");
            EXPECT_EQ(copy->payload.view(), "payload");
            block = SharedPayload();
            EXPECT_EQ(copy->payload.view(), "payload");
        } else {
            block = SharedPayload();
            copy.reset();
            EXPECT_EQ(e->seq_source, 7u);
            EXPECT_EQ(e->payload.view(), "payload");
        }
    }
}

// The graph gives the same results whether the payloads it is handed were made with room or not.
TEST(PayloadRoom, EmitsWithAndWithoutRoomAgree) {
    for (std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(1),
                                             std::optional<std::uint64_t>(3), std::optional<std::uint64_t>()}) {
        GraphCore plain, roomy;
        Route r = make(plane::Read, layer::Raw, variant::Payload);
        for (GraphCore* g : {&plain, &roomy})
            g->configure_retention(r, {cap, "bounded_history", "memory", "last", "separate_store"});
        std::vector<Envelope> kept_plain, kept_roomy;
        for (int i = 1; i <= 6; ++i) {
            const std::string bytes = test::numbered("p", i);
            kept_plain.push_back(plain.emit_single_if_unrouted(r, SharedPayload::copy_of(bytes), default_producer(), std::nullopt));
            kept_roomy.push_back(roomy.emit_single_if_unrouted(r, SharedPayload::copy_with_record_room(bytes), default_producer(), std::nullopt));
            if (i % 2) kept_roomy.erase(kept_roomy.begin());  // drop some records early on one side only
        }
        for (std::uint64_t seq = 1; seq <= 6; ++seq) {
            const std::string id = route_payload_id(r->display(), seq);
            EXPECT_EQ(test::payload_text(plain.payload_by_id(id)), test::payload_text(roomy.payload_by_id(id))) << id;
        }
        EXPECT_EQ(plain.retained_payload_count(r), roomy.retained_payload_count(r));
        for (const Envelope& e : kept_roomy) EXPECT_EQ(e->payload.view(), test::numbered("p", static_cast<int>(e->seq_source)));
    }
}

}  // namespace

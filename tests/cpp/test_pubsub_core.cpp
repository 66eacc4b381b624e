#include <gtest/gtest.h>

#include <string>

#include "result_support.hpp"
#include "streams/pubsub_core.hpp"

using namespace velmora::streams;
using velmora::test::err;
using velmora::test::ok;

namespace {

std::vector<std::uint64_t> offsets(const std::vector<SharedMessage>& ms) {
    std::vector<std::uint64_t> out;
    for (const auto& m : ms) out.push_back(m->offset);
    return out;
}

}  // namespace

// The cursor of a slow subscriber falls behind the ring's front: it resumes at the oldest retained message,
// and a cursor ahead of everything retained takes nothing.
TEST(PubSubCore, PollAcrossEvictionAndMixedTopics) {
    PubSubCore core(3);
    ok(core.subscribe("a", std::string("slow"), false));
    for (const char* t : {"a", "b", "a", "b", "a", "a"}) ok(core.publish(t, "p"));
    EXPECT_EQ(core.message_count(), 3u);
    EXPECT_EQ(offsets(ok(core.poll("slow", std::nullopt))), (std::vector<std::uint64_t>{4, 5}));
    EXPECT_TRUE(ok(core.poll("slow", std::nullopt)).empty());

    ok(core.subscribe("*", std::string("all"), true));
    EXPECT_EQ(offsets(ok(core.poll("all", 2))), (std::vector<std::uint64_t>{3, 4}));
    ok(core.publish("b", "q"));
    EXPECT_EQ(offsets(ok(core.poll("all", std::nullopt))), (std::vector<std::uint64_t>{5, 6}));
}

// A topic filter that matches nothing in a poll leaves the cursor where it was, so a later message of the
// topic is still delivered even after unrelated traffic.
TEST(PubSubCore, CursorMovesOnlyOnTakenMessages) {
    PubSubCore core(100);
    ok(core.subscribe("x", std::string("s"), false));
    ok(core.publish("y", "1"));
    EXPECT_TRUE(ok(core.poll("s", 5)).empty());
    ok(core.publish("x", "2"));
    ok(core.publish("y", "3"));
    ok(core.publish("x", "4"));
    auto got = ok(core.poll("s", 1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->payload, "2");
    EXPECT_EQ(offsets(ok(core.poll("s", std::nullopt))), (std::vector<std::uint64_t>{3}));
}

TEST(PubSubCore, FailuresChangeNothing) {
    PubSubCore core(2);
    EXPECT_EQ(err(core.publish(" \t", "p")), "pubsub topic must be a non-empty string");
    EXPECT_EQ(err(core.publish("t", "")), "pubsub payload must be non-empty bytes");
    EXPECT_EQ(core.message_count(), 0u);
    EXPECT_EQ(ok(core.publish("t", "p")).offset, 0u);  // no offset was used up by the failures

    EXPECT_EQ(err(core.subscribe("", std::nullopt, false)), "pubsub topic must be a non-empty string");
    EXPECT_EQ(ok(core.subscribe("t", std::nullopt, false)).name, "subscription-1");  // nor a name number
    EXPECT_EQ(err(core.poll("nope", 0)), "unknown subscription: nope");
    EXPECT_EQ(err(core.poll("subscription-1", 0)), "max_messages must be positive when provided");
    EXPECT_EQ(err(core.unsubscribe("\xE3\x80\x80")), "pubsub subscription name must be a non-empty string");
    EXPECT_EQ(err(core.latest(std::string_view(""))), "pubsub topic must be a non-empty string");
}

TEST(PubSubCore, TopicOffsetsUseByteOrder) {
    PubSubCore core(10);
    // U+1F600 sorts after U+FF5E by UTF-8 bytes, before it by UTF-16 code units.
    for (const char* t : {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E", "a", "B", "a"}) ok(core.publish(t, "p"));
    auto got = core.topic_offsets();
    std::vector<std::pair<std::string, std::uint64_t>> want{
        {"B", 3}, {"a", 4}, {"\xEF\xBD\x9E", 1}, {"\xF0\x9F\x98\x80", 0}};
    EXPECT_EQ(got, want);
}

// A message handed out keeps its bytes after the ring has moved past it, whether or not its slot was
// rewritten in place for later messages.
TEST(PubSubCore, HandedOutMessagesNeverChange) {
    PubSubCore core(2);
    ok(core.subscribe("*", std::string("s"), false));
    ok(core.publish("a", std::string(300, 'x')));
    ok(core.publish("b", "first-b"));
    auto held = ok(core.poll("s", 1));  // holds offset 0 only
    ASSERT_EQ(held.size(), 1u);
    for (int i = 0; i < 5; ++i) ok(core.publish("c", "later-" + std::to_string(i)));
    EXPECT_EQ(held[0]->topic, "a");
    EXPECT_EQ(held[0]->payload, std::string(300, 'x'));
    EXPECT_EQ(held[0]->offset, 0u);
    auto latest = ok(core.latest(std::nullopt));
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->payload, "later-4");
    ok(core.publish("d", "newest"));
    EXPECT_EQ(latest->payload, "later-4");
    EXPECT_EQ(latest->offset, 6u);
    auto rest = ok(core.poll("s", std::nullopt));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0]->payload, "later-4");
    EXPECT_EQ(rest[1]->payload, "newest");
}

// A full ring keeps taking messages of any size: slots rewritten in place and slots given a new record (a
// larger payload, or one far smaller than what the slot held) both hold exactly the new message.
TEST(PubSubCore, FullRingTakesMessagesOfAnySize) {
    PubSubCore core(2);
    ok(core.subscribe("*", std::string("s"), false));
    const std::vector<std::pair<std::string, std::size_t>> sends{
        {"a", 1}, {"b", 1}, {"long-topic-name-beyond-small-strings", 1000}, {"c", 2}, {"d", 5000}, {"e", 3}, {"f", 3}};
    std::uint64_t offset = 0;
    for (const auto& [topic, size] : sends) {
        std::string payload(size, static_cast<char>('A' + offset));
        ok(core.publish(topic, payload));
        auto latest = ok(core.latest(std::nullopt));
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->topic, topic);
        EXPECT_EQ(latest->payload, payload);
        EXPECT_EQ(latest->offset, offset);
        latest.reset();  // let the ring reuse the slot in place again
        auto got = ok(core.poll("s", std::nullopt));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->payload, payload);
        ++offset;
    }
}

// The pub-sub runtime's board metadata: what it keeps for messages not yet synced stays bounded by the ring.
#include <gtest/gtest.h>

#include "streams/sql/pubsub_runtime.hpp"

namespace velmora::streams {
namespace {

PubSubRuntime make_runtime(std::uint64_t retained) {
    auto created = PubSubRuntime::create("rt", retained);
    EXPECT_TRUE(created);
    return std::move(created).value();
}

TEST(PubSubRuntimeBoard, MetadataOfEvictedMessagesLeavesWithTheRing) {
    PubSubRuntime rt = make_runtime(4);
    for (int i = 0; i < 10000; ++i) {
        BoardMetadata meta{std::string("pad"), i, std::string("key")};
        ASSERT_TRUE(rt.publish("t", "payload", std::move(meta)));
        ASSERT_LE(rt.pending_count(), 4u);
    }
    auto records = rt.sync_board(true);
    ASSERT_TRUE(records);
    ASSERT_EQ(records.value().size(), 4u);
    EXPECT_EQ(records.value().front().offset, 9996u);
    EXPECT_EQ(records.value().front().event_time, 9996);
    EXPECT_EQ(records.value().back().key, std::optional<std::string>("key"));
    EXPECT_EQ(rt.pending_count(), 0u);
}

TEST(PubSubRuntimeBoard, AFailedSyncDropsTheMetadataOfTheLostMessages) {
    PubSubRuntime rt = make_runtime(8);
    flatbuffer::Table table{"T", {flatbuffer::FieldSpec{"a", 0, flatbuffer::FieldType::Int32}}};
    ASSERT_TRUE(rt.register_pad("p", table));
    ASSERT_TRUE(rt.publish("t", "short", BoardMetadata{std::string("p"), std::nullopt, std::nullopt}));
    ASSERT_TRUE(rt.publish("t", "lost", BoardMetadata{std::nullopt, 5, std::string("k")}));
    auto failed = rt.sync_board(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "FlatBuffer field is out of bounds");
    EXPECT_EQ(rt.pending_count(), 0u);
}

}  // namespace
}  // namespace velmora::streams

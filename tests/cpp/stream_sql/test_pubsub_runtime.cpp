// The pub-sub runtime's board sync: what it keeps for messages not yet synced stays bounded by the ring, and a
// message whose SQL step fails ends its sync without losing the messages after it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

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

// Fields a = 7 and b = 8 at slots 0 and 1.
const std::string kPayload("\x0c\0\0\0\x08\0\x0c\0\x04\0\x08\0\x08\0\0\0\x07\0\0\0\x08\0\0\0", 24);

void exec(PubSubRuntime& rt, const std::string& sql) {
    auto done = rt.store()->with([&](StreamSqlStore& store) {
        return sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(done);
    ASSERT_EQ(done.value(), SQLITE_OK) << sql;
}

// "offset:process_sequence:a:b" of every board row.
std::vector<std::string> board(PubSubRuntime& rt) {
    std::vector<std::string> got;
    auto read = rt.store()->with([&](StreamSqlStore& store) {
        return sqlite3_exec(
            store.connection(),
            "SELECT offset || ':' || process_sequence || ':' || ifnull(a, '-') || ':' || ifnull(b, '-') "
            "FROM stream_messages ORDER BY offset",
            [](void* into, int, char** values, char**) {
                static_cast<std::vector<std::string>*>(into)->emplace_back(values[0]);
                return 0;
            },
            &got, nullptr);
    });
    EXPECT_TRUE(read && read.value() == SQLITE_OK);
    return got;
}

// Ten messages of pad "p" (fields a and b), keyed k0..k9, with event times on the even ones; the SQL step named
// by the parameter fails for offset 3 alone, by a trigger raising the given conflict resolution (ROLLBACK takes
// the whole transaction with it, and the batch writes again what it had done).
struct FailingStep {
    const char* name;
    const char* trigger_event;  // "INSERT" or "UPDATE OF b"
    const char* resolution;     // "ABORT" or "ROLLBACK"
};

std::string key_of(int i) {
    std::string key = std::to_string(i);
    key.insert(key.begin(), 'k');
    return key;
}

class SyncWithAFailingSqlStep : public ::testing::TestWithParam<FailingStep> {};

TEST_P(SyncWithAFailingSqlStep, StopsThereAndTheNextSyncStoresTheRest) {
    const FailingStep step = GetParam();
    const bool insert_fails = std::string_view(step.trigger_event) == "INSERT";
    PubSubRuntime rt = make_runtime(100);
    flatbuffer::Table table{"T", {{"a", 0, flatbuffer::FieldType::Int32}, {"b", 1, flatbuffer::FieldType::Int32}}};
    ASSERT_TRUE(rt.register_pad("p", table));
    exec(rt, std::string("CREATE TRIGGER refuse BEFORE ") + step.trigger_event +
                 " ON stream_messages WHEN NEW.message_key = 'k3' BEGIN SELECT RAISE(" + step.resolution +
                 ", 'refused'); END");
    auto event_time = [](int i) { return i % 2 == 0 ? std::optional<std::int64_t>(100 + i) : std::nullopt; };
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(rt.publish(i % 2 ? "odd" : "even", kPayload,
                               BoardMetadata{std::string("p"), event_time(i), key_of(i)}));

    auto failed = rt.sync_board(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, base::ErrorKind::Runtime);
    EXPECT_EQ(failed.error().message, "stream SQL operation failed: refused");

    auto rest = rt.sync_board(true);
    ASSERT_TRUE(rest) << rest.error().message;
    ASSERT_EQ(rest.value().size(), 6u);
    for (int i = 4; i < 10; ++i) {
        const DataStreamRecord& r = rest.value()[static_cast<std::size_t>(i - 4)];
        EXPECT_EQ(r.offset, static_cast<std::uint64_t>(i));
        EXPECT_EQ(r.topic(), i % 2 ? "odd" : "even");
        EXPECT_EQ(r.pad_name, std::optional<std::string>("p"));
        EXPECT_EQ(r.process_sequence, static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(r.event_time, event_time(i).value_or(i + 1));
        EXPECT_EQ(r.key, key_of(i));
    }
    EXPECT_EQ(rt.pending_count(), 0u);
    auto again = rt.sync_board(true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.value().empty());

    // The failing message is stored once, as far as its steps went, and never taken again.
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        if (i == 3 && insert_fails) continue;
        expected.push_back(std::to_string(i) + ":" + std::to_string(i + 1) + (i == 3 ? ":7:-" : ":7:8"));
    }
    EXPECT_EQ(board(rt), expected);
}

INSTANTIATE_TEST_SUITE_P(Steps, SyncWithAFailingSqlStep,
                         ::testing::Values(FailingStep{"InsertAbort", "INSERT", "ABORT"},
                                           FailingStep{"InsertRollback", "INSERT", "ROLLBACK"},
                                           FailingStep{"UpdateAbort", "UPDATE OF b", "ABORT"},
                                           FailingStep{"UpdateRollback", "UPDATE OF b", "ROLLBACK"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PubSubRuntimeBoard, WhatAFailedSyncLeavesStaysBoundedByTheRing) {
    PubSubRuntime rt = make_runtime(8);
    flatbuffer::Table table{"T", {flatbuffer::FieldSpec{"a", 0, flatbuffer::FieldType::Int32}}};
    ASSERT_TRUE(rt.register_pad("p", table));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(rt.publish("t", i == 3 ? "short" : kPayload, BoardMetadata{std::string("p"), i, std::nullopt}));
    auto failed = rt.sync_board(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "FlatBuffer field is out of bounds");
    EXPECT_EQ(rt.pending_count(), 6u);  // offsets 4..9
    for (int i = 10; i < 10010; ++i) {
        ASSERT_TRUE(rt.publish("t", kPayload, BoardMetadata{std::string("p"), i, std::nullopt}));
        ASSERT_LE(rt.pending_count(), 8u);
    }
    auto records = rt.sync_board(true);
    ASSERT_TRUE(records);
    ASSERT_EQ(records.value().size(), 8u);
    EXPECT_EQ(records.value().front().offset, 10002u);
    EXPECT_EQ(records.value().front().event_time, 10002);
    EXPECT_EQ(rt.pending_count(), 0u);
}

}  // namespace
}  // namespace velmora::streams

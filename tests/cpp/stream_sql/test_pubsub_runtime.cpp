// The pub-sub runtime's board sync: what it keeps for messages not yet synced stays bounded by the ring, a
// message whose own SQL step fails ends its sync without losing the messages after it, and a failure of the
// store (a lost transaction, a failed commit) loses nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pubsub_runtime_testing.hpp"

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
        ASSERT_LE(pending_count(rt), 4u);
    }
    auto records = rt.sync_board(true);
    ASSERT_TRUE(records);
    ASSERT_EQ(records.value().size(), 4u);
    EXPECT_EQ(records.value().front().offset, 9996u);
    EXPECT_EQ(records.value().front().event_time, 9996);
    EXPECT_EQ(records.value().back().key, std::optional<std::string>("key"));
    EXPECT_EQ(pending_count(rt), 0u);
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

// The first column of the first row of a query on the board.
std::string scalar(PubSubRuntime& rt, const std::string& sql) {
    std::string got;
    auto read = rt.store()->with([&](StreamSqlStore& store) {
        return sqlite3_exec(
            store.connection(), sql.c_str(),
            [](void* into, int, char** values, char**) {
                *static_cast<std::string*>(into) = values[0] ? values[0] : "NULL";
                return 0;
            },
            &got, nullptr);
    });
    EXPECT_TRUE(read && read.value() == SQLITE_OK) << sql;
    return got;
}

std::string key_of(int i) {
    std::string key = std::to_string(i);
    key.insert(key.begin(), 'k');
    return key;
}

std::optional<std::int64_t> event_time_of(int i) {
    return i % 2 == 0 ? std::optional<std::int64_t>(100 + i) : std::nullopt;
}

// Registers pad "p" (fields a and b) and publishes `count` messages of it holding a = 7 and b = 8, on the topics
// "even" and "odd" by offset, keyed k0, k1, ..., with event times on the even ones.
void publish_pad_messages(PubSubRuntime& rt, int count) {
    flatbuffer::Table table{"T", {{"a", 0, flatbuffer::FieldType::Int32}, {"b", 1, flatbuffer::FieldType::Int32}}};
    ASSERT_TRUE(rt.register_pad("p", table));
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(rt.publish(i % 2 ? "odd" : "even", kPayload,
                               BoardMetadata{std::string("p"), event_time_of(i), key_of(i)}));
}

// The records are those of the messages from offset `first` on, in order, the first written with the given
// process_sequence and each later one with the next: every message kept its metadata.
void expect_records_from(const std::vector<DataStreamRecord>& records, int first, std::uint64_t first_sequence) {
    for (std::size_t n = 0; n < records.size(); ++n) {
        const DataStreamRecord& r = records[n];
        const int i = first + static_cast<int>(n);
        const std::uint64_t sequence = first_sequence + n;
        EXPECT_EQ(r.offset, static_cast<std::uint64_t>(i));
        EXPECT_EQ(r.topic(), i % 2 ? "odd" : "even");
        EXPECT_EQ(r.pad_name, std::optional<std::string>("p"));
        EXPECT_EQ(r.process_sequence, sequence);
        EXPECT_EQ(r.event_time, event_time_of(i).value_or(static_cast<std::int64_t>(sequence)));
        EXPECT_EQ(r.key, key_of(i));
    }
}

// The board row "offset:process_sequence:a:b" of a message stored in full with the given sequence number.
std::string full_row(int offset, std::uint64_t sequence) {
    return std::to_string(offset) + ":" + std::to_string(sequence) + ":7:8";
}

std::vector<std::string> full_rows(int count) {
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) rows.push_back(full_row(i, static_cast<std::uint64_t>(i) + 1));
    return rows;
}

// Ten messages of pad "p"; the SQL step named by the parameter fails for offset 3 alone, by a trigger raising
// the given conflict resolution (ROLLBACK takes the whole transaction with it, and fails so again when the
// message is stored alone: the message's own fault as much as ABORT's).
struct FailingStep {
    const char* name;
    const char* trigger_event;  // "INSERT" or "UPDATE OF b"
    const char* resolution;     // "ABORT" or "ROLLBACK"
};

class SyncWithAFailingSqlStep : public ::testing::TestWithParam<FailingStep> {};

TEST_P(SyncWithAFailingSqlStep, StopsThereAndTheNextSyncStoresTheRest) {
    const FailingStep step = GetParam();
    const bool insert_fails = std::string_view(step.trigger_event) == "INSERT";
    const bool rollback = std::string_view(step.resolution) == "ROLLBACK";
    PubSubRuntime rt = make_runtime(100);
    exec(rt, std::string("CREATE TRIGGER refuse BEFORE ") + step.trigger_event +
                 " ON stream_messages WHEN NEW.message_key = 'k3' BEGIN SELECT RAISE(" + step.resolution +
                 ", 'refused'); END");
    publish_pad_messages(rt, 10);

    auto failed = rt.sync_board(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, base::ErrorKind::Runtime);
    EXPECT_EQ(failed.error().message, "stream SQL operation failed: refused");
    EXPECT_EQ(pending_count(rt), 6u);
    EXPECT_EQ(board(rt).size(), insert_fails || rollback ? 3u : 4u);

    auto rest = rt.sync_board(true);
    ASSERT_TRUE(rest) << rest.error().message;
    ASSERT_EQ(rest.value().size(), 6u);
    expect_records_from(rest.value(), 4, 5);
    EXPECT_EQ(pending_count(rt), 0u);
    auto again = rt.sync_board(true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.value().empty());

    // The failing message is stored once, as far as its steps went (a rollback takes them all), its number
    // used up, and it is never taken again.
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        if (i == 3 && (insert_fails || rollback)) continue;
        expected.push_back(i == 3 ? "3:4:7:-" : full_row(i, static_cast<std::uint64_t>(i) + 1));
    }
    EXPECT_EQ(board(rt), expected);
}

INSTANTIATE_TEST_SUITE_P(Steps, SyncWithAFailingSqlStep,
                         ::testing::Values(FailingStep{"InsertAbort", "INSERT", "ABORT"},
                                           FailingStep{"InsertRollback", "INSERT", "ROLLBACK"},
                                           FailingStep{"UpdateAbort", "UPDATE OF b", "ABORT"},
                                           FailingStep{"UpdateRollback", "UPDATE OF b", "ROLLBACK"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure that takes the transaction with it once and not again (an SQL function of the test's own says
// when, outside the transaction): it does not recur with the message stored alone, so it is no fault of the
// message, which is stored, and the batch goes on after it; no sync raises.
int first_calls_left = 0;

void fails_first_times(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_int(context, first_calls_left > 0 ? (first_calls_left--, 1) : 0);
}

TEST(PubSubRuntimeBoard, ARollbackThatDoesNotRecurAloneLosesNothing) {
    for (int times : {1, 2}) {  // once: in the batch; twice: in the batch and after the rows before it
        PubSubRuntime rt = make_runtime(100);
        ASSERT_TRUE(rt.store()->with([&](StreamSqlStore& store) {
            return sqlite3_create_function(store.connection(), "fails_first_times", 0, SQLITE_UTF8, nullptr,
                                           fails_first_times, nullptr, nullptr);
        }));
        exec(rt, "CREATE TRIGGER refuse BEFORE INSERT ON stream_messages WHEN CASE NEW.message_key WHEN 'k3' THEN "
                 "fails_first_times() ELSE 0 END BEGIN SELECT RAISE(ROLLBACK, 'crowded'); END");
        publish_pad_messages(rt, 10);
        first_calls_left = times;
        auto all = rt.sync_board(true);
        if (times == 1) {
            ASSERT_TRUE(all) << all.error().message;
            ASSERT_EQ(all.value().size(), 10u);
            expect_records_from(all.value(), 0, 1);
        } else {
            // Failing alone too, the message is passed over as its own fault; the rows before it stay.
            ASSERT_FALSE(all);
            EXPECT_EQ(all.error().message, "stream SQL operation failed: crowded");
            auto rest = rt.sync_board(true);
            ASSERT_TRUE(rest) << rest.error().message;
            expect_records_from(rest.value(), 4, 5);
            continue;
        }
        EXPECT_EQ(board(rt), full_rows(10));
        EXPECT_EQ(pending_count(rt), 0u);
    }
}

// A message whose store rolls the transaction back every time is passed over once, in its own sync; however
// many of them a backlog holds, syncing again after each failure stores every other message, once, in order.
TEST(PubSubRuntimeBoard, EveryMessageThatAlwaysRollsBackIsPassedOverAndTheRestStored) {
    PubSubRuntime rt = make_runtime(1000);
    exec(rt, "CREATE TRIGGER refuse BEFORE INSERT ON stream_messages WHEN CAST(substr(NEW.message_key, 2) AS "
             "INTEGER) % 50 = 17 BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    publish_pad_messages(rt, 500);
    int failures = 0;
    std::vector<DataStreamRecord> stored;
    for (;;) {
        auto synced = rt.sync_board(true);
        if (synced) {
            for (auto& r : synced.value()) stored.push_back(std::move(r));
            break;
        }
        EXPECT_EQ(synced.error().message, "stream SQL operation failed: refused");
        ASSERT_LT(++failures, 20);
    }
    EXPECT_EQ(failures, 10);
    EXPECT_EQ(pending_count(rt), 0u);
    EXPECT_EQ(scalar(rt, "SELECT count(*) || ':' || count(DISTINCT offset) || ':' || "
                         "sum(CAST(substr(message_key, 2) AS INTEGER) = offset) || ':' || "
                         "sum(process_sequence = offset + 1) || ':' || sum(offset % 50 = 17) FROM stream_messages"),
              "490:490:490:490:0");
}

TEST(PubSubRuntimeBoard, WhatAFailedSyncLeavesStaysBoundedByTheRing) {
    PubSubRuntime rt = make_runtime(8);
    flatbuffer::Table table{"T", {flatbuffer::FieldSpec{"a", 0, flatbuffer::FieldType::Int32}}};
    ASSERT_TRUE(rt.register_pad("p", table));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(rt.publish("t", i == 3 ? "short" : kPayload, BoardMetadata{std::string("p"), i, std::nullopt}));
    auto failed = rt.sync_board(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "FlatBuffer field is out of bounds");
    EXPECT_EQ(pending_count(rt), 6u);  // offsets 4..9
    for (int i = 10; i < 10010; ++i) {
        ASSERT_TRUE(rt.publish("t", kPayload, BoardMetadata{std::string("p"), i, std::nullopt}));
        ASSERT_LE(pending_count(rt), 8u);
    }
    auto records = rt.sync_board(true);
    ASSERT_TRUE(records);
    ASSERT_EQ(records.value().size(), 8u);
    EXPECT_EQ(records.value().front().offset, 10002u);
    EXPECT_EQ(records.value().front().event_time, 10002);
    EXPECT_EQ(pending_count(rt), 0u);
}


// An authorizer that denies the `deny_at`-th BEGIN the connection prepares (counting from 1).
struct DeniedBegin {
    int deny_at;
    int seen = 0;
};

int deny_begin(void* arg, int action, const char* what, const char*, const char*, const char*) {
    auto* denied = static_cast<DeniedBegin*>(arg);
    if (action != SQLITE_TRANSACTION || what == nullptr || std::string_view(what) != "BEGIN") return SQLITE_OK;
    return ++denied->seen == denied->deny_at ? SQLITE_DENY : SQLITE_OK;
}

class SyncWhoseBatchCannotBegin : public ::testing::TestWithParam<int> {};

// A batch whose transaction cannot start attempted none of its messages: they keep their place, their metadata
// and their sequence numbers for the next sync. A sync of 100 messages runs more than one batch, so denying the
// second BEGIN fails the sync after its first batch was stored.
TEST_P(SyncWhoseBatchCannotBegin, KeepsTheBatchForTheNextSync) {
    DeniedBegin denied{GetParam()};
    PubSubRuntime rt = make_runtime(1000);
    publish_pad_messages(rt, 100);
    ASSERT_TRUE(rt.store()->with(
        [&](StreamSqlStore& store) { sqlite3_set_authorizer(store.connection(), deny_begin, &denied); }));

    auto failed = rt.sync_board(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "stream SQL operation failed: not authorized");
    const std::vector<std::string> stored = board(rt);
    const int kept = static_cast<int>(pending_count(rt));
    ASSERT_EQ(static_cast<int>(stored.size()) + kept, 100);
    EXPECT_EQ(kept < 100, denied.deny_at > 1);
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i], full_row(static_cast<int>(i), i + 1));

    auto rest = rt.sync_board(true);
    ASSERT_TRUE(rest) << rest.error().message;
    ASSERT_EQ(static_cast<int>(rest.value().size()), kept);
    const int first = 100 - kept;
    expect_records_from(rest.value(), first, static_cast<std::uint64_t>(first) + 1);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(full_row(i, static_cast<std::uint64_t>(i) + 1));
    EXPECT_EQ(board(rt), expected);
}

INSTANTIATE_TEST_SUITE_P(DeniedBegin, SyncWhoseBatchCannotBegin, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "First" : "Second"; });

// A commit hook that turns the commits numbered in `failing` (counting from 1) into rollbacks.
struct FailedCommits {
    std::vector<int> failing;
    int seen = 0;
};

int fail_commit(void* arg) {
    auto* faults = static_cast<FailedCommits*>(arg);
    ++faults->seen;
    return std::find(faults->failing.begin(), faults->failing.end(), faults->seen) != faults->failing.end();
}

struct FailedCommit {
    int messages;
    std::vector<int> failing_commits;
};

class SyncWithAFailedCommit : public ::testing::TestWithParam<FailedCommit> {};

// A failed commit is no fault of the messages: each sync it fails raises, stores nothing and gives the
// sequence numbers back; the messages stay queued with their metadata, and the first sync that commits
// stores each once. One message goes the same way as many.
TEST_P(SyncWithAFailedCommit, KeepsEveryMessageQueued) {
    const FailedCommit& c = GetParam();
    FailedCommits faults{c.failing_commits};
    PubSubRuntime rt = make_runtime(100);
    publish_pad_messages(rt, c.messages);
    ASSERT_TRUE(rt.store()->with(
        [&](StreamSqlStore& store) { sqlite3_commit_hook(store.connection(), fail_commit, &faults); }));
    for (std::size_t failure = 0; failure < c.failing_commits.size(); ++failure) {
        auto failed = rt.sync_board(true);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "stream SQL operation failed: commit failed, nothing stored: constraint failed");
        EXPECT_TRUE(board(rt).empty());
        EXPECT_EQ(pending_count(rt), static_cast<std::size_t>(c.messages));
    }
    auto all = rt.sync_board(true);
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all.value().size(), static_cast<std::size_t>(c.messages));
    expect_records_from(all.value(), 0, 1);
    EXPECT_EQ(board(rt), full_rows(c.messages));
    EXPECT_EQ(pending_count(rt), 0u);
}

INSTANTIATE_TEST_SUITE_P(Commits, SyncWithAFailedCommit,
                         ::testing::Values(FailedCommit{1, {1}}, FailedCommit{10, {1}}, FailedCommit{10, {1, 2, 3}}),
                         [](const auto& info) {
                             return std::to_string(info.param.messages) + "Messages" +
                                    std::to_string(info.param.failing_commits.size()) + "Failures";
                         });

// Catching up a backlog by syncing again after each failure: every sync reads from the ring a bounded multiple
// of what it takes (the rows it stores and the message that failed), not the backlog behind them.
TEST(PubSubRuntimeBoard, CatchingUpAfterFailuresReadsAboutWhatItStores) {
    constexpr int kBacklog = 2000;
    PubSubRuntime rt = make_runtime(kBacklog);
    flatbuffer::Table table{"T", {flatbuffer::FieldSpec{"a", 0, flatbuffer::FieldType::Int32}}};
    ASSERT_TRUE(rt.register_pad("p", table));
    auto malformed = [](int i) { return (i < 1000 && i % 10 == 9) || i == 1950; };
    for (int i = 0; i < kBacklog; ++i)
        ASSERT_TRUE(rt.publish("t", malformed(i) ? "short" : kPayload, BoardMetadata{std::string("p"), i, key_of(i)}));

    int failures = 0;
    for (;;) {
        const std::uint64_t reads_before = board_reads(rt);
        const std::size_t pending_before = pending_count(rt);
        auto synced = rt.sync_board(true);
        const std::uint64_t taken = pending_before - pending_count(rt);
        const std::uint64_t reads = board_reads(rt) - reads_before;
        EXPECT_LE(reads, 4 * taken + 64) << "sync " << failures << " took " << taken;
        if (synced) {
            ASSERT_EQ(synced.value().size(), 49u);
            EXPECT_EQ(synced.value().front().offset, 1951u);
            EXPECT_EQ(synced.value().back().process_sequence, 2000u);
            break;
        }
        EXPECT_EQ(synced.error().message, "FlatBuffer field is out of bounds");
        ASSERT_LT(++failures, 200);
    }
    EXPECT_EQ(failures, 101);
    EXPECT_EQ(pending_count(rt), 0u);
    // Every message stored once, in order, with its metadata; the malformed ones without their field.
    EXPECT_EQ(scalar(rt, "SELECT count(*) || ':' || sum(a IS NULL) || ':' || sum(process_sequence = offset + 1 "
                         "AND event_time = offset AND message_key = 'k' || offset) FROM stream_messages"),
              "2000:101:2000");
}

}  // namespace
}  // namespace velmora::streams

namespace velmora::streams {
namespace {

// SQLite out of memory under a hard heap limit, sync after sync, with the limit let out a little after each
// failure: every failure raises the out-of-memory kind (MemoryError), stores nothing it does not report, and in
// the end every message is stored exactly once, in order, with its metadata and its own sequence number.
TEST(PubSubRuntimeBoard, SyncsThatRunOutOfMemoryLoseNothing) {
    constexpr int kMessages = 3000;
    PubSubRuntime rt = make_runtime(kMessages);
    publish_pad_messages(rt, kMessages);
    const sqlite3_int64 before = sqlite3_hard_heap_limit64(-1);
    sqlite3_int64 limit = sqlite3_memory_used() + 2048;
    int failures = 0;
    std::vector<DataStreamRecord> stored;
    for (;;) {
        sqlite3_hard_heap_limit64(limit);
        auto synced = rt.sync_board(true);
        sqlite3_hard_heap_limit64(before);
        if (synced) {
            for (auto& r : synced.value()) stored.push_back(std::move(r));
            if (pending_count(rt) == 0) break;
            continue;
        }
        EXPECT_EQ(synced.error().kind, base::ErrorKind::OutOfMemory) << synced.error().message;
        ++failures;
        ASSERT_LT(failures, 100000);
        limit += 1024;
    }
    EXPECT_GT(failures, 10);
    // The records of the successful syncs and the board agree: every message once, none lost.
    EXPECT_EQ(scalar(rt, "SELECT count(*) || ':' || count(DISTINCT offset) || ':' || min(process_sequence) || ':' "
                         "|| max(process_sequence) || ':' || sum(message_key = 'k' || offset) || ':' || sum(a = 7) "
                         "FROM stream_messages"),
              "3000:3000:1:3000:3000:3000");
    EXPECT_EQ(scalar(rt, "SELECT count(*) FROM stream_messages WHERE process_sequence != offset + 1"), "0");
    ASSERT_LE(stored.size(), static_cast<std::size_t>(kMessages));
    for (const DataStreamRecord& r : stored) EXPECT_EQ(r.process_sequence, r.offset + 1);
}

}  // namespace
}  // namespace velmora::streams

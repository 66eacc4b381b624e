// The stream store's fixed texts, and the row batches: one transaction per batch gives the same outcome as one
// statement at a time, on failure too, also when a failure takes the whole transaction with it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "streams/sql/batch.hpp"
#include "streams/sql/store.hpp"

namespace velmora::streams {
namespace {

std::string lines(std::initializer_list<std::pair<int, const char*>> rows) {
    std::string out;
    for (const auto& [spaces, text] : rows) {
        out += '\n';
        out.append(static_cast<std::size_t>(spaces), ' ');
        out += text;
    }
    return out;
}

TEST(StreamStoreTexts, InsertLatestAndRetentionAreExact) {
    EXPECT_EQ(kInsertSql, lines({{16, "INSERT OR REPLACE INTO stream_messages ("}, {20, "pad_name,"}, {20, "topic,"},
                                 {20, "offset,"}, {20, "process_sequence,"}, {20, "event_time,"},
                                 {20, "message_key,"}, {20, "payload"}, {16, ")"},
                                 {16, "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"}, {16, ""}}));
    EXPECT_EQ(kLatestSql,
              lines({{16, "SELECT pad_name, topic, payload, offset, process_sequence, event_time, message_key"},
                     {16, "FROM stream_messages"}, {16, "WHERE topic = ?1"},
                     {16, "ORDER BY event_time DESC, process_sequence DESC"}, {16, "LIMIT 1"}, {16, ""}}));
    EXPECT_EQ(kRetentionSql, "DELETE FROM stream_messages WHERE offset < ?1");
    EXPECT_EQ(kSchemaSql.size(), 824u);
    EXPECT_EQ(kInsertSql.size(), 360u);
    EXPECT_EQ(kLatestSql.size(), 274u);
}

void exec(StreamSqlStore& store, const char* sql) {
    ASSERT_EQ(sqlite3_exec(store.connection(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

std::vector<std::string> topics(StreamSqlStore& store) {
    std::vector<std::string> out;
    sqlite3_exec(
        store.connection(), "SELECT topic FROM stream_messages ORDER BY offset",
        [](void* into, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(into)->emplace_back(values[0]);
            return 0;
        },
        &out, nullptr);
    return out;
}

RowPlan row(StreamSqlStore& store, std::string_view topic, std::uint64_t offset) {
    RowPlan r;
    r.topic = topic;
    r.offset = offset;
    r.process_sequence = store.take_sequence();
    r.event_time = static_cast<std::int64_t>(r.process_sequence);
    r.payload = "p";
    return r;
}

// A trigger that makes one topic's insert fail in the given way: ABORT undoes the statement, ROLLBACK the
// whole transaction.
void fail_topic(StreamSqlStore& store, const char* how) {
    std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON stream_messages WHEN NEW.topic = 'bad' BEGIN "
                      "SELECT RAISE(" + std::string(how) + ", 'refused'); END";
    exec(store, sql.c_str());
}

class BatchFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(BatchFailure, RowsBeforeTheFailureStayAndTheRestIsNotWritten) {
    auto opened = StreamSqlStore::open(100);
    ASSERT_TRUE(opened);
    StreamSqlStore& store = opened.value();
    fail_topic(store, GetParam());
    BatchWriter writer(store, true);
    base::Status outcome = base::Done{};
    std::vector<RowPlan> rows;
    for (auto [topic, offset] : {std::pair{"a", 1}, {"b", 2}, {"bad", 3}, {"c", 4}}) {
        rows.push_back(row(store, topic, static_cast<std::uint64_t>(offset)));
        outcome = writer.write(rows.back());
        if (!outcome) break;
    }
    auto finished = writer.finish(std::move(outcome), [&](std::size_t i) { return rows.at(i); });
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "stream SQL operation failed: refused");
    EXPECT_EQ(topics(store), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(writer.failed_row(), std::optional<std::size_t>(2));
    EXPECT_NE(sqlite3_get_autocommit(store.connection()), 0);
    EXPECT_EQ(store.take_sequence(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BatchFailure, ::testing::Values("ABORT", "FAIL", "ROLLBACK"));

TEST(BatchWriter, AFailureWhileWritingAgainEndsTheBatchAtThatRow) {
    auto opened = StreamSqlStore::open(100);
    ASSERT_TRUE(opened);
    StreamSqlStore& store = opened.value();
    fail_topic(store, "ROLLBACK");
    // Topic b goes in on the first pass but not when the batch writes it again after the rollback (the
    // connection's change count has moved on by then).
    exec(store, "CREATE TRIGGER refuse_again BEFORE INSERT ON stream_messages "
                "WHEN NEW.topic = 'b' AND total_changes() > 1 BEGIN SELECT RAISE(ABORT, 'again'); END");
    BatchWriter writer(store, true);
    std::vector<RowPlan> rows;
    base::Status outcome = base::Done{};
    for (auto [topic, offset] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}, {"bad", 4}, {"d", 5}}) {
        rows.push_back(row(store, topic, static_cast<std::uint64_t>(offset)));
        outcome = writer.write(rows.back());
        if (!outcome) break;
    }
    ASSERT_EQ(writer.failed_row(), std::optional<std::size_t>(3));
    auto finished = writer.finish(std::move(outcome), [&](std::size_t i) { return rows.at(i); });
    ASSERT_FALSE(finished);
    // What the replay stored decides the outcome: its failure, not the row's that lost the transaction.
    EXPECT_EQ(finished.error().message, "stream SQL operation failed: again");
    // Row c was never written again: the batch now ends at b, so that a caller goes on right after b.
    EXPECT_EQ(topics(store), (std::vector<std::string>{"a"}));
    EXPECT_EQ(writer.failed_row(), std::optional<std::size_t>(1));
}

TEST(BatchWriter, AFailingRowKeepsTheStepsItCompletedWhenTheTransactionIsLost) {
    auto opened = StreamSqlStore::open(1);
    ASSERT_TRUE(opened);
    StreamSqlStore& store = opened.value();
    exec(store, "ALTER TABLE stream_messages ADD COLUMN a INTEGER");
    exec(store, "ALTER TABLE stream_messages ADD COLUMN b INTEGER");
    // The update of column b for the topic 'bad' takes the whole transaction with it.
    exec(store, "CREATE TRIGGER refuse BEFORE UPDATE OF b ON stream_messages WHEN NEW.topic = 'bad' BEGIN "
                "SELECT RAISE(ROLLBACK, 'refused'); END");
    flatbuffer::Table table{"T", {{"a", 0, flatbuffer::FieldType::Int32}, {"b", 1, flatbuffer::FieldType::Int32}}};
    // Fields a = 7 and b = 8 at slots 0 and 1.
    const std::string payload("\x0c\0\0\0\x08\0\x0c\0\x04\0\x08\0\x08\0\0\0\x07\0\0\0\x08\0\0\0", 24);
    BatchWriter writer(store, true);
    RowPlan first = row(store, "ok", 5), failing = row(store, "bad", 6);
    first.table = failing.table = &table;
    first.payload = failing.payload = payload;
    ASSERT_TRUE(writer.write(first));
    auto outcome = writer.write(failing);
    ASSERT_FALSE(outcome);
    ASSERT_FALSE(writer.finish(std::move(outcome), [&](std::size_t i) { return i == 0 ? first : failing; }));
    // As with one statement at a time: the first row in full, kept despite the retention bound of the failing
    // row (whose delete never ran), and the failing row with its first field only.
    std::vector<std::string> got;
    sqlite3_exec(
        store.connection(), "SELECT topic || ':' || ifnull(a, '-') || ':' || ifnull(b, '-') FROM stream_messages ORDER BY offset",
        [](void* into, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(into)->emplace_back(values[0]);
            return 0;
        },
        &got, nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"ok:7:8", "bad:7:-"}));
}

}  // namespace
}  // namespace velmora::streams

// The stream store's fixed texts, and the row batches: a row's own fault ends a batch after the rows before
// it, and a failure of the store (a lost transaction, a failed commit) stores nothing of it.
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

// A trigger that makes one topic's insert fail in the given way: ABORT undoes the statement, ROLLBACK the
// whole transaction.
void fail_topic(StreamSqlStore& store, const char* how) {
    std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON stream_messages WHEN NEW.topic = 'bad' BEGIN "
                      "SELECT RAISE(" + std::string(how) + ", 'refused'); END";
    exec(store, sql.c_str());
}

struct Row {
    std::string topic;
    std::uint64_t offset;
    std::string payload = "p";
    const flatbuffer::Table* table = nullptr;
};

BatchOutcome write_rows(StreamSqlStore& store, const std::vector<Row>& rows, std::vector<DataStreamRecord>* records) {
    return write_batch(
        store, rows.size(),
        [&](std::size_t i, std::uint64_t sequence) {
            RowPlan r;
            r.topic = rows[i].topic;
            r.offset = rows[i].offset;
            r.process_sequence = sequence;
            r.event_time = static_cast<std::int64_t>(sequence);
            r.payload = rows[i].payload;
            r.table = rows[i].table;
            return r;
        },
        records);
}

const std::vector<Row> kRows = {{"a", 1}, {"b", 2}, {"bad", 3}, {"c", 4}};

class RowsOwnFault : public ::testing::TestWithParam<const char*> {};

// A statement failure of the row's own ends the batch there: the rows before it stay, it is passed over
// (its number used up), and the rows after it are not written. A failure that takes the transaction with it
// (ROLLBACK) and does so again with the row written alone is as much the row's own.
TEST_P(RowsOwnFault, RowsBeforeTheFailureStayAndTheRestIsNotWritten) {
    auto opened = StreamSqlStore::open(100);
    ASSERT_TRUE(opened);
    StreamSqlStore& store = opened.value();
    fail_topic(store, GetParam());
    std::vector<DataStreamRecord> records;
    records.reserve(kRows.size());
    BatchOutcome outcome = write_rows(store, kRows, &records);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message, "stream SQL operation failed: refused");
    EXPECT_EQ(outcome.stored, 3u);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(topics(store), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(sqlite3_get_autocommit(store.connection()), 0);
    EXPECT_EQ(store.take_sequence(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RowsOwnFault, ::testing::Values("ABORT", "FAIL", "ROLLBACK"));

// A failed commit is no fault of a row: the batch stores nothing, gives its numbers back and leaves the
// caller's records as they were, and its message says so (SQLite's own text for a refused commit is a row's
// "constraint failed"); one row goes the same way as several.
TEST(BatchWriter, AFailedCommitStoresNothing) {
    for (std::size_t rows : {std::size_t{1}, kRows.size()}) {
        auto opened = StreamSqlStore::open(100);
        ASSERT_TRUE(opened);
        StreamSqlStore& store = opened.value();
        sqlite3_commit_hook(store.connection(), [](void*) { return 1; }, nullptr);
        std::vector<DataStreamRecord> records(1);
        records.reserve(8);
        const std::vector<Row> batch(kRows.begin(), kRows.begin() + static_cast<std::ptrdiff_t>(rows));
        BatchOutcome outcome = write_rows(store, batch, &records);
        ASSERT_FALSE(outcome.status);
        EXPECT_EQ(outcome.status.error().message,
                  "stream SQL operation failed: commit failed, nothing stored: constraint failed");
        EXPECT_EQ(outcome.stored, 0u);
        EXPECT_FALSE(outcome.out_of_memory);
        EXPECT_EQ(records.size(), 1u);
        sqlite3_commit_hook(store.connection(), nullptr, nullptr);
        EXPECT_TRUE(topics(store).empty());
        EXPECT_NE(sqlite3_get_autocommit(store.connection()), 0);
        EXPECT_EQ(store.take_sequence(), 1u);
    }
}

TEST(BatchWriter, AFieldTheRowCannotGiveKeepsTheStepsBeforeIt) {
    auto opened = StreamSqlStore::open(1);
    ASSERT_TRUE(opened);
    StreamSqlStore& store = opened.value();
    exec(store, "ALTER TABLE stream_messages ADD COLUMN a INTEGER");
    exec(store, "ALTER TABLE stream_messages ADD COLUMN b INTEGER");
    flatbuffer::Table table{"T", {{"a", 0, flatbuffer::FieldType::Int32}, {"b", 1, flatbuffer::FieldType::Int32}}};
    // Fields a = 7 and b = 8 at slots 0 and 1; a payload of two bytes has no room for a table at all.
    const std::string payload = "xy";
    const std::string good("\x0c\0\0\0\x08\0\x0c\0\x04\0\x08\0\x08\0\0\0\x07\0\0\0\x08\0\0\0", 24);
    BatchOutcome outcome = write_rows(store, {{"ok", 5, good, &table}, {"bad", 6, payload, &table}}, nullptr);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.stored, 2u);
    // The first row in full, kept despite the retention bound of the failing row (whose delete never ran),
    // and the failing row with its insert only.
    std::vector<std::string> got;
    sqlite3_exec(
        store.connection(), "SELECT topic || ':' || ifnull(a, '-') || ':' || ifnull(b, '-') FROM stream_messages ORDER BY offset",
        [](void* into, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(into)->emplace_back(values[0]);
            return 0;
        },
        &got, nullptr);
    EXPECT_EQ(got, (std::vector<std::string>{"ok:7:8", "bad:-:-"}));
}

}  // namespace
}  // namespace velmora::streams

// The stream store: its fixed SQL texts, opening and schema, the latest row and added columns.
#include "streams/sql/store.hpp"

#include <sqlite3.h>

#include "base/fault.hpp"
#include "base/text.hpp"
#include "flatbuffer/reader.hpp"

namespace velmora::streams {

// The texts are kept exactly as the database stores and reports them, indentation included.
constexpr std::string_view kSchemaSql =
    "\n"
    "                CREATE TABLE stream_messages (\n"
    "                    pad_name TEXT,\n"
    "                    topic TEXT NOT NULL,\n"
    "                    offset INTEGER NOT NULL,\n"
    "                    process_sequence INTEGER NOT NULL,\n"
    "                    event_time INTEGER NOT NULL,\n"
    "                    message_key TEXT,\n"
    "                    payload BLOB NOT NULL,\n"
    "                    PRIMARY KEY (topic, offset)\n"
    "                );\n"
    "\n"
    "                CREATE INDEX stream_messages_offset_idx\n"
    "                ON stream_messages(offset);\n"
    "\n"
    "                CREATE INDEX stream_messages_topic_pad_offset_idx\n"
    "                ON stream_messages(topic, pad_name, offset);\n"
    "\n"
    "                CREATE INDEX stream_messages_topic_pad_event_sequence_idx\n"
    "                ON stream_messages(topic, pad_name, event_time, process_sequence);\n"
    "                ";

constexpr std::string_view kInsertSql =
    "\n"
    "                INSERT OR REPLACE INTO stream_messages (\n"
    "                    pad_name,\n"
    "                    topic,\n"
    "                    offset,\n"
    "                    process_sequence,\n"
    "                    event_time,\n"
    "                    message_key,\n"
    "                    payload\n"
    "                )\n"
    "                VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "                ";

constexpr std::string_view kLatestSql =
    "\n"
    "                SELECT pad_name, topic, payload, offset, process_sequence, event_time, message_key\n"
    "                FROM stream_messages\n"
    "                WHERE topic = ?1\n"
    "                ORDER BY event_time DESC, process_sequence DESC\n"
    "                LIMIT 1\n"
    "                ";

// The retention delete removes every row whose offset is below the bound bound as ?1.
constexpr std::string_view kRetentionSql = "DELETE FROM stream_messages WHERE offset < ?1";

// Pins each text's byte length so that any edit to a stored text, indentation included, fails to
// compile.
static_assert(kSchemaSql.size() == 824 && kInsertSql.size() == 360 && kLatestSql.size() == 274 &&
              kRetentionSql.size() == 45);

namespace {

// The seven columns of the table's schema, in declaration order.
constexpr std::string_view kBaseColumns[] = {"pad_name", "topic", "offset", "process_sequence",
                                              "event_time", "message_key", "payload"};

const char* storage_type_name(int type) noexcept {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        // Any other type code, SQLITE_NULL included, is named NULL.
        default: return "NULL";
    }
}

// Strict column reads of the latest row: a column must hold the type its field needs.
class RowReader {
public:
    explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

    // Builds the type-mismatch message from the column's actual storage type, index and name, e.g.
    // "invalid column type NULL at index 1, name topic"; a missing name prints as "?".
    Error mismatch(int i) const {
        const char* name = sqlite3_column_name(stmt_, i);
        return sql_error(std::string("invalid column type ") + storage_type_name(sqlite3_column_type(stmt_, i)) +
                         " at index " + std::to_string(i) + ", name " + (name ? name : "?"));
    }

    Result<std::optional<std::string>> optional_text(int i) const {
        // A NULL column is an empty optional; any other type must be text and is checked like
        // text().
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>();
        auto text = this->text(i);
        if (!text) return std::move(text).error();
        return std::optional<std::string>(std::move(text).value());
    }

    Result<std::string> text(int i) const {
        if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return mismatch(i);
        // The text pointer is read before sqlite3_column_bytes so the byte count is that of the
        // text form; a zero-length value can come back as null and is read as "".
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        // The bytes are checked as UTF-8 because caller SQL can store any bytes in a text column.
        if (auto bad = flatbuffer::utf8_error(value))
            return sql_error("invalid UTF-8 text at index " + std::to_string(i) + ": " + *bad);
        return value;
    }

    Result<std::string> blob(int i) const {
        if (sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return mismatch(i);
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }

    Result<std::int64_t> integer(int i) const {
        if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return mismatch(i);
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    }

    Result<std::uint64_t> unsigned_integer(int i) const {
        auto v = integer(i);
        if (!v) return std::move(v).error();
        // A negative stored value is refused instead of wrapping, e.g. -1 at index 3 gives
        // "integer -1 out of range at index 3".
        if (v.value() < 0)
            return sql_error("integer " + std::to_string(v.value()) + " out of range at index " + std::to_string(i));
        return static_cast<std::uint64_t>(v.value());
    }

private:
    sqlite3_stmt* stmt_;
};

}  // namespace

// Compares without ASCII case, so "Topic" or "OFFSET" counts as a base column.
bool is_base_column(std::string_view name) noexcept {
    for (std::string_view column : kBaseColumns)
        if (base::equal_ignoring_ascii_case(column, name)) return true;
    return false;
}

Result<StreamSqlStore> StreamSqlStore::open(std::uint64_t retained_messages) {
    if (retained_messages == 0) return Error::value("retained_messages must be positive");
    sqlite3* db = nullptr;
    // An in-memory database on a connection with SQLite's own mutexes off; the store's cell mutex
    // is what serializes use.
    int rc = sqlite3_open_v2(":memory:", &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a connection carrying a message; without one, the
        // message comes from the result code. Closing a null connection is harmless.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Error::runtime("failed to open stream SQL store: " + text);
    }
    // The store owns the connection from here on, so every later error return closes it through
    // the destructor.
    StreamSqlStore store(db, retained_messages);
    // Extended result codes are on, which is why the error helpers compare only the low byte.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // Caller SQL runs on this connection: it must never be able to load code.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
    // The schema text holds several statements; each pass compiles the first one left, runs it,
    // and drops the bytes it used, until nothing remains or nothing was used.
    std::string_view rest = kSchemaSql;
    while (!rest.empty()) {
        std::size_t consumed = 0;
        auto statement = Statement::prepare(db, rest, &consumed);
        if (!statement) return std::move(statement).error();
        if (auto done = statement.value().run(); !done) return std::move(done).error();
        if (consumed == 0) break;
        rest.remove_prefix(consumed);
    }
    return store;
}

StreamSqlStore::~StreamSqlStore() { sqlite3_close(db_); }

Result<std::optional<DataStreamRecord>> StreamSqlStore::latest(std::string_view topic) const {
    // Compiled on each call, so no statement outlives the call, as statement.hpp requires.
    auto prepared = Statement::prepare(db_, kLatestSql);
    if (!prepared) return std::move(prepared).error();
    Statement& statement = prepared.value();
    if (auto bound = statement.bind_text(1, topic); !bound) return std::move(bound).error();
    auto row = statement.step();
    if (!row) return std::move(row).error();
    // No row for the topic is an empty optional, not an error.
    if (!row.value()) return std::optional<DataStreamRecord>();
    RowReader read(statement.get());
    DataStreamRecord record;
    std::optional<Error> failure;
    // Records only the first failing column read; once one has failed, later reads still run but
    // their results are ignored, so the error returned is that of the lowest failing index.
    auto take = [&failure](auto&& outcome, auto& into) {
        if (failure) return;
        if (outcome) into = std::move(outcome).value();
        else failure = std::move(outcome).error();
    };
    take(read.optional_text(0), record.pad_name);
    PubSubMessage message;
    take(read.text(1), message.topic);
    take(read.blob(2), message.payload);
    take(read.unsigned_integer(3), record.offset);
    take(read.unsigned_integer(4), record.process_sequence);
    take(read.integer(5), record.event_time);
    take(read.optional_text(6), record.key);
    if (failure) return std::move(*failure);
    // The message carries the same offset as the record it belongs to.
    message.offset = record.offset;
    record.message = std::make_shared<const PubSubMessage>(std::move(message));
    return std::optional<DataStreamRecord>(std::move(record));
}

namespace {

// Adds a column; a duplicate column is kept as it is.
base::Status add_column(sqlite3* db, std::string_view name, std::string_view type) {
    // The name and type are spliced into the text unquoted; the header requires checked
    // identifiers and fixed types.
    std::string sql = "ALTER TABLE stream_messages ADD COLUMN ";
    sql += name;
    sql += ' ';
    sql += type;
    auto statement = Statement::prepare(db, sql);
    base::Status outcome = statement ? statement.value().run() : base::Status(std::move(statement).error());
    // A column that already exists is recognised by SQLite's message text and counted as success,
    // so re-adding a table's columns is harmless.
    if (!outcome && outcome.error().message.find("duplicate column name") != std::string::npos) return Done{};
    return outcome;
}

}  // namespace

base::Status StreamSqlStore::add_columns(const flatbuffer::Table& table) {
    // All columns go in one transaction, so a store failure part way through leaves none of them.
    StoreTransaction transaction(*this);
    if (auto begun = transaction.begin(); !begun) return begun;
    base::Status outcome = Done{};
    for (const flatbuffer::FieldSpec& field : table.fields) {
        outcome = add_column(db_, field.name, flatbuffer::column_type(field.type));
        if (outcome) continue;
        // A transient failure, or a connection already back in autocommit (SQLite ended the
        // transaction itself), means nothing of this transaction can be kept: it is rolled back
        // and the error returned.
        if (transient_failure(db_) || sqlite3_get_autocommit(db_)) {  // rolled back whole
            transaction.rollback();
            check_sound();
            return outcome;
        }
        // A field's own SQL error stops the loop; the commit below keeps the columns added before
        // that field and the field's error is still returned.
        break;  // the field's own error: the columns before it stay
    }
    // Commit runs even after a field error; a failed commit wins over that error, as it has rolled
    // everything back.
    auto committed = transaction.commit();
    // Checked after every end of the transaction, since a rollback inside commit or rollback may
    // have marked the store broken.
    check_sound();
    if (!committed) return committed;
    return outcome;
}

void StreamSqlStore::check_sound() const {
    if (broken_) base::internal_fault("a stream store transaction could not be rolled back");
}

base::Status StoreTransaction::begin() {
    sqlite3* db = store_.connection();
    // COMMIT and ROLLBACK are prepared before BEGIN, so ending the transaction never needs a fresh
    // compile; if either prepare fails, no transaction has begun and open_ stays false.
    for (auto [sql, into] : {std::pair{"COMMIT", &commit_}, std::pair{"ROLLBACK", &rollback_}}) {
        auto prepared = Statement::prepare(db, sql);
        if (!prepared) return std::move(prepared).error();
        into->emplace(std::move(prepared).value());
    }
    // BEGIN goes through sqlite3_exec; open_ is set only once it has succeeded, so the
    // destructor's rollback touches nothing otherwise.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return connection_error(db);
    open_ = true;
    return Done{};
}

base::Status StoreTransaction::commit() {
    sqlite3* db = store_.connection();
    if (sqlite3_get_autocommit(db)) {
        // SQLite rolled it back itself (it does after some failures): nothing of it is stored.
        open_ = false;
        return sql_error("the transaction was rolled back");
    }
    // On a failed COMMIT the statement is reset before ROLLBACK steps, so it does not stay mid-run
    // while the rollback runs.
    if (auto done = commit_->run(); !done) {
        commit_->reset();
        rollback();
        Error failed = std::move(done).error();
        // The words go right after the prefix, e.g. "stream SQL operation failed: constraint
        // failed" becomes "stream SQL operation failed: commit failed, nothing stored: constraint
        // failed".
        failed.message.insert(kSqlErrorPrefix.size(), kCommitFailedText);
        return failed;
    }
    commit_->reset();
    open_ = false;
    return Done{};
}

void StoreTransaction::rollback() noexcept {
    if (!open_) return;
    // Cleared first, so a second call, including the destructor's, does nothing.
    open_ = false;
    sqlite3* db = store_.connection();
    // Autocommit already on means no transaction is open any more, so there is nothing to undo.
    if (sqlite3_get_autocommit(db)) return;
    // A prepared ROLLBACK needs no new memory of its own; tried twice, as a statement still being stepped can
    // hold it up once.
    for (int attempt = 0; attempt < 2 && !sqlite3_get_autocommit(db); ++attempt) {
        sqlite3_step(rollback_->get());
        sqlite3_reset(rollback_->get());
    }
    // Still inside a transaction after both tries: the store's contents are unknown, so it is
    // marked broken for check_sound to report.
    if (!sqlite3_get_autocommit(db)) store_.mark_broken();
}

Result<SharedStore> open_shared_store(std::uint64_t retained_messages) {
    auto store = StreamSqlStore::open(retained_messages);
    if (!store) return std::move(store).error();
    // The cell is named "stream processor", the name its poisoned-mutex message carries.
    return std::make_shared<StoreCell>("stream processor", std::move(store).value());
}

}  // namespace velmora::streams

// The stream SQL store: one in-memory SQLite database holding the table `stream_messages` and its three
// indexes, the store-wide row counter `process_sequence` and the retention bound; the shared cell that guards
// a store with its mutex; and the read of a topic's latest row.
//
// A store is only ever used under its cell's mutex (the connection is opened without SQLite's own mutexes).
// Whoever holds the mutex never waits for anything else and never calls into Python. Rows are written by
// `BatchWriter` (batch.hpp); caller SQL runs through the query path (query.hpp).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded_cell.hpp"
#include "flatbuffer/reader.hpp"
#include "streams/pubsub_core.hpp"
#include "streams/sql/statement.hpp"

namespace velmora::streams {

// One stored row, as written or as read back.
struct DataStreamRecord {
    std::optional<std::string> pad_name;
    // The topic and payload, shared with the message the row was written from (never null, never changed).
    SharedMessage message;
    std::uint64_t offset = 0;
    std::uint64_t process_sequence = 0;
    std::int64_t event_time = 0;
    std::optional<std::string> key;

    const std::string& topic() const noexcept { return message->topic; }
    const std::string& payload() const noexcept { return message->payload; }
};

// The store's fixed SQL texts, byte for byte as the database keeps them.
extern const std::string_view kSchemaSql;
extern const std::string_view kInsertSql;
extern const std::string_view kLatestSql;
extern const std::string_view kRetentionSql;

// The columns every row has; a projected column may not take one of these names (compared without letter
// case, as SQLite compares column names).
bool is_base_column(std::string_view name) noexcept;

class StreamSqlStore {
public:
    // A new in-memory database with the schema; a limit of 0 is a value error.
    static Result<StreamSqlStore> open(std::uint64_t retained_messages);

    StreamSqlStore(StreamSqlStore&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          process_sequence_(other.process_sequence_),
          retained_messages_(other.retained_messages_) {}
    StreamSqlStore& operator=(StreamSqlStore&&) = delete;
    ~StreamSqlStore();

    sqlite3* connection() const noexcept { return db_; }
    std::uint64_t retained_messages() const noexcept { return retained_messages_; }
    // The counter value of the next row write. It advances before the write runs, and stays advanced when the
    // write fails.
    std::uint64_t take_sequence() noexcept { return ++process_sequence_; }
    // The counter as it is, and given back to an earlier value when the writes that took the numbers since
    // were all undone.
    std::uint64_t sequence() const noexcept { return process_sequence_; }
    void restore_sequence(std::uint64_t value) noexcept { process_sequence_ = value; }

    // The topic's row with the greatest event time, then the greatest process_sequence; none without a row.
    // Columns must hold the types the table declares (a row changed by caller SQL may not).
    Result<std::optional<DataStreamRecord>> latest(std::string_view topic) const;

    // Adds a column per field of the table, in one transaction; a duplicate column is kept as it is. A
    // field's own SQL error (a name SQL refuses) commits the columns added before it; a failure of the store
    // adds none. The names are checked identifiers and the types from the fixed column types.
    base::Status add_columns(const flatbuffer::Table& table);

    // Set when a transaction could not be rolled back: what the store holds is then unknown, and the call
    // that met it poisons the store (`check_sound`).
    void mark_broken() noexcept { broken_ = true; }
    void check_sound() const;

private:
    StreamSqlStore(sqlite3* db, std::uint64_t retained_messages) noexcept
        : db_(db), retained_messages_(retained_messages) {}

    sqlite3* db_ = nullptr;
    bool broken_ = false;
    std::uint64_t process_sequence_ = 0;
    std::uint64_t retained_messages_ = 1;
};

// One transaction on a store. Its COMMIT and ROLLBACK are prepared before BEGIN runs, so that ending it needs
// no statement compiled while memory is short; one left open (an exception unwinding) is rolled back. A
// rollback that fails marks the store broken.
class StoreTransaction {
public:
    explicit StoreTransaction(StreamSqlStore& store) noexcept : store_(store) {}
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;
    ~StoreTransaction() { rollback(); }

    base::Status begin();
    // A failed commit has rolled the transaction back.
    base::Status commit();
    void rollback() noexcept;
    bool open() const noexcept { return open_; }

private:
    StreamSqlStore& store_;
    std::optional<Statement> commit_, rollback_;
    bool open_ = false;
};

// A store shared by the object that made it and any query running on it, behind one mutex; anything that
// unwinds out of a call holding the mutex poisons it for good ("stream processor mutex poisoned"). Writes run
// in a transaction that is rolled back, with the counter, when they fail for a reason that is not the row's
// own (memory, disk, a failed commit), and reads go through the cell's `read`: running out of memory then
// leaves the store as it was, and usable.
using StoreCell = base::GuardedCell<StreamSqlStore>;
using SharedStore = std::shared_ptr<StoreCell>;

// A new store in a new cell.
Result<SharedStore> open_shared_store(std::uint64_t retained_messages);

}  // namespace velmora::streams

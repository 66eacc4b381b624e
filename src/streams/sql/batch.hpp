// The row writes of one call: each row is inserted, its FlatBuffer fields (if it has a table) are projected
// into their columns, and the retention delete runs when the row's offset reaches the store's bound.
//
// A call that writes several rows runs them in one transaction, with each statement prepared once and reused
// for every row; the outcome is the one of running each statement on its own. A failure ends the batch: the
// rows before it stay committed, and the failing row keeps the steps it completed. When a failure takes the
// whole transaction with it (SQLite does that on memory exhaustion), or the commit fails, the completed steps
// are written again one statement at a time, and the batch reports what that replay stored. A transaction
// that cannot be opened fails the batch before any row is attempted.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "flatbuffer/reader.hpp"
#include "streams/sql/store.hpp"

namespace velmora::streams {

// One row to write. Every view must stay valid until the batch is finished.
struct RowPlan {
    std::optional<std::string_view> pad_name;
    std::string_view topic;
    std::uint64_t offset = 0;
    std::uint64_t process_sequence = 0;
    std::int64_t event_time = 0;
    std::optional<std::string_view> key;
    std::string_view payload;
    const flatbuffer::Table* table = nullptr;  // the pad's projection, or none
    SharedMessage source;                       // the message topic and payload view, for the row's record
};

// The record of a written row (copies of its texts and payload).
DataStreamRecord record_of(const RowPlan& row);

class BatchWriter {
public:
    // `transaction`: whether the batch may hold several rows (one row needs none).
    BatchWriter(StreamSqlStore& store, bool transaction) : store_(store), transaction_(transaction) {}
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    // A batch left without finish (an exception unwinding) still keeps what it wrote.
    ~BatchWriter();

    // Opens the batch's transaction, when it has one and it is not open yet. A failure attempted no row: the
    // batch then only accepts finish, and reports no failed row. `write` opens it too, for callers that do not
    // need to tell the two apart before they plan the first row.
    base::Status begin();
    // Writes the batch's next row. After a failure, the batch only accepts finish.
    base::Status write(const RowPlan& row);
    // Ends the batch and returns the failure that decides what it stored: the first failure of a row, or,
    // when the transaction was lost, the replay's; Done when every row is stored, a failed commit whose replay
    // stored everything included. `row_at(i)` plans the batch's i-th row again (same sequence number and
    // views) for the rare replay after a lost transaction.
    base::Status finish(base::Status outcome, const std::function<RowPlan(std::size_t)>& row_at);
    // After a failure: the index of the row that ended the batch. The rows before it are stored in full, it
    // may be stored in part, and the rows after it were not written. Absent when no row failed (a failed
    // begin: nothing was attempted).
    std::optional<std::size_t> failed_row() const noexcept { return failed_row_; }

private:
    // Runs the row's first `limit` steps (insert, one update per field, retention); counts the completed ones.
    base::Status run_steps(const RowPlan& row, std::size_t limit, std::size_t& completed);
    base::Status insert(const RowPlan& row);
    base::Status project(const RowPlan& row, const flatbuffer::FieldSpec& field);
    base::Status retain(const RowPlan& row);
    base::Status execute(std::string_view sql);
    void end_transaction() noexcept;

    StreamSqlStore& store_;
    bool transaction_;
    bool open_ = false;  // a transaction is open
    std::optional<Statement> insert_, retention_;
    std::map<std::string, Statement, std::less<>> updates_;  // by column name
    std::size_t rows_ = 0;                                   // rows handed to write
    std::size_t failed_steps_ = 0;                           // steps the failing row completed
    std::optional<std::size_t> failed_row_;
};

}  // namespace velmora::streams

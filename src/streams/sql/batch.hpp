// The row writes of one call: each row is inserted, its FlatBuffer fields (if it has a table) are projected
// into their columns, and the retention delete runs when the row's offset reaches the store's bound.
//
// A call's rows are written in one transaction, with each statement prepared once and reused for every row;
// the outcome is the one of running each statement on its own. A row that fails for a reason of its own (a
// FlatBuffer field it cannot give, an offset past SQL's integers, a constraint) ends the batch: the rows
// before it are committed and it keeps the steps it completed. A failure that is not the row's (memory, disk,
// I/O, a lock, a failed commit, std::bad_alloc in our own code) undoes the whole batch and gives the store's
// counter back: nothing of it is stored, and the caller can try the same rows again.
//
// A failure of any other kind that takes the transaction with it (SQLite rolls back on its own, as a trigger's
// RAISE(ROLLBACK) makes it) says nothing yet of whose it is: the rows before it are written again and
// committed, and the row is written alone, in a transaction of its own. Failing so again, alone, it is the
// row's own fault (nothing of it stays, its number is used up); otherwise the batch goes on after it.
#pragma once
#include <cstdint>
#include <map>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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

// One transaction of row writes on a locked store. Left open (an exception unwinding), it is rolled back and
// the counter given back.
class BatchWriter {
public:
    explicit BatchWriter(StreamSqlStore& store) noexcept
        : store_(store), transaction_(store), first_sequence_(store.sequence()) {}
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    ~BatchWriter() { abandon(); }

    base::Status begin();
    // Writes the next row; after a failure, `own_fault` tells whether it was the row's own, and
    // `lost_transaction` whether it was of neither kind and took the transaction with it.
    base::Status write(const RowPlan& row);
    bool own_fault() const noexcept { return own_fault_; }
    bool lost_transaction() const noexcept { return lost_transaction_; }
    // Commits; a failed commit has undone the batch.
    base::Status commit();
    // Rolls the open transaction back and gives the counter back.
    void abandon() noexcept;

private:
    base::Status run_steps(const RowPlan& row);
    base::Status insert(const RowPlan& row);
    base::Status project(const RowPlan& row, const flatbuffer::FieldSpec& field);
    base::Status retain(const RowPlan& row);
    // A statement's failure is the row's own unless the store failed under it.
    base::Status checked(base::Status status);
    // The row's own fault: an error that comes from its data, not from the store.
    base::Status own(base::Error error) {
        own_fault_ = true;
        return error;
    }

    StreamSqlStore& store_;
    // Declared before the statements, so that they are finalized first.
    StoreTransaction transaction_;
    std::uint64_t first_sequence_;
    bool own_fault_ = false;
    bool lost_transaction_ = false;
    std::optional<Statement> insert_, retention_;
    std::map<std::string, Statement, std::less<>> updates_;  // by column name
};

struct BatchOutcome {
    base::Status status = base::Done{};
    std::size_t stored = 0;      // rows the batch took: those stored, and a row that failed by its own fault
    bool out_of_memory = false;  // our own allocation failed: raise std::bad_alloc once the mutex is free
};

namespace detail {

// Rows first .. last-1 in one transaction. A row's own fault ends the run with the rows before it and that row
// taken; any other failure takes nothing and leaves `records` as it was, and `lost_at` names the row when its
// failure (of neither kind) took the transaction with it.
struct RunOutcome {
    base::Status status = base::Done{};
    std::size_t taken = 0;  // the index past the last row taken
    std::optional<std::size_t> lost_at;
    bool out_of_memory = false;
};

template <class Plan>
RunOutcome write_run(StreamSqlStore& store, std::size_t first, std::size_t last, Plan& plan,
                     std::vector<DataStreamRecord>* records) {
    const std::size_t records_before = records ? records->size() : 0;
    auto undo_records = [&]() noexcept {
        if (records) records->erase(records->begin() + static_cast<std::ptrdiff_t>(records_before), records->end());
    };
    RunOutcome outcome;
    outcome.taken = first;
    try {
        BatchWriter writer(store);
        if (auto begun = writer.begin(); !begun) {
            outcome.status = std::move(begun);
            return outcome;
        }
        std::size_t taken = last;
        for (std::size_t i = first; i < last; ++i) {
            RowPlan row = plan(i, store.take_sequence());
            if (auto written = writer.write(row); !written) {
                if (!writer.own_fault()) {
                    if (writer.lost_transaction()) outcome.lost_at = i;
                    writer.abandon();
                    undo_records();
                    outcome.status = std::move(written);
                    return outcome;
                }
                outcome.status = std::move(written);
                taken = i + 1;
                break;
            }
            if (records) records->push_back(record_of(row));
        }
        if (auto committed = writer.commit(); !committed) {
            undo_records();
            outcome.status = std::move(committed);
            return outcome;
        }
        outcome.taken = taken;
        return outcome;
    } catch (const std::bad_alloc&) {
        // The writer has rolled the run back on the way out.
        undo_records();
        outcome.status = base::Error::out_of_memory({});
        outcome.taken = first;
        outcome.lost_at.reset();
        outcome.out_of_memory = true;
        return outcome;
    }
}

}  // namespace detail

// Writes rows 0 .. count-1, planned by plan(i, process_sequence) (which may be asked for a row again), in
// one transaction on a locked store, and appends their records to `records` when given (its capacity reserved
// by the caller, so that the appends themselves do not allocate). A row's own fault ends the batch with the
// rows before it and that row taken; any other failure stores nothing of the rows not yet committed and
// leaves their records out.
template <class Plan>
BatchOutcome write_batch(StreamSqlStore& store, std::size_t count, Plan&& plan,
                         std::vector<DataStreamRecord>* records) {
    struct Sound {  // a transaction that could not be rolled back poisons the store, once the batch is over
        StreamSqlStore& store;
        ~Sound() noexcept(false) {
            if (std::uncaught_exceptions() == 0) store.check_sound();
        }
    } sound{store};
    auto ended = [](detail::RunOutcome&& run) {
        BatchOutcome outcome;
        outcome.status = std::move(run.status);
        outcome.stored = run.taken;
        outcome.out_of_memory = run.out_of_memory;
        return outcome;
    };
    std::size_t from = 0;
    for (;;) {
        detail::RunOutcome run = detail::write_run(store, from, count, plan, records);
        if (!run.lost_at) return ended(std::move(run));
        const std::size_t at = *run.lost_at;
        if (at > from) {
            detail::RunOutcome before = detail::write_run(store, from, at, plan, records);
            if (!before.status) return ended(std::move(before));
        }
        const std::uint64_t sequence = store.sequence();
        detail::RunOutcome alone = detail::write_run(store, at, at + 1, plan, records);
        if (alone.lost_at) {
            // The same failure with the row alone: its own, passed over like any other fault of its own.
            store.restore_sequence(sequence + 1);
            alone.taken = at + 1;
            return ended(std::move(alone));
        }
        if (!alone.status || at + 1 == count) return ended(std::move(alone));
        from = at + 1;
    }
}

}  // namespace velmora::streams

// Row batches: the insert, projection and retention steps of each row, and one transaction per batch that
// is committed or, when the store failed, rolled back whole.
#include "streams/sql/batch.hpp"

#include <sqlite3.h>

#include <utility>
#include <variant>

#include "base/fault.hpp"

namespace velmora::streams {

// Reuses the row's shared source message when it has one; otherwise builds a new message that
// copies the topic and payload. The optional pad name and key are copied only when present.
DataStreamRecord record_of(const RowPlan& row) {
    DataStreamRecord record;
    if (row.pad_name) record.pad_name = std::string(*row.pad_name);
    record.message = row.source ? row.source
                                : std::make_shared<const PubSubMessage>(
                                      PubSubMessage{std::string(row.topic), std::string(row.payload), row.offset});
    record.offset = row.offset;
    record.process_sequence = row.process_sequence;
    record.event_time = row.event_time;
    if (row.key) record.key = std::string(*row.key);
    return record;
}

base::Status BatchWriter::begin() { return transaction_.begin(); }

// Does nothing when no transaction is open. Otherwise it rolls back and puts the store's sequence
// back to first_sequence_, so the store matches the rolled-back rows.
void BatchWriter::abandon() noexcept {
    if (!transaction_.open()) return;
    transaction_.rollback();
    store_.restore_sequence(first_sequence_);
}

// A failed commit also puts the sequence back to first_sequence_, then returns the commit's own
// failure.
base::Status BatchWriter::commit() {
    if (auto committed = transaction_.commit(); !committed) {
        store_.restore_sequence(first_sequence_);
        return committed;
    }
    return Done{};
}

// Both flags are cleared for each row, so they describe only this row's outcome.
base::Status BatchWriter::write(const RowPlan& row) {
    own_fault_ = false;
    lost_transaction_ = false;
    base::Status outcome = run_steps(row);
    // A failure that rolled the transaction back undid more than this row: not its own, as far as it shows.
    if (!outcome && own_fault_ && sqlite3_get_autocommit(store_.connection())) {
        own_fault_ = false;
        lost_transaction_ = true;
    }
    return outcome;
}

// Order matters: the row is inserted first, then each projected field updates that same row by
// topic and offset, then retention runs. The first failure stops the remaining steps.
base::Status BatchWriter::run_steps(const RowPlan& row) {
    if (auto s = insert(row); !s) return s;
    if (row.table)
        for (const flatbuffer::FieldSpec& field : row.table->fields)
            if (auto s = project(row, field); !s) return s;
    return retain(row);
}

// A statement's failure is the row's own unless the store failed under it.
base::Status BatchWriter::checked(base::Status status) {
    // A failure is marked as the row's own only when transient_failure does not report the
    // connection as having failed.
    if (!status && !transient_failure(store_.connection())) own_fault_ = true;
    return status;
}

base::Status BatchWriter::insert(const RowPlan& row) {
    // The statement is prepared once, on first use, and kept. reset clears the previous run before
    // the statement is used again.
    if (!insert_) {
        auto prepared = Statement::prepare(store_.connection(), kInsertSql);
        if (!prepared) return checked(std::move(prepared).error());
        insert_.emplace(std::move(prepared).value());
    }
    Statement& s = *insert_;
    s.reset();
    auto offset = sql_integer(row.offset);
    // When sql_integer refuses a value, the refusal goes through own, not checked.
    if (!offset) return own(std::move(offset).error());
    auto sequence = sql_integer(row.process_sequence);
    if (!sequence) return own(std::move(sequence).error());
    // Every bind runs first. The loop then returns the first failure in parameter order.
    base::Status bound[] = {
        row.pad_name ? s.bind_text(1, *row.pad_name) : s.bind_null(1),
        s.bind_text(2, row.topic),
        s.bind_int(3, offset.value()),
        s.bind_int(4, sequence.value()),
        s.bind_int(5, row.event_time),
        row.key ? s.bind_text(6, *row.key) : s.bind_null(6),
        s.bind_blob(7, row.payload),
    };
    for (auto& b : bound)
        if (!b) return checked(std::move(b));
    return checked(s.run());
}

base::Status BatchWriter::project(const RowPlan& row, const flatbuffer::FieldSpec& field) {
    auto read = flatbuffer::read_field(row.payload, field.index, field.type);
    if (!read) return own(std::move(read).error());
    const flatbuffer::Value& value = read.value();
    // Update statements are cached by field name, so each projected column is prepared once.
    auto it = updates_.find(field.name);
    if (it == updates_.end()) {
        std::string sql = "UPDATE stream_messages SET " + field.name + " = ?1 WHERE topic = ?2 AND offset = ?3";
        auto prepared = Statement::prepare(store_.connection(), sql);
        if (!prepared) return checked(std::move(prepared).error());
        it = updates_.emplace(field.name, std::move(prepared).value()).first;
    }
    Statement& s = it->second;
    s.reset();
    auto offset = sql_integer(row.offset);
    if (!offset) return own(std::move(offset).error());
    // An empty value binds NULL, an int64 binds an integer, a double binds a real, and any other
    // value binds as text.
    base::Status bound = std::visit(
        [&](const auto& v) -> base::Status {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return s.bind_null(1);
            else if constexpr (std::is_same_v<V, std::int64_t>) return s.bind_int(1, v);
            else if constexpr (std::is_same_v<V, double>) return s.bind_double(1, v);
            else return s.bind_text(1, v);
        },
        value);
    if (!bound) return checked(std::move(bound));
    if (auto b = s.bind_text(2, row.topic); !b) return checked(std::move(b));
    if (auto b = s.bind_int(3, offset.value()); !b) return checked(std::move(b));
    return checked(s.run());
}

base::Status BatchWriter::retain(const RowPlan& row) {
    const std::uint64_t retained = store_.retained_messages();
    // Offsets below the limit need no retention step. This check also keeps offset - retained + 1
    // at 1 or more. Example: with retained 100, offset 99 returns here, while offset 250 binds
    // 151.
    if (row.offset < retained) return Done{};
    if (!retention_) {
        auto prepared = Statement::prepare(store_.connection(), kRetentionSql);
        if (!prepared) return checked(std::move(prepared).error());
        retention_.emplace(std::move(prepared).value());
    }
    Statement& s = *retention_;
    s.reset();
    auto bound = sql_integer(row.offset - retained + 1);
    if (!bound) return own(std::move(bound).error());
    if (auto b = s.bind_int(1, bound.value()); !b) return checked(std::move(b));
    return checked(s.run());
}

}  // namespace velmora::streams

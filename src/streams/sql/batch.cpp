// Row batches: the insert, projection and retention steps of each row, one transaction per batch, and the
// replay of completed steps when a failure rolled the transaction back.
#include "streams/sql/batch.hpp"

#include <sqlite3.h>

#include <utility>
#include <variant>

namespace velmora::streams {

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

BatchWriter::~BatchWriter() {
    if (open_) end_transaction();
}

base::Status BatchWriter::execute(std::string_view sql) {
    auto statement = Statement::prepare(store_.connection(), sql);
    if (!statement) return std::move(statement).error();
    return statement.value().run();
}

void BatchWriter::end_transaction() noexcept {
    open_ = false;
    sqlite3* db = store_.connection();
    if (sqlite3_get_autocommit(db)) return;
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

base::Status BatchWriter::begin() {
    if (!transaction_ || open_) return Done{};
    base::Status begun = execute("BEGIN");
    open_ = static_cast<bool>(begun);
    return begun;
}

base::Status BatchWriter::write(const RowPlan& row) {
    // A row that finds no transaction is not attempted: it is neither counted nor reported as the failing one.
    if (auto begun = begin(); !begun) return begun;
    ++rows_;
    std::size_t completed = 0;
    base::Status outcome = run_steps(row, SIZE_MAX, completed);
    if (!outcome) {
        failed_steps_ = completed;
        failed_row_ = rows_ - 1;
    }
    return outcome;
}

base::Status BatchWriter::finish(base::Status outcome, const std::function<RowPlan(std::size_t)>& row_at) {
    if (!open_) return outcome;
    sqlite3* db = store_.connection();
    bool lost = sqlite3_get_autocommit(db) != 0;  // a failure rolled the whole transaction back
    if (!lost && !execute("COMMIT")) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        lost = true;
    }
    open_ = false;
    if (lost) {
        // Write again, one statement at a time, what the batch had done: every row before the failure in full,
        // and the failing row up to the step that failed. The replay decides what is stored, so a failure in
        // it is the batch's outcome; a replay that stores everything leaves the batch's own outcome, whatever
        // the commit said.
        for (std::size_t i = 0; i < rows_; ++i) {
            bool failing_row = failed_row_ && i == *failed_row_;
            std::size_t completed = 0;
            auto again = run_steps(row_at(i), failing_row ? failed_steps_ : SIZE_MAX, completed);
            if (!again) {
                failed_row_ = i;
                return again;
            }
        }
    }
    return outcome;
}

base::Status BatchWriter::run_steps(const RowPlan& row, std::size_t limit, std::size_t& completed) {
    completed = 0;
    if (limit == 0) return Done{};
    if (auto s = insert(row); !s) return s;
    ++completed;
    if (row.table) {
        for (const flatbuffer::FieldSpec& field : row.table->fields) {
            if (completed == limit) return Done{};
            if (auto s = project(row, field); !s) return s;
            ++completed;
        }
    }
    if (completed == limit) return Done{};
    if (auto s = retain(row); !s) return s;
    ++completed;
    return Done{};
}

base::Status BatchWriter::insert(const RowPlan& row) {
    if (!insert_) {
        auto prepared = Statement::prepare(store_.connection(), kInsertSql);
        if (!prepared) return std::move(prepared).error();
        insert_.emplace(std::move(prepared).value());
    }
    Statement& s = *insert_;
    s.reset();
    auto offset = sql_integer(row.offset);
    if (!offset) return std::move(offset).error();
    auto sequence = sql_integer(row.process_sequence);
    if (!sequence) return std::move(sequence).error();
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
        if (!b) return std::move(b);
    return s.run();
}

base::Status BatchWriter::project(const RowPlan& row, const flatbuffer::FieldSpec& field) {
    auto read = flatbuffer::read_field(row.payload, field.index, field.type);
    if (!read) return std::move(read).error();
    const flatbuffer::Value& value = read.value();
    auto it = updates_.find(field.name);
    if (it == updates_.end()) {
        std::string sql = "UPDATE stream_messages SET " + field.name + " = ?1 WHERE topic = ?2 AND offset = ?3";
        auto prepared = Statement::prepare(store_.connection(), sql);
        if (!prepared) return std::move(prepared).error();
        it = updates_.emplace(field.name, std::move(prepared).value()).first;
    }
    Statement& s = it->second;
    s.reset();
    auto offset = sql_integer(row.offset);
    if (!offset) return std::move(offset).error();
    base::Status bound = std::visit(
        [&](const auto& v) -> base::Status {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return s.bind_null(1);
            else if constexpr (std::is_same_v<V, std::int64_t>) return s.bind_int(1, v);
            else if constexpr (std::is_same_v<V, double>) return s.bind_double(1, v);
            else return s.bind_text(1, v);
        },
        value);
    if (!bound) return bound;
    if (auto b = s.bind_text(2, row.topic); !b) return b;
    if (auto b = s.bind_int(3, offset.value()); !b) return b;
    return s.run();
}

base::Status BatchWriter::retain(const RowPlan& row) {
    const std::uint64_t retained = store_.retained_messages();
    if (row.offset < retained) return Done{};
    if (!retention_) {
        auto prepared = Statement::prepare(store_.connection(), kRetentionSql);
        if (!prepared) return std::move(prepared).error();
        retention_.emplace(std::move(prepared).value());
    }
    Statement& s = *retention_;
    s.reset();
    auto bound = sql_integer(row.offset - retained + 1);
    if (!bound) return std::move(bound).error();
    if (auto b = s.bind_int(1, bound.value()); !b) return b;
    return s.run();
}

}  // namespace velmora::streams

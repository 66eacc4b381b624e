// The caller-query path's native side: the first-word rule, and one statement run under the store's mutex.
#include "streams/sql/query.hpp"

#include <sqlite3.h>

#include <new>
#include <utility>

#include "base/text.hpp"

namespace velmora::streams {
namespace {

// The first word: everything up to the first Unicode white-space character. The text is valid UTF-8 (it came
// through trim_unicode_white_space).
std::string_view first_word(std::string_view text) noexcept {
    // Advances one whole code point at a time, so a multi-byte character is never split: for
    // "select\tx" it stops at the tab and gives "select".
    std::size_t at = 0;
    while (at < text.size()) {
        const base::Utf8Char ch = base::decode_valid_utf8_at(text, at);
        if (base::is_unicode_white_space(ch.code)) break;
        at += ch.length;
    }
    return text.substr(0, at);
}

// Binds by the variant's alternative: monostate as NULL, int64 as integer, double as real, string
// as text, and any other alternative as a blob of its `bytes`.
base::Status bind(Statement& statement, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) -> base::Status {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return statement.bind_null(index);
            else if constexpr (std::is_same_v<V, std::int64_t>) return statement.bind_int(index, v);
            else if constexpr (std::is_same_v<V, double>) return statement.bind_double(index, v);
            else if constexpr (std::is_same_v<V, std::string>) return statement.bind_text(index, v);
            else return statement.bind_blob(index, v.bytes);
        },
        value);
}

Result<QueryResult> query_store(StreamSqlStore& store, std::string_view sql,
                                 const std::vector<SqlParameter>& parameters) {
    auto prepared = Statement::prepare(store.connection(), sql);
    if (!prepared) return std::move(prepared).error();
    Statement& statement = prepared.value();
    QueryResult result;
    // A prepared statement with nothing to run gives a result with no columns and no rows.
    if (statement.empty()) return result;
    sqlite3_stmt* stmt = statement.get();
    const int columns = sqlite3_column_count(stmt);
    result.columns.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        // A null column name is reported as out of memory.
        if (!name) return sql_out_of_memory();
        result.columns.emplace_back(name);
    }
    for (const SqlParameter& p : parameters) {
        int index = statement.parameter_index(p.name);
        // An index of 0 means the statement has no parameter of that name.
        if (index == 0) return sql_error("Invalid parameter name: " + p.name);
        if (auto bound = bind(statement, index, p.value); !bound) return std::move(bound).error();
    }
    for (;;) {
        // The step's value is true while a row is ready and false once the statement is done.
        auto row = statement.step();
        if (!row) return std::move(row).error();
        if (!row.value()) break;
        for (int i = 0; i < columns; ++i) {
            QueryResult::Cell cell;
            // Every row pushes exactly `columns` cells, so the cell for row r, column c sits at r
            // * columns + c.
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER:
                    cell.kind = QueryResult::Kind::Integer;
                    cell.integer = sqlite3_column_int64(stmt, i);
                    break;
                case SQLITE_FLOAT:
                    cell.kind = QueryResult::Kind::Real;
                    cell.real = sqlite3_column_double(stmt, i);
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    bool text = sqlite3_column_type(stmt, i) == SQLITE_TEXT;
                    const void* data = text ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                            : sqlite3_column_blob(stmt, i);
                    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
                    // A null pointer with a nonzero size is reported as out of memory; an empty
                    // value may come back null and is stored with size 0.
                    if (!data && size) return sql_out_of_memory();
                    cell.kind = text ? QueryResult::Kind::Text : QueryResult::Kind::Blob;
                    // All text and blob bytes share one buffer, and each cell keeps only its
                    // offset and size: "ab" and then a three-byte blob give at 0 size 2 and at 2
                    // size 3.
                    cell.at = result.bytes.size();
                    cell.size = size;
                    if (size) result.bytes.append(static_cast<const char*>(data), size);
                    break;
                }
                // A NULL value keeps the cell's default fields.
                default: break;
            }
            result.cells.push_back(cell);
        }
    }
    statement.reset();
    return result;
}

}  // namespace

Result<std::string_view> admit_query(std::string_view sql) {
    std::string_view text = base::trim_unicode_white_space(sql);
    if (text.empty()) return Error::value("stream processor SQL must be non-empty");
    std::string_view word = first_word(text);
    // The whole first word must match, ignoring ASCII case: "Select x" and "WITH t AS" pass, but
    // "select*from t" fails, because its first word is "select*from".
    if (!base::equal_ignoring_ascii_case(word, "select") && !base::equal_ignoring_ascii_case(word, "with"))
        return Error::value("stream processor SQL must be a SELECT or WITH query");
    // The trimmed text is what the caller gets back to run.
    return text;
}

Result<QueryResult> run_query(const SharedStore& store, std::string_view sql,
                               const std::vector<SqlParameter>& parameters) {
    // A result too big for memory leaves the store as it was (the statement is finalized on the way out): it
    // fails this query with MemoryError, raised once the mutex is free, and the store stays usable.
    bool out_of_memory = false;
    // bad_alloc is caught inside the locked call, so the mutex is released before it is raised
    // again below.
    auto answer = store->with([&](StreamSqlStore& s) -> Result<QueryResult> {
        try {
            return query_store(s, sql, parameters);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            return Error::out_of_memory({});
        }
    });
    if (out_of_memory) throw std::bad_alloc();
    return answer;
}

}  // namespace velmora::streams

// One prepared SQLite statement, owned for the length of one call: prepared, bound, stepped, reset and
// finalized, and the error texts of the SQL layer. No statement outlives the call that prepared it.
//
// Plain C++ over the SQLite C API. Errors are runtime errors whose text starts "stream SQL operation
// failed: ", followed by SQLite's own message for the connection.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::streams {

using base::Done;
using base::Error;
using base::Result;

inline constexpr std::string_view kSqlErrorPrefix = "stream SQL operation failed: ";
// The words after the prefix of a COMMIT that failed. SQLite's own text for it can be a row's (a commit its hook
// refused reads "constraint failed"), yet a failed commit undid the whole transaction and stored nothing (a
// batch of messages stays queued), where a row's own fault passes that row over: these words tell them apart.
inline constexpr std::string_view kCommitFailedText = "commit failed, nothing stored: ";

// The error for a failure of the SQL layer with the given text.
Error sql_error(std::string_view text);
// The error for the connection's last failure (SQLite's message); out of memory is its own kind (MemoryError).
Error connection_error(sqlite3* db);
// The error of SQLite running out of memory.
Error sql_out_of_memory();
// Whether the connection's last failure is one that says nothing about the statement's own data, and that
// running it again may not meet: memory, disk, I/O, a lock, an interruption.
bool transient_failure(sqlite3* db) noexcept;
// The conversion error of an unsigned value that does not fit SQLite's signed 64-bit integers.
Error integer_range_error();
// The value as a signed 64-bit SQL integer, or the conversion error.
Result<std::int64_t> sql_integer(std::uint64_t value);

class Statement {
public:
    // Compiles the first statement of the text; the rest is ignored, or, given `consumed`, its length is left
    // there so that a batch of statements can be run one after the other. A compile error that SQLite pins
    // to a byte offset names the text and the offset.
    static Result<Statement> prepare(sqlite3* db, std::string_view sql, std::size_t* consumed = nullptr);

    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // False for a text holding no statement at all (only white space or comments).
    bool empty() const noexcept { return stmt_ == nullptr; }
    sqlite3_stmt* get() const noexcept { return stmt_; }

    // Parameters are numbered from 1. Text and blob bytes must stay valid until the statement is reset or
    // rebound: SQLite reads them in place.
    base::Status bind_null(int i);
    base::Status bind_int(int i, std::int64_t v);
    base::Status bind_double(int i, double v);
    base::Status bind_text(int i, std::string_view v);
    base::Status bind_blob(int i, std::string_view v);  // an empty blob stays a zero-length blob
    // The index of a named parameter (with its prefix character), or 0.
    int parameter_index(const std::string& name) const noexcept;

    // One step: true for a row, false once the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    base::Status run();
    // Makes the statement ready to run again; bindings stay until rebound.
    void reset() noexcept;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    base::Status check_bind(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace velmora::streams

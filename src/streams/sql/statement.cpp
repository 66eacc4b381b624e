// One prepared SQLite statement and the SQL layer's error texts.
#include "streams/sql/statement.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace velmora::streams {

// Every SQL-layer error text starts with kSqlErrorPrefix followed by the given text;
// StoreTransaction::commit relies on this when it inserts its own words at exactly the prefix's
// length.
Error sql_error(std::string_view text) {
    std::string message(kSqlErrorPrefix);
    message += text;
    return Error::runtime(std::move(message));
}

namespace {

// The low byte of a result code is its primary code, so an extended code (the store turns extended
// codes on) is compared by its primary code here.
Error sql_error_of(int rc, std::string_view text) {
    Error error = sql_error(text);
    if ((rc & 0xff) == SQLITE_NOMEM) error.kind = base::ErrorKind::OutOfMemory;
    return error;
}

}  // namespace

Error connection_error(sqlite3* db) {
    // A null connection has no message to read and is reported as SQLite running out of memory.
    if (!db) return sql_out_of_memory();
    return sql_error_of(sqlite3_errcode(db), sqlite3_errmsg(db));
}

Error sql_out_of_memory() { return sql_error_of(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)); }

// Compares only the primary code of the connection's last error, so every extended variant of,
// say, SQLITE_IOERR counts as transient.
bool transient_failure(sqlite3* db) noexcept {
    switch (sqlite3_errcode(db) & 0xff) {
        case SQLITE_NOMEM:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_INTERRUPT:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL: return true;
        default: return false;
    }
}

Error integer_range_error() { return sql_error("out of range integral type conversion attempted"); }

// Values up to INT64_MAX pass unchanged; 9223372036854775808 (one more) and anything above it give
// the conversion error rather than wrapping to a negative integer.
Result<std::int64_t> sql_integer(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return integer_range_error();
    return static_cast<std::int64_t>(value);
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql, std::size_t* consumed) {
    // sqlite3_prepare_v3 takes the length as an int, so a longer text is refused with SQLite's own
    // too-big message before the cast could overflow.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return sql_error(sqlite3_errstr(SQLITE_TOOBIG));
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    // SQLite leaves tail just past the first statement; the distance from the start is the bytes
    // used, or the whole text when no tail was set.
    if (consumed) *consumed = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        std::string text = sqlite3_errmsg(db);
        int at = sqlite3_error_offset(db);
        // Only a plain SQLITE_ERROR with a known offset gets the text and offset appended, e.g. an
        // error at byte 7 ends with " in <the text> at offset 7".
        if (rc == SQLITE_ERROR && at >= 0) {
            text += " in ";
            text += sql;
            text += " at offset ";
            text += std::to_string(at);
        }
        return sql_error_of(rc, text);
    }
    return Statement(db, stmt);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before taking over the other's; the moved-from
        // object keeps its connection but holds no statement, so its destructor finalizes nothing.
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

base::Status Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return Done{};
    return connection_error(db_);
}

base::Status Statement::bind_null(int i) { return check_bind(sqlite3_bind_null(stmt_, i)); }
base::Status Statement::bind_int(int i, std::int64_t v) { return check_bind(sqlite3_bind_int64(stmt_, i, v)); }
base::Status Statement::bind_double(int i, double v) { return check_bind(sqlite3_bind_double(stmt_, i, v)); }

base::Status Statement::bind_text(int i, std::string_view v) {
    // A null pointer would bind NULL: an empty text still needs a valid address.
    const char* data = v.data() ? v.data() : "";
    return check_bind(sqlite3_bind_text64(stmt_, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

base::Status Statement::bind_blob(int i, std::string_view v) {
    const char* data = v.data() ? v.data() : "";
    return check_bind(sqlite3_bind_blob64(stmt_, i, data, v.size(), SQLITE_STATIC));
}

int Statement::parameter_index(const std::string& name) const noexcept {
    // SQLite reads the name up to its first NUL; a name holding one would match a shorter parameter.
    if (name.find('\0') != std::string::npos) return 0;
    return sqlite3_bind_parameter_index(stmt_, name.c_str());
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return connection_error(db_);
}

base::Status Statement::run() {
    // An empty statement (text of only white space or comments) has nothing to step and counts as
    // done.
    if (!stmt_) return Done{};
    for (;;) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!row.value()) return Done{};
    }
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }

}  // namespace velmora::streams

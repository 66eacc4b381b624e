// The query path's native side: the admission rule for a caller's SQL text (trimmed, first word SELECT or
// WITH), and the run of one caller statement with named parameters against a shared store, reading the whole
// result into native values.
//
// `run_query` takes the store's mutex itself and gives it back before it returns, so that a caller that has
// let go of the interpreter lock around it takes that lock again only after the mutex is free. Nothing here
// touches Python. The rule looks at the first word only: it is not a security boundary (a WITH statement may
// go on to change rows); caller text is only ever compiled as one statement with bound parameters.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "streams/sql/store.hpp"

namespace velmora::streams {

// The trimmed statement text when its first word (up to Unicode white space) is select or with in any ASCII
// letter case; otherwise the value error. The text must be valid UTF-8.
Result<std::string_view> admit_query(std::string_view sql);

struct SqlBlob {
    std::string bytes;
};
// A parameter value: NULL, an integer, a real, a text or a blob.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

struct SqlParameter {
    std::string name;  // with its ':'
    SqlValue value;
};

// A result read into native values: one cell per column per row, row after row. Text and blob bytes live
// in one buffer (text bytes exactly as stored, not checked for UTF-8).
struct QueryResult {
    enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
    struct Cell {
        Kind kind = Kind::Null;
        std::int64_t integer = 0;  // Integer
        double real = 0;           // Real
        std::size_t at = 0, size = 0;  // Text, Blob: a range of `bytes`
    };
    std::vector<std::string> columns;
    std::vector<Cell> cells;
    std::string bytes;

    std::size_t row_count() const noexcept { return columns.empty() ? 0 : cells.size() / columns.size(); }
    std::string_view bytes_of(const Cell& c) const noexcept { return std::string_view(bytes).substr(c.at, c.size); }
};

// Compiles the first statement of the text, binds the parameters by name (an unknown name is an error and
// nothing runs; a later parameter of the same name binds over an earlier one), steps it to the end and reads
// every row. Takes and releases the store's mutex.
Result<QueryResult> run_query(const SharedStore& store, std::string_view sql,
                               const std::vector<SqlParameter>& parameters);

}  // namespace velmora::streams

// The SQL statement classifier: parses one statement with the PostgreSQL parser (libpg_query), tells a query
// from an insert, update or delete, and prints the statement back in the parser's normal form.
//
// Plain C++ with no Python headers; only the extension links this room, so nothing else carries the parser.
// It keeps no state. Hostile text never crashes the process: nesting, tree depth and size are bounded before
// the parser's recursive steps run, and these steps never run with less stack than the bounds were measured
// to need: a call parses on the calling thread when it has that much stack left, and otherwise on a
// short-lived thread of its own that it waits for (stack.hpp). Either way the parser's memory belongs to the
// thread that parses, and the answer is the same. Shapes the printer cannot print are refused before
// printing, texts the scanner would read in quadratic time or whose tree would grow faster than the text (a
// multi-column assignment's source, copied once per column) are refused before it runs, and the printed text
// is parsed again, through the same checks, before it is returned: one whose parse tree is not the input's,
// location fields and the written form of a call aside, is refused. README.md in this directory lists the steps and their bounds.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora::sql {

enum class StatementKind { Select, Insert, Update, Delete, Unsupported };

// "select", "insert", "update", "delete" or "unsupported".
const char* kind_name(StatementKind kind) noexcept;

struct ClassifiedStatement {
    StatementKind kind = StatementKind::Unsupported;
    std::string sql;  // the statement as the parser's deparser prints it
};

// Nesting of parentheses and brackets deeper than this is refused before parsing.
inline constexpr int kMaxNesting = 50;
// Longer texts are refused before parsing, so the parser's memory stays bounded.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

// The statement, or the value error: "invalid SQL: " and a reason (for valid SQL whose printed form would not
// be it, "invalid SQL: the statement cannot be printed back: ...") or "SQL planner requires exactly one
// statement"; a runtime error only when a thread with enough stack cannot be started. Throws std::bad_alloc
// when the memory the parser may take is not free, or when the parser reports that an allocation failed
// (memory.hpp).
base::Result<ClassifiedStatement> classify_statement(std::string_view sql);

}  // namespace velmora::sql

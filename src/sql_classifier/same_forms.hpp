// The printed forms that keep the statement. The library's printer writes some statements in another form than
// they were read in, one whose tree differs from the input's although PostgreSQL reads both as the same
// statement. Each such difference is one row of a named table (kSameStatementForms), with the rule of
// PostgreSQL's that makes the two forms one. The rows are applied to both raw trees, in place, before
// PostgreSQL's node equality compares them: there is one comparison for every statement, and nothing else
// counts as the same unless the trees are equal.
#pragma once
#include <cstdint>

namespace velmora::sql::printed {

// One difference of form that keeps the statement: what it is, and why PostgreSQL reads both forms alike.
struct SameForm {
    const char* name;
    const char* rule;
};

// The differences the comparison forgives, in the order they are applied. The printer writes them only in
// these two statements, each at its top: COPY prints its options in the older syntax where they allow it, and
// a COMMENT's empty text as NULL.
inline constexpr SameForm kSameStatementForms[] = {
    {"a COPY option without a value against the same option set to TRUE",
     "a boolean option written without a value is TRUE: `COPY ... (FREEZE)`, `COPY ... FREEZE` and "
     "`COPY ... (FREEZE TRUE)` are one statement, `HEADER` likewise (PostgreSQL's defGetBoolean reads no value "
     "as true, and the text \"true\" as true)"},
    {"an empty comment against no comment",
     "`COMMENT ON ... IS ''` drops the comment as `IS NULL` does: PostgreSQL stores an empty comment as none"},
};

// Takes the differences of kSameStatementForms out of one raw statement (a node of the library's, in its
// memory, which becomes the current context while nodes are made to learn their kinds): an option of a COPY
// whose value is TRUE loses it, a COMMENT's empty text becomes none. `kind` is the statement's Node kind in the
// protobuf form (pg_query_numbers.hpp). PostgreSQL code runs here: call it where an error it raises is caught
// (printed_form.hpp).
void apply_same_forms(void* statement, std::uint32_t kind);

}  // namespace velmora::sql::printed

// The printed forms that keep the statement. The library's printer writes some statements in another form than
// they were read in, one whose tree differs from the input's although PostgreSQL reads both as the same
// statement. Each such difference is one row of a named table (kSameStatementForms), with the rule of
// PostgreSQL's that makes the two forms one; nothing else counts as the same unless the trees are equal.
//
// The trees are compared here in the library's JSON form: a text that tells an empty string from none, whose
// location members (pg::kLayoutJsonKeys: `location`, `stmt_location`, `stmt_len`, ...) are left out of both.
#pragma once
#include <string_view>

namespace velmora::sql::printed {

// One difference of form that keeps the statement: what it is, and why PostgreSQL reads both forms alike.
struct SameForm {
    const char* name;
    const char* rule;
};

// The differences the comparison forgives, in the order they are applied.
inline constexpr SameForm kSameStatementForms[] = {
    {"an option without a value against the same option set to TRUE",
     "a boolean option written without a value is TRUE: `COPY ... (FREEZE)`, `COPY ... FREEZE` and "
     "`COPY ... (FREEZE TRUE)` are one statement, `HEADER` likewise, and so wherever options are name-value "
     "pairs (PostgreSQL's defGetBoolean reads no value as true, and a storage parameter without one is stored "
     "as \"true\")"},
    {"an empty comment against no comment",
     "`COMMENT ON ... IS ''` drops the comment as `IS NULL` does: PostgreSQL stores an empty comment as none"},
};

// Whether two JSON parse results of the library hold the same statements, location members aside: a member
// whose key is a location field and whose value is a number is left out of both, with the comma that
// separates it. Nothing of the table above is applied.
bool same_tree(std::string_view a, std::string_view b) noexcept;

// Whether two JSON parse results hold the same statements once the differences of kSameStatementForms are
// taken out of both, location members aside.
bool same_statement(std::string_view a, std::string_view b);

// Whether a JSON parse result holds a node that a row of kSameStatementForms reads (an option, a COMMENT
// statement). Each row only takes members out of such a node, so trees that differ, one of which holds none,
// still differ once the table is applied.
bool holds_same_form_nodes(std::string_view json) noexcept;

}  // namespace velmora::sql::printed

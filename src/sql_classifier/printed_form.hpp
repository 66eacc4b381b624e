// What the classifier reads from the parse of a statement's printed text: the parser's JSON form of the
// parse result (the cheapest full parse libpg_query offers), read for how many statements it holds and the
// kind of the first.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmora::sql::printed {

struct JsonStatements {
    std::size_t count = 0;        // 0, 1, or 2 for two or more
    std::string_view first_kind;  // the Node kind of the one statement, by its JSON name ("SelectStmt")
};

// Reads the JSON parse result of pg_query_parse for a text with no semicolon before its first statement (one
// there reads as two statements); a text it does not follow reads as no statement.
JsonStatements read_statements(std::string_view parse_result_json);

}  // namespace velmora::sql::printed

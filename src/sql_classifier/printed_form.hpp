// What the classifier reads from the parse of a statement's printed text: the parser's JSON form of the
// parse tree (the cheapest full parse libpg_query offers), read for its statements, the kind of the first
// and that statement's tree with the parser's source locations left out, so that two texts of the same
// statement compare equal however they are spaced.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::sql::printed {

struct JsonStatements {
    std::size_t count = 0;        // 0, 1, or 2 for two or more
    std::string_view first_kind;  // the Node kind of the one statement, by its JSON name ("SelectStmt")
    std::string_view first_node;  // the one statement's Node object
};

// Reads the JSON parse result of pg_query_parse for a text that starts with its first statement (no white
// space or comment before it); a text it does not follow reads as no statement.
JsonStatements read_statements(std::string_view parse_tree_json);

// The Node object with every numeric "location" member left out.
std::string without_locations(std::string_view node_json);

}  // namespace velmora::sql::printed

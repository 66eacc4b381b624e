// The comparison that decides whether a printed text is the statement that was read: the parse trees of the two
// texts, in the parser's JSON form, compared in one linear pass with the members that only say where a token
// or a statement stood in its text left out.
#pragma once
#include <string_view>

namespace velmora::sql::printed {

// Whether two JSON parse results of pg_query_parse hold the same statements, location fields aside: a member
// whose key is one of the library's location fields (pg::kLayoutJsonKeys: `location`, `stmt_location`,
// `stmt_len`, ...) and whose value is a number is left out of both, with the comma that separates it.
//
// The JSON form is read, not the protobuf one: it costs a sixth as much to make, and it keeps what the protobuf
// form loses, an empty text apart from no text (`SECURITY LABEL ... IS ''` apart from `IS NULL`).
bool same_tree(std::string_view a, std::string_view b) noexcept;

}  // namespace velmora::sql::printed

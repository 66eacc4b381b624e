// The statement shapes the deparser cannot print. The parser admits some option values and empty strings
// whose printer assumes another shape: a COPY option printed as a string when it holds a number or `*`, a
// column list read from a `*`, an encoding or transaction name that was an empty literal (the parse tree
// carries it as no string at all), a storage parameter set to an operator such as `*`, a database option
// with a decimal value. Printing those reads a null or mistyped node and takes the process down, or prints a
// text that no longer parses. This check reads the parse tree before printing and names the first such
// shape, in the statement or in any statement it holds (EXPLAIN's, a CREATE SCHEMA's elements, a function's
// body), so the classifier refuses it instead. It reads the tree by the schema the generated numbers give, so
// a string literal or a quoted name is never read as a node, whatever its bytes. The printed text is parsed
// again all the same: this check is what names the option in the refusal, and what keeps the printer from
// reading a mistyped node.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sql::guard {

// Why the statement (the bytes of its parse-tree Node message) cannot be printed, or nothing when it can.
std::optional<std::string> unprintable_shape(std::string_view statement_node);

}  // namespace velmora::sql::guard

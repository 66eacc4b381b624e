// Repairs of the library printer's faults: the one place where a part of a statement is printed by our own
// code instead of the library's. A repair covers one clause: the library prints the statement without it and
// the clause is printed here, after it. Each repair names the statement that shows the fault it mends (in
// repair.cpp). The printed text is still parsed again and compared with the input like any other, so a case a
// repair does not cover is refused for its printed form, never printed wrong.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sql::repair {

// A statement printed with a clause of ours: the library prints `tree`, and `clause` follows its text.
struct Printing {
    std::string tree;    // the parse result, as protobuf, without the clause
    std::string clause;  // the clause as printed here, with the space before it
};

// How the one statement of `parse_result` (the library's protobuf parse result) is to be printed: nothing
// when the library prints it whole. Today: the locking clauses (FOR UPDATE / NO KEY UPDATE / SHARE /
// KEY SHARE, their OF lists, NOWAIT and SKIP LOCKED) of a statement that is a SELECT, when every one of them
// is of the shape the grammar builds. Throws std::bad_alloc when memory runs out.
std::optional<Printing> plan(std::string_view parse_result);

// How a name is printed: as it is when it reads back as itself (lower-case letters, digits and '_', not
// starting with a digit, and no keyword but an unreserved one), otherwise in double quotes with each quote
// doubled. The rule of the library's own printer.
std::string quote_name(std::string_view name);

}  // namespace velmora::sql::repair

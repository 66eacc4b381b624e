// Repairs of the library printer's faults: the one place where a part of a statement is printed by our own
// code instead of the library's. Each repair names the statement that shows the fault it mends (in
// repair.cpp). The printed text is still parsed again and compared with the input like any other, so a case a
// repair does not cover is refused for its printed form, never printed wrong.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sql::repair {

// A statement printed with names of ours: the library prints `tree`, in which each name it would glue to the
// word after it is replaced by a mark, and mend() puts the names back into its text.
struct Printing {
    std::string tree;                // the parse result, as protobuf, with the marks in place of the names
    std::string mark;                // the marks' common start; mark i is `mark`, i in decimal, then 'z'
    std::vector<std::string> names;  // the names, as printed: mark i stands for names[i]
};

// How the one statement of `parse_result` (the library's protobuf parse result of `text`) is to be printed:
// nothing when the library prints it whole. Today: the last relation of a locking clause's OF list followed by
// NOWAIT or SKIP LOCKED, in every SELECT of the statement, and the last column of a COPY's FORCE QUOTE,
// FORCE NOT NULL or FORCE NULL list. Throws std::bad_alloc when memory runs out.
std::optional<Printing> plan(std::string_view parse_result, std::string_view text);

// The printed text with each mark replaced by its name, and a space after it where the next character would
// otherwise join the name. When the marks are not each found exactly once the text is returned as it is: it
// then holds a mark, and its tree is not the input's.
std::string mend(const Printing& printing, std::string printed);

// How a name is printed: as it is when it reads back as itself (lower-case letters, digits and '_', not
// starting with a digit, and no keyword but an unreserved one), otherwise in double quotes with each quote
// doubled. The rule of the library's own printer.
std::string quote_name(std::string_view name);

}  // namespace velmora::sql::repair

// classify_statement: the checks, then scan, raw parse, kind and deparse through libpg_query, the raw parse of
// the printed text and the comparison of the two trees, on a stack with room for them (README.md has the steps).
#include "sql_classifier/classifier.hpp"

#include <pg_query.h>

#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <utility>

#include "sql_classifier/guard.hpp"
#include "sql_classifier/memory.hpp"
#include "sql_classifier/multi_assign.hpp"
#include "sql_classifier/node_kinds.hpp"
#include "sql_classifier/option_check.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/printed_form.hpp"
#include "sql_classifier/repair.hpp"
#include "sql_classifier/scan_model.hpp"
#include "sql_classifier/stack.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql {
namespace {

constexpr const char* kInvalid = "invalid SQL: ";
constexpr const char* kOneStatement = "SQL planner requires exactly one statement";

// The reasons of the refusals that are the printer's: the statement is valid SQL, but its printed form would
// not be it.
constexpr const char* kNoPrint = "the statement cannot be printed back: ";
constexpr const char* kPrintedUnparsable = "its printed form would not parse: ";
constexpr const char* kPrintedOther = "its printed form would be another statement";
constexpr const char* kMisprintedList =
    "this library's printer gives a multi-column assignment other columns unless it is first in its SET list, or "
    "last with as many columns before it as its own";

using namespace node;
namespace f = pg::field;

// Every check says why it refuses a text; the prefix is added here, once.
base::Error invalid(std::string_view reason) {
    std::string out(kInvalid);
    out.append(reason);
    return base::Error::value(std::move(out));
}

// The parser's message. Its allocator's failures are out of memory, not invalid SQL.
const char* parser_message(const PgQueryError& error) {
    if (memory::is_out_of_memory(error.message)) throw std::bad_alloc();
    return error.message;
}

// The parser's message, with the line and column of its cursor position (a 1-based character index).
std::string parser_reason(const PgQueryError& error, std::string_view text) {
    std::string out = parser_message(error);
    if (error.cursorpos <= 0) return out;
    long line = 1, column = 1, chars = 1;
    for (std::size_t i = 0; i < text.size() && chars < error.cursorpos; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte of a UTF-8 sequence
        ++chars;
        if (byte == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    out += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    return out;
}

struct ScanResult {
    PgQueryScanResult r;
    ~ScanResult() { pg_query_free_scan_result(r); }
};
struct DeparseResult {
    PgQueryDeparseResult r;
    ~DeparseResult() { pg_query_free_deparse_result(r); }
};

std::string_view view(const PgQueryProtobuf& pb) {
    if (!pb.data && pb.len != 0) throw std::bad_alloc();  // the library could not allocate its output
    return pb.data ? std::string_view(pb.data, pb.len) : std::string_view();
}

// The statements of a parse result, and the Node kind of the first.
struct StatementList {
    std::size_t count = 0;
    std::uint32_t first_node = 0;
    std::string_view first_stmt;  // the first statement's Node message
};

StatementList statements(std::string_view parse_result) {
    StatementList list;
    wire::Reader reader(parse_result);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != f::ParseResult::stmts || field.type != wire::Bytes) continue;
        if (list.count++ != 0) continue;
        wire::Reader raw(field.bytes);
        wire::Field rf;
        while (raw.next(rf)) {
            if (rf.number != f::RawStmt::stmt || rf.type != wire::Bytes) continue;
            list.first_stmt = rf.bytes;
            wire::Reader node(rf.bytes);
            wire::Field nf;
            if (node.next(nf)) list.first_node = nf.number;
        }
    }
    return list;
}

StatementKind kind_of(std::uint32_t node) {
    switch (node) {
        case kSelectStmt: return StatementKind::Select;
        case kInsertStmt: return StatementKind::Insert;
        case kUpdateStmt: return StatementKind::Update;
        case kDeleteStmt: return StatementKind::Delete;
        default: return StatementKind::Unsupported;
    }
}

}  // namespace

const char* kind_name(StatementKind kind) noexcept {
    switch (kind) {
        case StatementKind::Select: return "select";
        case StatementKind::Insert: return "insert";
        case StatementKind::Update: return "update";
        case StatementKind::Delete: return "delete";
        case StatementKind::Unsupported: break;
    }
    return "unsupported";
}

namespace {

// The checks that need nothing but the text, cheapest first: its size, which bounds the cost of every later
// step, then a NUL, which would cut short the C string the parser reads.
std::optional<std::string> check_text(std::string_view sql) {
    if (sql.size() > kMaxTextBytes) return "statement is longer than " + std::to_string(kMaxTextBytes) + " bytes";
    if (sql.find('\0') != std::string_view::npos) return "text contains a NUL character";
    return std::nullopt;
}

// Feeds the scan model's tokens to the count of multi-column assignment copies.
class AssignmentSink final : public guard::LexemeSink {
public:
    explicit AssignmentSink(std::string_view text) : text_(text) {}
    void lexeme(const guard::Lexeme& lexeme) override {
        copies_.feed(guard::AssignmentCopies::of_lexeme(lexeme, text_), lexeme.end - lexeme.begin);
    }
    const guard::AssignmentCopies& count() const { return copies_; }

private:
    std::string_view text_;
    guard::AssignmentCopies copies_;
};

// The checks every text passes before the parser sees it: why it is refused, or nothing. They bound the
// parser's time and its stack (the recursion of its tree building), so the second parse, of the printed text,
// passes them too.
// A scanner error names its line and column when `locate` is set.
std::optional<std::string> check_before_parsing(std::string_view sql, const std::string& text, bool locate) {
    if (std::optional<std::string> why = check_text(sql)) return why;
    // Before the scanner sees the text, one reading of it as the scanner reads it (scan_model.hpp): runs of
    // operator characters that the scanner would read again and again, and the quick token shape.
    const std::size_t rescan_limit = guard::kMaxRescanPerByte * sql.size() + guard::kRescanAllowance;
    AssignmentSink assignments(sql);
    const guard::TextReading reading = guard::read_text(sql, rescan_limit, &assignments);
    if (reading.over_limit) return "comment starts or operators run together too long to be scanned in linear time";

    // A text within the bounds by the quick count needs no scan: that count is never below the scanner's, and
    // its nesting is the scanner's own. Otherwise (or when the scanner would stop on an error) the scanner's
    // tokens decide.
    const auto too_deep = [] {
        return "recursion limit exceeded (nesting deeper than " + std::to_string(kMaxNesting) + " levels)";
    };
    const std::optional<guard::TokenShape>& quick = reading.shape;
    if (quick && quick->nesting > kMaxNesting) return too_deep();
    // The model read every token when it gave a shape; otherwise the scanner's tokens are counted too.
    std::optional<guard::AssignmentCopies> scanned;  // the count over the scanner's tokens, when the model stopped
    const guard::AssignmentCopies* count = quick ? &assignments.count() : nullptr;
    if (!quick || !guard::within_bounds(*quick, kMaxNesting)) {
        ScanResult scan{pg_query_scan(text.c_str())};
        if (scan.r.error) return locate ? parser_reason(*scan.r.error, sql) : std::string(parser_message(*scan.r.error));
        const guard::TokenShape shape = guard::token_shape(view(scan.r.pbuf));
        if (shape.nesting > kMaxNesting) return too_deep();
        if (shape.estimated_depth > guard::kMaxEstimatedDepth)
            return "recursion limit exceeded (expressions chained or nested too deeply)";
        if (!quick) {
            guard::feed_scanner_tokens(scanned.emplace(), view(scan.r.pbuf), sql.size());
            count = &*scanned;
        }
    }
    if (count->bytes() > guard::kMaxAssignmentBytes)
        return "a multi-column assignment writes its source once per column, and the columns times the source's "
               "size in the tree come to more than " + std::to_string(guard::kMaxAssignmentBytes) + " bytes";
    if (count->misprinted_list()) return std::string(kNoPrint) + kMisprintedList;
    return std::nullopt;
}

// The printed text is parsed again before it is handed back, as the caller will parse it, and its tree must be
// the input's: a printer that drops parentheses a statement needs, glues two words into one name, or leaves out
// a clause would otherwise hand back a text that does not parse, or another statement. The second parse takes
// less stack than the first (at most 140 KiB over the deepest texts the checks admit, against 360 KiB), so the
// stack kept for the call suffices.
std::optional<std::string> check_printed(printed::Trees& trees, const std::string& printed) {
    // A position would be one in a text the caller never sees, so the reasons come without one.
    if (std::optional<std::string> why = check_before_parsing(printed, printed, false))
        return std::string(kNoPrint) + kPrintedUnparsable + *why;
    if (const PgQueryError* error = trees.parse_printed(printed.c_str()))
        return std::string(kNoPrint) + kPrintedUnparsable + parser_message(*error);
    if (!trees.same()) return std::string(kNoPrint) + kPrintedOther;
    return std::nullopt;
}

base::Result<ClassifiedStatement> classify_in_place(std::string_view sql) {
    const std::string text(sql);
    if (std::optional<std::string> why = check_before_parsing(sql, text, true)) return invalid(*why);

    // One raw parse of the input feeds the printer (as protobuf) and the comparison (as the tree itself).
    printed::Trees trees;
    if (const PgQueryError* error = trees.parse_input(text.c_str())) return invalid(parser_reason(*error, sql));
    StatementKind kind = StatementKind::Unsupported;
    std::string printed_text;
    {
        const PgQueryProtobuf& protobuf = trees.protobuf();
        const std::string_view tree = view(protobuf);
        const StatementList list = statements(tree);
        if (list.count != 1) return base::Error::value(kOneStatement);
        // Each level of nesting takes at least a tag and a length byte, so a short tree needs no walk.
        if (tree.size() >= 2 * static_cast<std::size_t>(guard::kMaxTreeHeight) &&
            guard::tree_height(tree) > guard::kMaxTreeHeight)
            return invalid("recursion limit exceeded (statement too deeply nested to print)");
        if (const std::optional<std::string> why = guard::unprintable_shape(list.first_stmt))
            return invalid(kNoPrint + *why);

        // Names the library's printer glues to the word after them are printed by repair.cpp.
        std::optional<repair::Printing> repaired = repair::plan(tree, sql);
        DeparseResult printed{pg_query_deparse_protobuf(
            repaired ? PgQueryProtobuf{repaired->tree.size(), repaired->tree.data()} : protobuf)};
        if (printed.r.error) return invalid(kNoPrint + std::string(parser_message(*printed.r.error)));
        if (!printed.r.query) throw std::bad_alloc();  // the printed text could not be copied out
        kind = kind_of(list.first_node);
        printed_text = printed.r.query;
        if (repaired) printed_text = repair::mend(*repaired, std::move(printed_text));
    }  // the printer's memory is given back before the printed text is parsed
    trees.release_protobuf();
    if (std::optional<std::string> why = check_printed(trees, printed_text)) return invalid(*why);
    return ClassifiedStatement{kind, std::move(printed_text)};
}

}  // namespace

base::Result<ClassifiedStatement> classify_statement(std::string_view sql) {
    // Cheapest first, and each before what it protects: the size and the NUL need only the text; the room
    // (system calls) only for a text the library will read, and before the thread its figure counts is started.
    if (std::optional<std::string> why = check_text(sql)) return invalid(*why);
    memory::require_room(sql.size(), stack::remaining() < stack::kClassifyNeed);  // as run_with_stack decides
    struct Call {
        std::string_view sql;
        std::optional<base::Result<ClassifiedStatement>> result;
        std::exception_ptr failure;  // an allocation failure, carried back to the caller's thread
    } call{sql, std::nullopt, nullptr};
    const int error = stack::run_with_stack(
        stack::kClassifyNeed,
        [](void* arg) noexcept {
            Call& c = *static_cast<Call*>(arg);
            try {
                c.result.emplace(classify_in_place(c.sql));
            } catch (...) {
                c.failure = std::current_exception();
            }
        },
        &call);
    if (error != 0)
        return base::Error::runtime("cannot start a thread with the stack the SQL parser needs: " +
                                    std::string(std::strerror(error)));
    if (call.failure) std::rethrow_exception(call.failure);
    return std::move(*call.result);
}

}  // namespace velmora::sql

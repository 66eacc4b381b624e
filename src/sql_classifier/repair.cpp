// plan, mend and quote_name: names of ours in place of the library printer's glued ones, and the protobuf tree
// it prints with marks in their place.
#include "sql_classifier/repair.hpp"

#include <pg_query.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "sql_classifier/memory.hpp"
#include "sql_classifier/node_kinds.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql::repair {
namespace {

namespace f = pg::field;
namespace schema = pg::schema;
using namespace node;

// --- The names the library glues to the word after them. ---
//
// The library prints an OF list and the wait policy after it with no space between them:
//     SELECT * FROM jobs ORDER BY id LIMIT 10 FOR UPDATE OF jobs SKIP LOCKED
// comes out as `... FOR UPDATE OF jobsSKIP LOCKED`, which does not parse, and `FOR UPDATE OF t NOWAIT` as
// `FOR UPDATE OF tNOWAIT`, which locks the table `tnowait` and waits; the same in a CTE, a subquery, a UNION
// arm, an INSERT's SELECT, EXPLAIN's, a cursor's, CREATE TABLE AS's, a COPY's or PREPARE's query. COPY prints
// its options in the older syntax where it can, and the option after a column list is glued to its last column:
//     COPY t TO STDOUT CSV HEADER FORCE QUOTE a, b FREEZE
// comes out as `... FORCE QUOTE a, bFREEZE`. In each case the name is printed by the library's printer as a
// mark, a name of ours that it prints as it is, and the mark is replaced here by the name and a space.

using wire::bytes_field;
using wire::varint_field;

// The node a Node message holds, when it is of the kind `kind`.
std::optional<std::string_view> node_body(std::string_view node_message, std::uint32_t kind) {
    const wire::Node node = wire::node_of(node_message);
    if (node.kind != kind) return std::nullopt;
    return node.body;
}

// The relation name of the last relation of a locking clause's OF list, when a wait policy follows it.
std::optional<std::string_view> glued_relation(std::string_view locking_clause) {
    const std::uint64_t wait = varint_field(locking_clause, f::LockingClause::wait_policy);
    if (wait != pg::PG_QUERY__LOCK_WAIT_POLICY__LockWaitSkip && wait != pg::PG_QUERY__LOCK_WAIT_POLICY__LockWaitError)
        return std::nullopt;
    const std::optional<std::string_view> last = bytes_field(locking_clause, f::LockingClause::locked_rels);
    if (!last) return std::nullopt;
    const std::optional<std::string_view> relation = node_body(*last, kRangeVar);
    if (!relation) return std::nullopt;
    return bytes_field(*relation, f::RangeVar::relname);
}

// The text of the last column of each of a COPY's column-list options.
void glued_columns(std::string_view copy, std::vector<std::string_view>& out) {
    wire::Reader reader(copy);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != f::CopyStmt::options || field.type != wire::Bytes) continue;
        const std::optional<std::string_view> option = node_body(field.bytes, kDefElem);
        if (!option) continue;
        const std::string_view name = bytes_field(*option, f::DefElem::defname).value_or("");
        if (name != "force_quote" && name != "force_not_null" && name != "force_null") continue;
        const std::optional<std::string_view> arg = bytes_field(*option, f::DefElem::arg);
        const std::optional<std::string_view> list = arg ? node_body(*arg, kList) : std::nullopt;
        const std::optional<std::string_view> item = list ? bytes_field(*list, f::List::items) : std::nullopt;
        const std::optional<std::string_view> column = item ? node_body(*item, kString) : std::nullopt;
        const std::optional<std::string_view> text = column ? bytes_field(*column, f::String::sval) : std::nullopt;
        if (text) out.push_back(*text);
    }
}

// Whether the text holds a word that a wait policy is written with. The grammar reads NOWAIT and SKIP LOCKED
// as keywords only, which no escape can spell, so a text without them has none, and its tree is not walked.
// Most texts hold neither: each word is looked for by a letter of it that SQL seldom writes ('w' of NOWAIT, 'k'
// of SKIP), in either case, with memchr, so that such a text costs a fraction of an instruction per byte.
bool mentions_wait_policy(std::string_view text) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    struct Word {
        std::string_view word;
        std::size_t letter;  // the place in the word of the letter looked for
    };
    constexpr Word kWords[] = {{"nowait", 2}, {"skip", 1}};
    for (const Word& w : kWords) {
        const char letter = w.word[w.letter];
        for (const char c : {letter, static_cast<char>(letter - 'a' + 'A')}) {
            const char* const begin = text.data();
            const char* const end = begin + text.size();
            for (const char* p = begin; p < end;) {
                const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
                if (!hit) break;
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
                p = static_cast<const char*>(hit) + 1;
                if (at < w.letter || text.size() - (at - w.letter) < w.word.size()) continue;
                std::size_t k = 0;
                while (k < w.word.size() && lower(text[at - w.letter + k]) == w.word[k]) ++k;
                if (k == w.word.size()) return true;
            }
        }
    }
    return false;
}

// --- The tree with marks: the input's protobuf with some strings replaced, and the lengths around them. ---

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::size_t varint_size(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// One length-delimited field of the tree that is written otherwise: a string replaced by a mark, or a message
// that holds one, with its new length. Offsets are into the parse result.
struct Edit {
    std::size_t field;    // where the field (its tag) starts
    std::size_t tag;      // the tag's size
    std::size_t payload;  // where its payload starts
    std::size_t old_size;
    std::size_t new_size;
    std::ptrdiff_t mark = -1;  // the mark written in its place, or -1 for a message that holds marks
};

std::size_t tag_size(const char* at) {
    std::size_t n = 1;
    while (static_cast<unsigned char>(at[n - 1]) & 0x80) ++n;
    return n;
}

}  // namespace

std::optional<Printing> plan(std::string_view parse_result, std::string_view text) {
    // Only a COPY, or a text that writes a wait policy, has a name the library glues.
    std::uint32_t kind = 0;
    {
        const std::optional<std::string_view> raw = bytes_field(parse_result, f::ParseResult::stmts);
        const std::optional<std::string_view> stmt = raw ? bytes_field(*raw, f::RawStmt::stmt) : std::nullopt;
        kind = wire::node_of(stmt.value_or("")).kind;
    }
    if (kind != kCopyStmt && !mentions_wait_policy(text)) return std::nullopt;

    // The tree is walked once, by its schema, like the option check's walk: a field is entered only when the
    // schema says it holds a message. The names to replace are found where their clause starts, and each is
    // then met in the walk; each message around one gets a new length when the walk leaves it.
    std::vector<std::string_view> glued;  // the names found ahead and not yet met (a COPY's, and its query's)
    std::vector<Edit> edits;
    Printing printing;
    const char* const base = parse_result.data();
    struct Frame {
        wire::Reader reader;
        std::uint16_t message;
        std::ptrdiff_t edit;    // the Edit of the field this frame reads, made when the frame is entered
        std::ptrdiff_t growth;  // how much its payload grew
        bool marked;            // whether it holds a mark
    };
    std::vector<Frame> stack;
    // The marks' start, which no text of the tree holds: the printer writes no other text that could.
    printing.mark = "velmoramark";
    while (std::search(parse_result.begin(), parse_result.end(), printing.mark.begin(), printing.mark.end()) !=
           parse_result.end())
        printing.mark += 'q';
    stack.push_back(Frame{wire::Reader(parse_result), schema::kParseResult, -1, 0, false});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const char* const at = frame.reader.position();
        wire::Field field;
        if (!frame.reader.next(field)) {
            if (frame.reader.malformed()) return std::nullopt;
            const Frame done = frame;
            stack.pop_back();
            if (done.edit < 0) continue;  // the parse result itself
            if (!done.marked) {
                edits.pop_back();  // its own, the last made: what it holds was left unmarked
                continue;
            }
            Edit& edit = edits[static_cast<std::size_t>(done.edit)];
            edit.new_size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(edit.old_size) + done.growth);
            stack.back().marked = true;
            stack.back().growth += static_cast<std::ptrdiff_t>(varint_size(edit.new_size) + edit.new_size) -
                                   static_cast<std::ptrdiff_t>(edit.payload - edit.field - edit.tag + edit.old_size);
            continue;
        }
        if (field.type != wire::Bytes) continue;
        const std::uint16_t message = frame.message;
        const auto met = std::find_if(glued.begin(), glued.end(), [&](std::string_view name) {
            return name.data() == field.bytes.data() && name.size() == field.bytes.size();
        });
        if (met != glued.end()) {
            // A name to replace: the mark takes its place, and the message around it grows by the difference.
            const std::size_t index = printing.names.size();
            printing.names.push_back(quote_name(field.bytes));
            glued.erase(met);
            const std::size_t payload = static_cast<std::size_t>(field.bytes.data() - base);
            const std::size_t mark_size = printing.mark.size() + std::to_string(index).size() + 1;
            edits.push_back(Edit{static_cast<std::size_t>(at - base), tag_size(at), payload, field.bytes.size(),
                                 mark_size, static_cast<std::ptrdiff_t>(index)});
            frame.marked = true;
            frame.growth += static_cast<std::ptrdiff_t>(varint_size(mark_size) + mark_size) -
                            static_cast<std::ptrdiff_t>(field.bytes.data() - at - tag_size(at) + field.bytes.size());
            continue;
        }
        const std::uint16_t child = schema::child(message, field.number);
        if (child == schema::kScalar || field.bytes.empty()) continue;
        if (message == schema::kNode) {
            if (field.number == kLockingClause) {
                if (const std::optional<std::string_view> name = glued_relation(field.bytes)) glued.push_back(*name);
            } else if (field.number == kCopyStmt) {
                glued_columns(field.bytes, glued);
            }
        }
        edits.push_back(Edit{static_cast<std::size_t>(at - base), tag_size(at),
                             static_cast<std::size_t>(field.bytes.data() - base), field.bytes.size(), 0, -1});
        stack.push_back(
            Frame{wire::Reader(field.bytes), child, static_cast<std::ptrdiff_t>(edits.size() - 1), 0, false});
    }
    if (printing.names.empty() || !glued.empty()) return std::nullopt;

    // The tree written again: the bytes between edits as they are, each edited field with its tag, its new
    // length, and the mark or the payload that follows (whose own edits come next, in the order of the text).
    printing.tree.reserve(parse_result.size() + 16 * edits.size());
    std::size_t copied = 0;
    for (const Edit& edit : edits) {
        printing.tree.append(parse_result.substr(copied, edit.field - copied));
        printing.tree.append(parse_result.substr(edit.field, edit.tag));
        put_varint(printing.tree, edit.new_size);
        if (edit.mark >= 0) {
            printing.tree += printing.mark;
            printing.tree += std::to_string(edit.mark);
            printing.tree += 'z';
            copied = edit.payload + edit.old_size;
        } else {
            copied = edit.payload;
        }
    }
    printing.tree.append(parse_result.substr(copied));
    return printing;
}

std::string mend(const Printing& printing, std::string printed) {
    // Each mark's place, found once; any other reading leaves the text as it is.
    const std::string_view text(printed);
    const std::string_view mark(printing.mark);
    std::vector<std::size_t> place(printing.names.size(), std::string_view::npos);
    for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
        std::size_t end = at + mark.size(), index = 0;
        const std::size_t digits = end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - digits < 10)
            index = index * 10 + static_cast<std::size_t>(text[end++] - '0');
        if (end == digits || end >= text.size() || text[end] != 'z' || index >= place.size() ||
            place[index] != std::string_view::npos)
            return printed;
        place[index] = at;
    }
    if (std::find(place.begin(), place.end(), std::string_view::npos) != place.end()) return printed;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (place, index), in the text's order
    order.reserve(place.size());
    for (std::size_t i = 0; i < place.size(); ++i) order.emplace_back(place[i], i);
    std::sort(order.begin(), order.end());
    std::string out;
    out.reserve(text.size() + 16 * order.size());
    std::size_t copied = 0;
    for (const auto& [at, index] : order) {
        out.append(text.substr(copied, at - copied));
        out += printing.names[index];
        copied = at + mark.size() + std::to_string(index).size() + 1;
        // The word after the name is glued to it by the printer; a bracket, a comma or the end is not.
        if (copied < text.size() && text[copied] != ' ' && text[copied] != ')' && text[copied] != ',') out += ' ';
    }
    out.append(text.substr(copied));
    return out;
}

std::string quote_name(std::string_view name) {
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (const char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (plain) {
        // Whether the word is a keyword, and of which kind, the library's scanner tells.
        struct Scan {
            PgQueryScanResult r;
            ~Scan() { pg_query_free_scan_result(r); }
        } scan{pg_query_scan(std::string(name).c_str())};
        if (scan.r.error && memory::is_out_of_memory(scan.r.error->message)) throw std::bad_alloc();
        if (!scan.r.pbuf.data && scan.r.pbuf.len != 0) throw std::bad_alloc();
        std::uint64_t kind = pg::PG_QUERY__KEYWORD_KIND__RESERVED_KEYWORD;
        std::size_t tokens = 0;
        wire::Reader reader(scan.r.error ? std::string_view() : std::string_view(scan.r.pbuf.data, scan.r.pbuf.len));
        wire::Field field;
        while (reader.next(field)) {
            if (field.number != f::ScanResult::tokens || field.type != wire::Bytes) continue;
            ++tokens;
            std::uint64_t token_kind = pg::PG_QUERY__KEYWORD_KIND__NO_KEYWORD;  // a zero is left out
            wire::Reader token(field.bytes);
            wire::Field tf;
            while (token.next(tf))
                if (tf.number == f::ScanToken::keyword_kind && tf.type == wire::Varint) token_kind = tf.varint;
            kind = token_kind;
        }
        plain = tokens == 1 && (kind == pg::PG_QUERY__KEYWORD_KIND__NO_KEYWORD ||
                                kind == pg::PG_QUERY__KEYWORD_KIND__UNRESERVED_KEYWORD);
    }
    if (plain) return std::string(name);
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace velmora::sql::repair

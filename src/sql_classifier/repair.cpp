// plan and quote_name: the clauses we print in place of the library's printer, and the protobuf tree it
// prints without them.
#include "sql_classifier/repair.hpp"

#include <pg_query.h>

#include <cstdint>
#include <new>
#include <vector>

#include "sql_classifier/memory.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql::repair {
namespace {

namespace f = pg::field;

constexpr std::uint32_t kSelectStmt = pg::PG_QUERY__NODE__NODE_SELECT_STMT;
constexpr std::uint32_t kLockingClause = pg::PG_QUERY__NODE__NODE_LOCKING_CLAUSE;
constexpr std::uint32_t kRangeVar = pg::PG_QUERY__NODE__NODE_RANGE_VAR;

// --- Writing protobuf: the tree the library prints is the input's with fields left out. ---

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void put_bytes(std::string& out, std::uint32_t number, std::string_view payload) {
    put_varint(out, (std::uint64_t{number} << 3) | wire::Bytes);
    put_varint(out, payload.size());
    out.append(payload);
}

// A field as it was read. The parse tree holds varints and length-delimited fields only; the reader does not
// keep a fixed-width field's value, so a message with one is not rewritten (false).
bool put_field(std::string& out, const wire::Field& field) {
    if (field.type == wire::Bytes) {
        put_bytes(out, field.number, field.bytes);
        return true;
    }
    if (field.type != wire::Varint) return false;
    put_varint(out, (std::uint64_t{field.number} << 3) | wire::Varint);
    put_varint(out, field.varint);
    return true;
}

// `message` with its first length-delimited field numbered `number` holding `payload` instead; nothing when
// the message has no such field or cannot be rewritten.
std::optional<std::string> replaced(std::string_view message, std::uint32_t number, std::string_view payload) {
    std::string out;
    out.reserve(message.size() + 16);
    bool done = false;
    wire::Reader reader(message);
    wire::Field field;
    while (reader.next(field)) {
        if (!done && field.number == number && field.type == wire::Bytes) {
            put_bytes(out, number, payload);
            done = true;
        } else if (!put_field(out, field)) {
            return std::nullopt;
        }
    }
    if (reader.malformed() || !done) return std::nullopt;
    return out;
}

// The one field of a Node message: the node's kind and its message.
struct Node {
    std::uint32_t kind = 0;
    std::string_view body;
};

Node node_of(std::string_view message) {
    wire::Reader reader(message);
    wire::Field field;
    Node node;
    if (!reader.next(field) || field.type != wire::Bytes) return {};
    node = {field.number, field.bytes};
    if (reader.next(field) || reader.malformed()) return {};  // a Node holds one node
    return node;
}

// --- The locking clauses of a SELECT. ---
//
// The library prints an OF list and the wait policy after it with no space between them:
//     SELECT * FROM jobs ORDER BY id LIMIT 10 FOR UPDATE OF jobs SKIP LOCKED
// comes out as `... FOR UPDATE OF jobsSKIP LOCKED`, which does not parse, and `FOR UPDATE OF t NOWAIT` as
// `FOR UPDATE OF tNOWAIT`, which locks the table `tnowait` and waits. A SELECT's locking clauses come last in
// its grammar (after ORDER BY, LIMIT and OFFSET, which the library prints before them as well), so the
// library prints the statement without them and they follow here, each as the grammar reads it. Clauses of
// a SELECT within the statement (a subquery, a CTE, a cursor's query) are not reached: they stay the
// library's, and a wrong one is refused by the comparison of the trees.

// The relation of an OF list: a RangeVar as `qualified_name` builds it (no alias, inheritance on, a permanent
// relation), printed as its dotted, quoted name; nothing for any other node.
std::optional<std::string> locked_relation(std::string_view node_message) {
    const Node node = node_of(node_message);
    if (node.kind != kRangeVar) return std::nullopt;
    std::string_view part[3];  // catalog, schema, relation
    bool inherits = false;
    wire::Reader reader(node.body);
    wire::Field field;
    while (reader.next(field)) {
        const bool text = field.type == wire::Bytes;
        switch (field.number) {
            case f::RangeVar::catalogname:
                if (!text) return std::nullopt;
                part[0] = field.bytes;
                break;
            case f::RangeVar::schemaname:
                if (!text) return std::nullopt;
                part[1] = field.bytes;
                break;
            case f::RangeVar::relname:
                if (!text) return std::nullopt;
                part[2] = field.bytes;
                break;
            case f::RangeVar::inh: inherits = field.type == wire::Varint && field.varint == 1; break;
            case f::RangeVar::relpersistence:
                if (!text || field.bytes != "p") return std::nullopt;
                break;
            case f::RangeVar::location: break;
            default: return std::nullopt;  // an alias, or a field this reading does not know
        }
    }
    if (reader.malformed() || !inherits || part[2].empty() || (!part[0].empty() && part[1].empty()))
        return std::nullopt;
    std::string out;
    for (const std::string_view name : part) {
        if (name.empty()) continue;
        if (!out.empty()) out += '.';
        out += quote_name(name);
    }
    return out;
}

// One locking clause as the grammar reads it back, with the space before it; nothing for a clause of
// another shape.
std::optional<std::string> locking_clause(std::string_view node_message) {
    const Node node = node_of(node_message);
    if (node.kind != kLockingClause) return std::nullopt;
    std::vector<std::string> relations;
    std::uint64_t strength = 0, wait = 0;
    wire::Reader reader(node.body);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number == f::LockingClause::locked_rels && field.type == wire::Bytes) {
            std::optional<std::string> name = locked_relation(field.bytes);
            if (!name) return std::nullopt;
            relations.push_back(std::move(*name));
        } else if (field.number == f::LockingClause::strength && field.type == wire::Varint) {
            strength = field.varint;
        } else if (field.number == f::LockingClause::wait_policy && field.type == wire::Varint) {
            wait = field.varint;
        } else {
            return std::nullopt;
        }
    }
    if (reader.malformed()) return std::nullopt;
    std::string out = " FOR ";
    switch (strength) {
        case pg::PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORKEYSHARE: out += "KEY SHARE"; break;
        case pg::PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORSHARE: out += "SHARE"; break;
        case pg::PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORNOKEYUPDATE: out += "NO KEY UPDATE"; break;
        case pg::PG_QUERY__LOCK_CLAUSE_STRENGTH__LCS_FORUPDATE: out += "UPDATE"; break;
        default: return std::nullopt;
    }
    for (std::size_t i = 0; i < relations.size(); ++i) {
        out += i == 0 ? " OF " : ", ";
        out += relations[i];
    }
    switch (wait) {
        case pg::PG_QUERY__LOCK_WAIT_POLICY__LockWaitBlock: break;
        case pg::PG_QUERY__LOCK_WAIT_POLICY__LockWaitSkip: out += " SKIP LOCKED"; break;
        case pg::PG_QUERY__LOCK_WAIT_POLICY__LockWaitError: out += " NOWAIT"; break;
        default: return std::nullopt;
    }
    return out;
}

// The SELECT without its locking clauses, and the clauses printed; nothing when it has none, or one the
// reading above does not take.
std::optional<Printing> select_without_locking(std::string_view select) {
    // Most SELECTs have no locking clause, and are not copied: a look at the top fields tells.
    bool any = false;
    wire::Reader look(select);
    wire::Field field;
    while (!any && look.next(field)) any = field.number == f::SelectStmt::locking_clause;
    if (!any) return std::nullopt;

    Printing printing;
    printing.tree.reserve(select.size());
    wire::Reader reader(select);
    while (reader.next(field)) {
        if (field.number == f::SelectStmt::locking_clause && field.type == wire::Bytes) {
            std::optional<std::string> clause = locking_clause(field.bytes);
            if (!clause) return std::nullopt;
            printing.clause += *clause;
        } else if (!put_field(printing.tree, field)) {
            return std::nullopt;
        }
    }
    if (reader.malformed() || printing.clause.empty()) return std::nullopt;
    return printing;
}

// The one statement of a parse result, as its RawStmt and that RawStmt's Node.
struct OnlyStatement {
    std::string_view raw_stmt;
    std::string_view node;
};

std::optional<OnlyStatement> only_statement(std::string_view parse_result) {
    std::optional<OnlyStatement> only;
    wire::Reader reader(parse_result);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != f::ParseResult::stmts || field.type != wire::Bytes) continue;
        if (only) return std::nullopt;
        only.emplace(OnlyStatement{field.bytes, {}});
        wire::Reader raw(field.bytes);
        wire::Field rf;
        while (raw.next(rf))
            if (rf.number == f::RawStmt::stmt && rf.type == wire::Bytes) only->node = rf.bytes;
    }
    if (reader.malformed() || !only || only->node.empty()) return std::nullopt;
    return only;
}

}  // namespace

std::optional<Printing> plan(std::string_view parse_result) {
    const std::optional<OnlyStatement> only = only_statement(parse_result);
    if (!only) return std::nullopt;
    const Node stmt = node_of(only->node);
    if (stmt.kind != kSelectStmt) return std::nullopt;
    std::optional<Printing> printing = select_without_locking(stmt.body);
    if (!printing) return std::nullopt;
    // Wrapped again: the SELECT into its Node, the Node into the RawStmt, the RawStmt into the parse result.
    std::string node;
    put_bytes(node, kSelectStmt, printing->tree);
    std::optional<std::string> raw = replaced(only->raw_stmt, f::RawStmt::stmt, node);
    if (!raw) return std::nullopt;
    std::optional<std::string> tree = replaced(parse_result, f::ParseResult::stmts, *raw);
    if (!tree) return std::nullopt;
    printing->tree = std::move(*tree);
    return printing;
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

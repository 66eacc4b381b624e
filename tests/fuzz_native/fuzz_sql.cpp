// The SQL classifier's fuzz harness: every input is a statement text. The classifier must answer it with a
// statement or with one of its value errors; a crash, a sanitizer report, a hang or an error of another form
// stops the run. A statement it printed is classified again and must come back as the same kind of statement:
// what the classifier hands back is usable SQL, whatever it was given.
//
// The parser and the deparser come from a prebuilt archive without coverage instrumentation, so libFuzzer
// alone would see only our own code and keep few of the inputs that reach new parts of the grammar. The
// harness therefore also marks the shapes of each accepted statement's parse tree (which node or field sits
// in which, three levels at a time) in libFuzzer's extra counters: a statement that builds a new shape, say a
// COPY option holding a list, is kept and mutated further, and that is what leads into the deparser's branches.
#include <pg_query.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sql_classifier/classifier.hpp"

namespace {

using velmora::sql::classify_statement;
using velmora::sql::StatementKind;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_sql: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Read by libFuzzer after every input, as coverage of its own.
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t tree_shapes[1 << 16];

// Marks a shape as seen. Only whether it occurs counts, not how often: libFuzzer would otherwise keep every
// longer list of the same items as new.
void count(std::uint32_t grandparent, std::uint32_t parent, std::uint32_t child) {
    std::uint32_t h = grandparent * 0x9E3779B1u ^ parent * 0x85EBCA77u ^ child * 0xC2B2AE3Du;
    h ^= h >> 15;
    tree_shapes[h % sizeof tree_shapes] = 1;
}

// A key of the parse tree's JSON, hashed (FNV-1a).
std::uint32_t key_hash(std::string_view key) {
    std::uint32_t h = 2166136261u;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// Walks the parse tree in the parser's JSON form and marks each key with the two keys above it. Only keys
// count (node types and field names), never the values: a statement's names and literals are the fuzzer's to
// change freely, and if they counted, every new name would pass for a new shape.
void count_tree_shapes(const std::string& text) {
    PgQueryParseResult parsed = pg_query_parse(text.c_str());
    if (!parsed.error && parsed.parse_tree) {
        const std::string_view json(parsed.parse_tree);
        std::vector<std::uint32_t> path{0, 0};  // the keys of the enclosing objects
        std::uint32_t last_key = 0;
        for (std::size_t i = 0; i < json.size(); ++i) {
            const char c = json[i];
            if (c == '{') {
                path.push_back(last_key);
            } else if (c == '}') {
                if (path.size() > 2) path.pop_back();
            } else if (c == '"') {
                const std::size_t begin = ++i;
                while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
                const std::string_view token = json.substr(begin, std::min(i, json.size()) - begin);
                std::size_t after = i + 1;
                while (after < json.size() && json[after] == ' ') ++after;
                if (after < json.size() && json[after] == ':') {
                    last_key = key_hash(token);
                    count(path[path.size() - 2], path.back(), last_key);
                }
            }
        }
    }
    pg_query_free_parse_result(parsed);
}

// A statement's kind is one of ours and its printed text is a C string that is not empty.
void check_form(const velmora::sql::ClassifiedStatement& statement, std::string_view text) {
    switch (statement.kind) {
        case StatementKind::Select:
        case StatementKind::Insert:
        case StatementKind::Update:
        case StatementKind::Delete:
        case StatementKind::Unsupported: break;
        default: fail("a statement kind out of range", statement.sql);
    }
    if (statement.sql.empty()) fail("an empty printed statement for", text);
    if (statement.sql.find('\0') != std::string::npos) fail("a NUL in the printed statement for", text);
}

void classify(std::string_view text) {
    auto result = classify_statement(text);
    if (!result) {
        const velmora::base::Error& error = result.error();
        if (error.kind != velmora::base::ErrorKind::Value) fail("an error that is not a value error", error.message);
        if (!error.message.starts_with("invalid SQL: ") &&
            error.message != "SQL planner requires exactly one statement")
            fail("an error text of an unknown form", error.message);
        return;
    }
    const velmora::sql::ClassifiedStatement& statement = result.value();
    check_form(statement, text);
    count_tree_shapes(std::string(text));
    // What comes back is classified again, as the caller would: it must be accepted, as the same kind.
    auto again = classify_statement(statement.sql);
    if (!again) fail("a printed statement that is refused", statement.sql + "\n" + again.error().message);
    check_form(again.value(), statement.sql);
    if (again.value().kind != statement.kind) fail("a printed statement of another kind", statement.sql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    classify(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

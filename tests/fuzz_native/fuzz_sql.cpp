// The SQL classifier's fuzz harness: every input is a statement text. The classifier must answer it with a
// statement or with one of its value errors; a crash, a sanitizer report, a hang or an error of another form
// stops the run. What it hands back must be the statement it was given: the printed text's parse tree equals
// the input's, location fields and the printed forms that keep a statement aside (checked here by a reading of
// its own, token by token), and the printed text, classified again, comes back unchanged.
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
#include "sql_classifier/pg_query_numbers.hpp"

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

// The parser's JSON tree of a text as a list of its tokens (strings with their quotes, numbers, literals and
// brackets), without commas, without the members whose key is a location field and whose value a number, and
// without the written form of a call or a row.
std::vector<std::string_view> tree_tokens(std::string_view json) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        std::size_t end = i + 1;
        if (c == '"') {
            while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, json.size());
        } else if (c != '{' && c != '}' && c != '[' && c != ']' && c != ':' && c != ',') {
            while (end < json.size() && std::strchr("{}[]:,\"", json[end]) == nullptr) ++end;
        }
        const std::string_view token = json.substr(i, end - i);
        i = end;
        if (token == ",") continue;
        // How a call or a row was written (its CoercionForm) names the same function and builds the same row.
        if (token == ":" && !out.empty() && (out.back() == "\"funcformat\"" || out.back() == "\"row_format\"") &&
            i < json.size() && json[i] == '"') {
            out.pop_back();
            std::size_t end = i + 1;
            while (end < json.size() && json[end] != '"') ++end;
            i = std::min(end + 1, json.size());
            continue;
        }
        if (token == ":" && !out.empty() && i < json.size() && (json[i] == '-' || (json[i] >= '0' && json[i] <= '9'))) {
            const std::string_view key = out.back();
            bool layout = false;
            for (const char* k : velmora::sql::pg::kLayoutJsonKeys)
                layout = layout || (key.size() == std::strlen(k) + 2 && key.substr(1, key.size() - 2) == k);
            if (layout) {
                out.pop_back();
                while (i < json.size() && std::strchr("{}[]:,\"", json[i]) == nullptr) ++i;
                continue;
            }
        }
        out.push_back(token);
    }
    return out;
}

// The tokens without the printed-form differences that keep a statement: an option's value TRUE (an option
// without a value is TRUE) and a COMMENT statement's empty comment (an empty comment is none). Read by the
// objects the tokens open, each named by the key before it.
std::vector<std::string_view> without_same_forms(const std::vector<std::string_view>& in) {
    // TRUE as the keyword form of an option writes it (a boolean), and as its value TRUE does (a text).
    static const std::vector<std::string_view> kTrue[] = {
        {":", "{", "\"Boolean\"", ":", "{", "\"boolval\"", ":", "true", "}", "}"},
        {":", "{", "\"String\"", ":", "{", "\"sval\"", ":", "\"true\"", "}", "}"}};
    std::vector<std::string_view> out, objects;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string_view token = in[i];
        const std::string_view object = objects.empty() ? std::string_view() : objects.back();
        if (token == "\"arg\"" && object == "\"DefElem\"") {
            bool cut = false;
            for (const auto& value : kTrue)
                if (!cut && in.size() - i > value.size() &&
                    std::equal(value.begin(), value.end(), in.begin() + static_cast<std::ptrdiff_t>(i) + 1)) {
                    i += value.size();
                    cut = true;
                }
            if (cut) continue;
        }
        if (token == "\"comment\"" && object == "\"CommentStmt\"" && i + 2 < in.size() && in[i + 1] == ":" &&
            in[i + 2] == "\"\"") {
            i += 2;
            continue;
        }
        if (token == "{" || token == "[") {
            const bool keyed = token == "{" && out.size() >= 2 && out.back() == ":";
            objects.push_back(keyed ? out[out.size() - 2] : token);
        } else if ((token == "}" || token == "]") && !objects.empty()) {
            objects.pop_back();
        }
        out.push_back(token);
    }
    return out;
}

std::string json_tree(const std::string& text) {
    PgQueryParseResult parsed = pg_query_parse(text.c_str());
    std::string out = !parsed.error && parsed.parse_tree ? parsed.parse_tree : "";
    pg_query_free_parse_result(parsed);
    return out;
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
    // What comes back is the statement that was read.
    const std::string input_tree = json_tree(std::string(text)), printed_tree = json_tree(statement.sql);
    if (input_tree.empty() ||
        without_same_forms(tree_tokens(input_tree)) != without_same_forms(tree_tokens(printed_tree)))
        fail("a printed statement that is another statement", statement.sql);
    // Classified again, as the caller would, it comes back unchanged; only where the trees differed by a form
    // that keeps the statement may it print once more otherwise, and from then on as itself.
    auto again = classify_statement(statement.sql);
    if (!again) fail("a printed statement that is refused", statement.sql + "\n" + again.error().message);
    check_form(again.value(), statement.sql);
    if (again.value().kind != statement.kind) fail("a printed statement of another kind", statement.sql);
    if (again.value().sql == statement.sql) return;
    if (tree_tokens(input_tree) == tree_tokens(printed_tree))
        fail("a printed statement that prints otherwise", statement.sql + "\n" + again.value().sql);
    auto third = classify_statement(again.value().sql);
    if (!third || third.value().sql != again.value().sql)
        fail("a printed statement that keeps printing otherwise", again.value().sql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    classify(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

// The SQL classifier's fuzz harness: every input is a statement text. The classifier must answer it with a
// statement or with one of its value errors; a crash, a sanitizer report, a hang or an error of another form
// stops the run. A statement it printed is classified again, so the parser also reads what the deparser wrote.
//
// The parser and the deparser come from a prebuilt archive without coverage instrumentation, so libFuzzer
// alone would see only our own code and keep few of the inputs that reach new parts of the grammar. The
// harness therefore also counts the shapes of each accepted statement's parse tree (which node sits in which,
// three levels at a time) in libFuzzer's extra counters: a statement that builds a new shape, say a COPY
// option holding a list, is kept and mutated further, and that is what leads into the deparser's branches.
#include <pg_query.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/wire.hpp"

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

// Whether bytes read whole as one level of a parse tree message. Texts (names, literals) are length-delimited
// too; the check keeps nearly all of them out of the walk, or every new name would count as a new shape.
bool reads_as_node(std::string_view bytes) {
    velmora::sql::wire::Reader reader(bytes);
    velmora::sql::wire::Field field;
    while (reader.next(field))
        if (field.number > 512) return false;
    return !reader.malformed();
}

// Walks the parse tree's protobuf bytes without recursion.
void count_tree_shapes(const std::string& text) {
    PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(text.c_str());
    if (!parsed.error && parsed.parse_tree.data) {
        struct Frame {
            velmora::sql::wire::Reader reader;
            std::uint32_t grandparent, parent;
        };
        std::vector<Frame> stack;
        stack.push_back({velmora::sql::wire::Reader({parsed.parse_tree.data, parsed.parse_tree.len}), 0, 0});
        while (!stack.empty()) {
            velmora::sql::wire::Field field;
            if (!stack.back().reader.next(field)) {
                stack.pop_back();
                continue;
            }
            const std::uint32_t parent = stack.back().parent;
            count(stack.back().grandparent, parent, field.number);
            if (field.type == velmora::sql::wire::Bytes && !field.bytes.empty() && reads_as_node(field.bytes))
                stack.push_back({velmora::sql::wire::Reader(field.bytes), parent, field.number});
        }
    }
    pg_query_free_protobuf_parse_result(parsed);
}

void classify(std::string_view text, bool again) {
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
    if (!again) return;
    count_tree_shapes(std::string(text));
    classify(statement.sql, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    classify(std::string_view(reinterpret_cast<const char*>(data), size), true);
    return 0;
}

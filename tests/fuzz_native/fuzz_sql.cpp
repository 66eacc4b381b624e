// The SQL classifier's fuzz harness: every input is a statement text. The classifier must answer it with a
// statement or with one of its value errors; a crash, a sanitizer report, a hang or an error of another form
// stops the run. A statement it printed is classified again, so the parser also reads what the deparser wrote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sql_classifier/classifier.hpp"

namespace {

using velmora::sql::classify_statement;
using velmora::sql::StatementKind;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_sql: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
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
    if (again) classify(statement.sql, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    classify(std::string_view(reinterpret_cast<const char*>(data), size), true);
    return 0;
}

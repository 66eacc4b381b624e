#include <gtest/gtest.h>
#include <pg_query.h>
#include <pthread.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/scan_model.hpp"
#include "sql_classifier/printed_form.hpp"
#include "sql_classifier/stack.hpp"
#include "sql_classifier/wire.hpp"
#include "scan_model_testing.hpp"
#include "sql_classifier_support.hpp"

using namespace velmora::sql;
using velmora::sql::test::on_small_stack;
using velmora::sql::test::error_of;
using velmora::sql::test::ok;
using velmora::sql::test::repeat;

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Texts whose trees are deep, without parentheses, or with many of them.
std::vector<std::string> hostile_texts() {
    std::vector<std::string> texts = {
        "SELECT " + repeat("(", 60) + "1" + repeat(")", 60),
        "SELECT " + repeat("(", 200) + "1" + repeat(")", 200),
        "SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000),
        "SELECT 1" + repeat(" + 1", 5000),
        "SELECT 1" + repeat(" + 1", 100000),
        "SELECT " + repeat("NOT ", 5000) + "true",
        "SELECT " + repeat("- ", 5000) + "1",
        "SELECT 1" + repeat("::int", 5000),
        "SELECT x" + repeat(" IS NULL", 5000),
        "SELECT x" + repeat(" COLLATE \"C\"", 5000),
        "SELECT 1" + repeat(" UNION SELECT 1", 5000),
        "SELECT 1, 2 WHERE a AND b" + repeat(" UNION SELECT 1, 2 WHERE a AND b", 3000),
        "SELECT 1 FROM a" + repeat(" JOIN a ON x AND y", 5000),
        "SELECT x" + repeat(" BETWEEN 1 AND x", 5000),
        "SELECT " + repeat("CASE WHEN x THEN 1 ELSE ", 5000) + "0" + repeat(" END", 5000),
        "SELECT ARRAY" + repeat("[", 5000) + "1" + repeat("]", 5000),
        "SELECT " + repeat("(SELECT ", 50) + "1" + repeat(")", 50),
    };
    return texts;
}

}  // namespace

TEST(SqlClassifier, KindsFollowTheParsedStatement) {
    struct Case {
        const char* sql;
        StatementKind kind;
    } cases[] = {
        {"SELECT 1", StatementKind::Select},
        {"WITH x AS (SELECT 1) SELECT * FROM x", StatementKind::Select},
        {"VALUES (1), (2)", StatementKind::Select},
        {"(SELECT 1) UNION (SELECT 2)", StatementKind::Select},
        {"INSERT INTO t VALUES (1)", StatementKind::Insert},
        {"UPDATE t SET a = 1", StatementKind::Update},
        {"DELETE FROM t", StatementKind::Delete},
        {"WITH x AS (SELECT 1) DELETE FROM t", StatementKind::Delete},
        {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", StatementKind::Insert},
        {"EXPLAIN SELECT 1", StatementKind::Unsupported},
        {"CREATE TABLE t (a int)", StatementKind::Unsupported},
        {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", StatementKind::Unsupported},
        {"DROP TABLE t", StatementKind::Unsupported},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(c.sql).kind, c.kind) << c.sql;
}

TEST(SqlClassifier, PrintsTheParsersNormalForm) {
    EXPECT_EQ(ok("select A from T where b=1").sql, "SELECT a FROM t WHERE b = 1");
    EXPECT_EQ(ok("  SELECT 1 ;  ").sql, "SELECT 1");
    EXPECT_EQ(ok("CREATE TABLE t (a int)").sql, "CREATE TABLE t (a int)");
    EXPECT_EQ(ok("SELECT 'é'").sql, "SELECT 'é'");
}

TEST(SqlClassifier, ExactlyOneStatement) {
    for (const char* sql : {"", "   ", "-- only a comment", "/* c */", ";", "SELECT 1; SELECT 2", "SELECT 1;;SELECT 2"})
        EXPECT_EQ(error_of(sql), "SQL planner requires exactly one statement") << sql;
    EXPECT_EQ(ok("SELECT 1;;").kind, StatementKind::Select);
}

TEST(SqlClassifier, ParserErrorsCarryThePrefixAndPosition) {
    EXPECT_EQ(error_of("SELEC 1"), "invalid SQL: syntax error at or near \"SELEC\" (line 1, column 1)");
    EXPECT_EQ(error_of("SELECT 'abc"), "invalid SQL: unterminated quoted string at or near \"'abc\" (line 1, column 8)");
    // The column counts characters, not bytes.
    EXPECT_EQ(error_of("SELECT\n  'é', 1 +"), "invalid SQL: syntax error at end of input (line 2, column 11)");
    // An error wins over the statement count.
    EXPECT_TRUE(starts_with(error_of("SELECT 1; SELEC 2"), "invalid SQL: syntax error"));
}

TEST(SqlClassifier, RefusesNulAndOversizedText) {
    using namespace std::string_literals;
    EXPECT_EQ(error_of("SELECT 1\0garbage"s), "invalid SQL: text contains a NUL character");
    EXPECT_EQ(error_of("\0"s), "invalid SQL: text contains a NUL character");
    const std::string big = "SELECT '" + std::string(kMaxTextBytes, 'x') + "'";
    EXPECT_EQ(error_of(big), "invalid SQL: statement is longer than 1048576 bytes");
    const std::string fits = "SELECT '" + std::string(kMaxTextBytes - 9, 'x') + "'";
    EXPECT_EQ(ok(fits).sql.size(), fits.size());
}

TEST(SqlClassifier, NestingLimitIsFiftyLevels) {
    EXPECT_EQ(ok("SELECT " + repeat("(", 50) + "1" + repeat(")", 50)).sql, "SELECT 1");
    EXPECT_EQ(ok("SELECT ARRAY" + repeat("[", 49) + "1" + repeat("]", 49)).kind, StatementKind::Select);
    const std::string refused = "invalid SQL: recursion limit exceeded (nesting deeper than 50 levels)";
    EXPECT_EQ(error_of("SELECT " + repeat("(", 51) + "1" + repeat(")", 51)), refused);
    EXPECT_EQ(error_of("SELECT ARRAY" + repeat("[", 51) + "1" + repeat("]", 51)), refused);
    // Refused before parsing: an unbalanced text is refused for its depth, not for its syntax.
    EXPECT_EQ(error_of("SELECT " + repeat("(", 51)), refused);
}

TEST(SqlClassifier, LongChainsAreRefusedNotCrashed) {
    // The printer puts each link of a chain but the last two in parentheses of its own, so a chain comes back
    // as long as its printed form stays within the nesting limit; longer ones are refused with the prefix.
    EXPECT_EQ(ok("SELECT 1" + repeat(" + 1", 51)).kind, StatementKind::Select);
    EXPECT_EQ(ok("SELECT 1" + repeat(" UNION SELECT 1", 51)).kind, StatementKind::Select);
    const std::string printed_too_deep = "invalid SQL: the statement cannot be printed back: its printed form would not parse: recursion "
                                         "limit exceeded (nesting deeper than 50 levels)";
    EXPECT_EQ(error_of("SELECT 1" + repeat(" + 1", 52)), printed_too_deep);
    EXPECT_EQ(error_of("SELECT 1" + repeat(" UNION SELECT 1", 150)), printed_too_deep);
    for (const auto& text : hostile_texts()) {
        auto r = classify_statement(text);
        if (!r) {
            EXPECT_TRUE(starts_with(r.error().message, "invalid SQL: ")) << r.error().message;
        }
    }
    EXPECT_EQ(error_of("SELECT 1" + repeat(" + 1", 5000)),
              "invalid SQL: recursion limit exceeded (expressions chained or nested too deeply)");
    EXPECT_EQ(error_of("SELECT 1" + repeat(" + 1", 300)),
              "invalid SQL: recursion limit exceeded (statement too deeply nested to print)");
}

TEST(SqlClassifier, HostileTextsOnAOneMebibyteStack) {
    const auto texts = hostile_texts();
    std::vector<std::string> answers(texts.size());
    on_small_stack(std::size_t{1} << 20, [&] {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto r = classify_statement(texts[i]);
            answers[i] = r ? "ok" : r.error().message;
        }
    });
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_TRUE(answers[i] == "ok" || starts_with(answers[i], "invalid SQL: ")) << i << ": " << answers[i];
}

TEST(SqlClassifier, FlatListsStayCheap) {
    // Wide but shallow statements are not mistaken for deep ones.
    std::string where = "SELECT 1 FROM t WHERE a = 1";
    for (int i = 0; i < 2000; ++i) where += " AND a" + std::to_string(i) + " = -1";
    EXPECT_EQ(ok(where).kind, StatementKind::Select);
    std::string cols = "SELECT -a";
    for (int i = 0; i < 3000; ++i) cols += ", b + " + std::to_string(i);
    EXPECT_EQ(ok(cols).kind, StatementKind::Select);
    std::string cases = "SELECT CASE";
    for (int i = 0; i < 1000; ++i) cases += " WHEN a = " + std::to_string(i) + " THEN 'x'";
    EXPECT_EQ(ok(cases + " ELSE 'y' END").kind, StatementKind::Select);
    std::string rows = "INSERT INTO t VALUES (1, -2)";
    for (int i = 0; i < 5000; ++i) rows += ", (1, -2)";
    EXPECT_EQ(ok(rows).kind, StatementKind::Insert);
}

TEST(SqlClassifierGuard, TokenShapeEstimatesChainsAndNesting) {
    auto shape = [](const std::string& sql) {
        PgQueryScanResult scan = pg_query_scan(sql.c_str());
        EXPECT_EQ(scan.error, nullptr) << sql;
        auto s = guard::token_shape(std::string_view(scan.pbuf.data, scan.pbuf.len));
        pg_query_free_scan_result(scan);
        return s;
    };
    EXPECT_EQ(shape("SELECT ((1), [2])").nesting, 2);
    EXPECT_EQ(shape("SELECT CASE WHEN x THEN (1) END").nesting, 1);  // CASE deepens the estimate only
    // An operator chain counts each link; commas, AND and OR end a run.
    EXPECT_GE(shape("SELECT 1" + repeat(" + 1", 300)).estimated_depth, 300);
    EXPECT_LT(shape("SELECT 1" + repeat(", -1", 300)).estimated_depth, 10);
    EXPECT_LT(shape("SELECT 1 WHERE a" + repeat(" AND NOT a", 300)).estimated_depth, 10);
    // Set operations, joins and BETWEEN chain across commas and ANDs, so they are never reset.
    EXPECT_GE(shape("SELECT 1, 2" + repeat(" UNION SELECT 1, 2", 300)).estimated_depth, 300);
    EXPECT_GE(shape("SELECT 1 FROM a" + repeat(" JOIN a ON x AND y", 300)).estimated_depth, 300);
    EXPECT_GE(shape("SELECT x" + repeat(" BETWEEN 1 AND x", 300)).estimated_depth, 300);
    // The AND of a BETWEEN is no separator: what follows it may wrap the whole BETWEEN.
    EXPECT_GE(shape("SELECT x" + repeat(" BETWEEN 1 AND 2" + repeat(" IS NULL", 30), 30)).estimated_depth, 900);
    EXPECT_LT(shape("SELECT x BETWEEN 1 AND 2 AND y" + repeat(" AND NOT y", 300)).estimated_depth, 10);
    // Nested CASEs deepen like parentheses; the branches of one CASE do not.
    EXPECT_GE(shape("SELECT " + repeat("CASE WHEN x THEN 1 ELSE ", 100) + "0" + repeat(" END", 100)).estimated_depth,
              800);
    EXPECT_LT(shape("SELECT CASE" + repeat(" WHEN a = 1 THEN 2", 300) + " END").estimated_depth, 20);
    // A semicolon starts the next statement's count.
    EXPECT_LT(shape(repeat("SELECT 1 + 1 + 1;", 300)).estimated_depth, 10);
}

TEST(SqlClassifierGuard, TreeHeightFollowsTheSchema) {
    using namespace std::string_literals;
    const auto height = [](const std::string& sql) {
        PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(sql.c_str());
        EXPECT_EQ(parsed.error, nullptr) << sql;
        const int h = guard::tree_height(std::string_view(parsed.parse_tree.data, parsed.parse_tree.len));
        pg_query_free_protobuf_parse_result(parsed);
        return h;
    };
    EXPECT_EQ(guard::tree_height(""), 1);
    // A text whose bytes read as messages nested 15 deep is a text: it adds no level.
    std::string nested = "\x08\x01"s;
    for (int i = 0; i < 15; ++i) nested = "\x0a"s + static_cast<char>(nested.size()) + nested;
    EXPECT_EQ(height("SELECT '" + nested + "'"), height("SELECT 'x'"));
    EXPECT_EQ(height("SELECT 1 AS \"" + nested + "\""), height("SELECT 1 AS x"));
    // A subquery adds the same levels each time.
    const int one = height("SELECT (SELECT 1)"), two = height("SELECT (SELECT (SELECT 1))");
    EXPECT_GT(two, one);
    EXPECT_EQ(height("SELECT (SELECT (SELECT (SELECT 1)))") - two, two - one);
}

TEST(SqlClassifierWire, ReaderStaysInsideItsView) {
    using namespace std::string_literals;
    const std::string data = "\x08\x96\x01\x12\x03" "abc\x1d\x01\x02\x03\x04"s;
    wire::Reader r(data);
    wire::Field f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(f.varint, 150u);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 2u);
    EXPECT_EQ(f.bytes, "abc");
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.type, static_cast<std::uint32_t>(wire::Fixed32));
    EXPECT_FALSE(r.next(f));
    EXPECT_FALSE(r.malformed());
    const std::string group = "\x0b\x01"s;  // wire type 3 (group) is not read
    wire::Reader bad(group);  // a view: the bytes must outlive the reader
    EXPECT_FALSE(bad.next(f));
    EXPECT_TRUE(bad.malformed());
}

namespace {

std::optional<guard::TokenShape> scanned_shape(const std::string& sql) {
    PgQueryScanResult scan = pg_query_scan(sql.c_str());
    std::optional<guard::TokenShape> shape;
    if (!scan.error) shape = guard::token_shape(std::string_view(scan.pbuf.data, scan.pbuf.len));
    pg_query_free_scan_result(scan);
    return shape;
}

}  // namespace

TEST(SqlClassifierGuard, QuickShapeNeverBelowTheScanner) {
    // Pieces whose tokens the quick reader must follow exactly (quotes, comments, separators, brackets) or
    // may over-count (words), and some rarer ones.
    const std::vector<std::string> pieces = {
        "(", ")", "[", "]", ",", ";", ".", "..", "+", "-", "::", "<>", ">=", "||", "*", "/", "%", "^", "~", "!",
        "@", "#", "&", "|", "`", "?", ":", "=", "SELECT", "select", "x", "_y", "tbl$1", "é", "AND", "and",
        "Or", "WHEN", "then", "ELSE", "CASE", "case", "END", "UNION", "intersect", "EXCEPT", "join", "BETWEEN",
        "NOT", "1", "1.5", ".5", "1e5", "1..2", "$1", "'a,b(c'", "'it''s ('", "\"q(,\"", "\"a\"\"b\"",
        "-- c ( ,\n", "/* ( */", "/* a /* b ) */ ( */", "/**/", "\n", "\t", " ",
    };
    const std::vector<std::string> rare = {
        "E'\\'('", "B'01'", "X'1F'", "N'x'", "U&'d'", "$$ ( $$", "$t$ ) $t$", "\\", "{", "'unterminated",
        "/* open", "\"open",
    };
    std::uint64_t seed = 14;
    auto next = [&seed](std::uint64_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const auto count = 1 + next(60);
        for (std::uint64_t i = 0; i < count; ++i) {
            text += next(100) == 0 ? rare[next(rare.size())] : pieces[next(pieces.size())];
            if (next(3) != 0) text += ' ';
        }
        const auto quick = guard::quick_shape(text);
        const auto scanned = scanned_shape(text);
        if (!quick || !scanned) continue;
        ++compared;
        EXPECT_EQ(quick->nesting, scanned->nesting) << text;
        EXPECT_GE(quick->estimated_depth, scanned->estimated_depth) << text;
    }
    EXPECT_GT(compared, 5000);
    // It reads every lexical form as the scanner does (test_sql_scan_model.cpp); only a text the scanner would
    // stop on with an error is left to the scanner.
    for (const char* text : {"SELECT E'\\'('", "SELECT $$ ( $$", "SELECT U&'x'", "SELECT '\\'", "SELECT {"})
        EXPECT_TRUE(guard::quick_shape(text).has_value()) << text;
    for (const char* text : {"SELECT E'\\'", "SELECT $a$ (", "SELECT 1a", "SELECT /* (", "SELECT \"\""})
        EXPECT_FALSE(guard::quick_shape(text).has_value()) << text;
    EXPECT_TRUE(guard::quick_shape("SELECT $1 + 'a''b' -- c\n/* d /* e */ */").has_value());
}

TEST(SqlClassifier, QuickAndScannedPathsAgreeOnErrors) {
    // Lexer errors the quick reader passes over come back from the parser with the scanner's words.
    EXPECT_EQ(error_of("SELECT /* open"), "invalid SQL: unterminated /* comment at or near \"/* open\" (line 1, column 8)");
    EXPECT_EQ(error_of("SELECT \"open"), "invalid SQL: unterminated quoted identifier at or near \"\"open\" (line 1, column 8)");
    EXPECT_EQ(error_of("SELECT E'\\"), "invalid SQL: unterminated quoted string at or near \"E'\\\" (line 1, column 8)");
}

namespace {

struct WhereItRan {
    pthread_t thread{};
    std::size_t remaining = 0;
    bool sigint_blocked = false;
};

void note_where_it_ran(void* arg) noexcept {
    auto& where = *static_cast<WhereItRan*>(arg);
    where.thread = pthread_self();
    where.remaining = stack::remaining();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    where.sigint_blocked = sigismember(&mask, SIGINT) == 1;
}

}  // namespace

TEST(SqlClassifierStack, RunsInPlaceOnlyWithTheStackItNeeds) {
    // On a 256 KiB thread: what is left is known, and below the thread's size. The C library may hand the
    // thread a cached stack larger than asked for (one an earlier test's thread left), so the size is read back.
    on_small_stack(256 << 10, [] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        void* base = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(pthread_attr_getstack(&attr, &base, &size), 0);
        pthread_attr_destroy(&attr);
        ASSERT_GE(size, std::size_t{256} << 10);

        const std::size_t left = stack::remaining();
        EXPECT_GT(left, std::size_t{200} << 10);
        EXPECT_LT(left, size);

        WhereItRan small;
        EXPECT_EQ(stack::run_with_stack(64 << 10, note_where_it_ran, &small), 0);
        EXPECT_TRUE(pthread_equal(small.thread, pthread_self()));
        EXPECT_FALSE(small.sigint_blocked);

        // More than is left: a thread of its own with at least that much, which takes no signals.
        const std::size_t need = size + (std::size_t{256} << 10);
        WhereItRan big;
        EXPECT_EQ(stack::run_with_stack(need, note_where_it_ran, &big), 0);
        EXPECT_FALSE(pthread_equal(big.thread, pthread_self()));
        EXPECT_GE(big.remaining + (std::size_t{64} << 10), need);  // less what the thread's start used
        EXPECT_TRUE(big.sigint_blocked);
    });
    // The main thread's bounds come from the stack limit; the test runner's is far above the need.
    EXPECT_GE(stack::remaining(), stack::kClassifyNeed);
}

TEST(SqlClassifierStack, DeepestAdmittedTextsOnASmallStackAnswerAsOnTheMainThread) {
    const std::vector<std::string> texts = {
        "SELECT 1" + repeat(" + 1", 195),
        "SELECT 1" + repeat(" + 1", 196),
        "SELECT 1" + repeat(" UNION SELECT 1", 391),
        "SELECT " + repeat("CASE WHEN x THEN 1 ELSE ", 124) + "0" + repeat(" END", 124),
        "SELECT " + repeat("(SELECT ", 49) + "1" + repeat(" + 1", 48) + repeat(")", 49),
        "SELECT " + repeat("@ ", 999) + "1",
    };
    std::vector<std::string> want, got(texts.size());
    for (const auto& text : texts) {
        auto r = classify_statement(text);
        want.push_back(r ? r.value().sql : r.error().message);
    }
    on_small_stack(PTHREAD_STACK_MIN < 32768 ? 32768 : PTHREAD_STACK_MIN, [&] {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto r = classify_statement(texts[i]);
            got[i] = r ? r.value().sql : r.error().message;
        }
    });
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(want[1], "invalid SQL: recursion limit exceeded (statement too deeply nested to print)");
}


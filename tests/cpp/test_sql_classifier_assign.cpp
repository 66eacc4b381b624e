// The multi-column assignment count and the SET lists the printer gets wrong: the count against the scanner's
// tokens and the library's own printing, and against statements in disguise (keywords as labels, comments
// between tokens, names spelled otherwise), which must never count less.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/multi_assign.hpp"
#include "sql_classifier/scan_model.hpp"
#include "scan_model_testing.hpp"
#include "sql_classifier_support.hpp"

using namespace velmora::sql;
using velmora::sql::test::error_of;
using velmora::sql::test::ok;
using velmora::sql::test::repeat;

namespace {

// The count over the scan model's tokens, and over the scanner's (which must agree).
struct Count {
    std::size_t copies;
    bool misprinted_list;
};
Count count_of(const std::string& sql) {
    guard::AssignmentCopies model;
    for (const guard::Lexeme& lexeme : guard::scan_model_tokens(sql).tokens)
        model.feed(guard::AssignmentCopies::of_lexeme(lexeme, sql));
    PgQueryScanResult scanned = pg_query_scan(sql.c_str());
    EXPECT_EQ(scanned.error, nullptr) << sql;
    auto by_scanner = std::make_unique<guard::AssignmentCopies>();
    guard::feed_scanner_tokens(*by_scanner, std::string_view(scanned.pbuf.data, scanned.pbuf.len));
    pg_query_free_scan_result(scanned);
    EXPECT_EQ(model.copies(), by_scanner->copies()) << sql;
    EXPECT_EQ(model.misprinted_list(), by_scanner->misprinted_list()) << sql;
    return {model.copies(), model.misprinted_list()};
}

std::size_t copies_of(const std::string& sql) { return count_of(sql).copies; }

// The library's own printing of a text, or its error.
std::string library_print(const std::string& sql) {
    PgQueryProtobufParseResult parsed = pg_query_parse_protobuf(sql.c_str());
    std::string out = parsed.error ? std::string("parse error: ") + parsed.error->message : std::string();
    if (!parsed.error) {
        PgQueryDeparseResult printed = pg_query_deparse_protobuf(parsed.parse_tree);
        out = printed.error ? std::string("print error: ") + printed.error->message : std::string(printed.query);
        pg_query_free_deparse_result(printed);
    }
    pg_query_free_protobuf_parse_result(parsed);
    return out;
}

}  // namespace

TEST(SqlClassifierGuard, MultiColumnAssignmentsCountTheirSourceOncePerColumn) {
    struct Case {
        std::string sql;
        std::size_t copies;
    };
    const Case cases[] = {
        {"UPDATE t SET (a, b) = (1, 2)", 2 * 5},
        {"UPDATE t SET a = 1, (b, c) = ROW(1), d = (SELECT 1)", 2 * 4},
        {"UPDATE t SET (a[1], b.c) = (SELECT x, y FROM u WHERE u.k = t.k) WHERE k > 1", 2 * 16},
        {"update t set (a, b) = (1, 2) from u where t.k = u.k returning *", 2 * 5},
        {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b) = (1, 2) WHERE t.a > 0", 2 * 5},
        {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN UPDATE SET (a, b) = ROW(1, 2) "
         "WHEN NOT MATCHED THEN INSERT VALUES (1, 2)", 2 * 6},
        // What the source holds runs on through IS DISTINCT FROM and a CASE's WHENs.
        {"UPDATE t SET (a, b) = x IS NOT DISTINCT FROM y WHERE k = 1", 2 * 6},
        {"UPDATE t SET (a, b) = CASE WHEN x THEN ROW(1, 2) END, c = 1", 2 * 11},
        // A source inside a source is written out for the columns of both.
        {"UPDATE t SET (a, b) = (WITH w AS (UPDATE u SET (c, d, e) = ROW(1) RETURNING 1) SELECT 1, 2)",
         2 * 24 + 2 * 3 * 4},
        // No multi-column assignment: a row comparison, storage parameters, a setting.
        {"SELECT 1 FROM t WHERE (a, b) = (1, 2)", 0},
        {"ALTER TABLE t SET (fillfactor = 70, autovacuum_enabled = false)", 0},
        {"SET search_path = a, b", 0},
        {"UPDATE t SET a = (1, 2)", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(copies_of(c.sql), c.copies) << c.sql;

    // Past the bound, refused before the parser runs; at it, accepted.
    const std::string at_bound = "UPDATE t SET (a" + repeat(", a", 127) + ") = ROW(1" + repeat(", 1", 126) + ")";
    EXPECT_EQ(copies_of(at_bound), guard::kMaxAssignmentCopies);
    EXPECT_EQ(ok(at_bound).kind, StatementKind::Update);
    const std::string past = "UPDATE t SET (a" + repeat(", a", 128) + ") = ROW(1" + repeat(", 1", 126) + ")";
    EXPECT_EQ(error_of(past), "invalid SQL: a multi-column assignment writes its source once per column, and the "
                              "columns times the source's tokens come to more than 32768");
}

TEST(SqlClassifierGuard, DisguisesNeverLowerTheCopiesCount) {
    // Each pair is one statement, plainly and in disguise: a keyword as a label, a comment between two tokens,
    // another spelling of a name. The disguise must count as much.
    struct Case {
        const char* plain;
        const char* disguised;
        std::size_t copies;
    };
    const Case cases[] = {
        {"UPDATE t SET (a, b) = x.\"from\" + f(1, 2)", "UPDATE t SET (a, b) = x.from + f(1, 2)", 2 * 10},
        {"UPDATE t SET (a, b) = x.\"where\" + f(1, 2)", "UPDATE t SET (a, b) = x . /**/ WHERE + f(1, 2)", 2 * 10},
        {"UPDATE t SET (a, b) = x IS DISTINCT FROM f(1)", "UPDATE t SET (a, b) = x IS DISTINCT /**/ FROM f(1)", 2 * 8},
        {"UPDATE t SET (a, b) = x IS DISTINCT FROM f(1)", "UPDATE t SET (a, b) = x IS DISTINCT -- c\n FROM f(1)",
         2 * 8},
        {"UPDATE t SET a.\"from\" = 1, (b, c) = ROW(1)", "UPDATE t SET a.from = 1, (b, c) = ROW(1)", 2 * 4},
        {"MERGE INTO t USING s ON true WHEN MATCHED THEN UPDATE SET (a, b) = x.\"returning\" + 1 WHEN NOT MATCHED "
         "THEN DO NOTHING",
         "MERGE INTO t USING s ON true WHEN MATCHED THEN UPDATE SET (a, b) = x.returning + 1 WHEN NOT MATCHED "
         "THEN DO NOTHING", 2 * 5},
        {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b) = ROW(x.\"when\", 1)",
         "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b) = ROW(x.when, 1)", 2 * 8},
        // An END written as a label inside brackets closes no CASE around them, nor does a CASE there stay open.
        {"UPDATE t SET (a, b) = CASE WHEN (SELECT 1 AS \"end\") THEN 1 WHEN y THEN 2 END",
         "UPDATE t SET (a, b) = CASE WHEN (SELECT 1 AS end) THEN 1 WHEN y THEN 2 END", 2 * 15},
        {"UPDATE t SET (a, b) = CASE WHEN (SELECT 1 \"end\") THEN 1 WHEN y THEN 2 END",
         "UPDATE t SET (a, b) = CASE WHEN (SELECT 1 end) THEN 1 WHEN y THEN 2 END", 2 * 14},
        {"UPDATE t SET (a, b) = ROW((SELECT 1 AS \"case\"), 2) WHERE k = 1",
         "UPDATE t SET (a, b) = ROW((SELECT 1 AS case), 2) WHERE k = 1", 2 * 11},
        {"UPDATE t SET (a, b) = ROW(1, 2)", "UPDATE t SET (U&\"\\0061\", \"b\") = ROW(1, 2)", 2 * 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copies_of(c.plain), c.copies) << c.plain;
        EXPECT_EQ(copies_of(c.disguised), c.copies) << c.disguised;
        // The library reads both as the same statement.
        EXPECT_EQ(library_print(c.plain), library_print(c.disguised)) << c.disguised;
    }
}

TEST(SqlClassifierGuard, SetListsThePrinterGetsWrongAreFoundBeforeItRuns) {
    // Each text is written as the printer writes it, so it prints back unchanged unless the printer gets its
    // columns wrong: the count's answer is held against this library's printer.
    const char* lists[] = {
        "UPDATE t SET (a) = 1, (b) = 2, (c) = 3",
        "UPDATE t SET (a, b) = (1, 2), (c, d) = (3, 4), (e, f) = (5, 6)",
        "UPDATE t SET (a, b) = (1, 2), (c, d) = (3, 4)",
        "UPDATE t SET x = 0, (a, b) = ROW(1, 2)",
        "UPDATE t SET x = 0, y = 1, (a, b) = ROW(1, 2)",
        "UPDATE t SET (a, b) = ROW(1, 2), x = 1",
        "UPDATE t SET (a) = 1, x = 2, (b) = 2",
        "UPDATE t SET x = 0, (a) = 1, y = 2",
        "UPDATE t SET a = set, (b) = 1, (c) = 2",
        "UPDATE t SET (a) = set, (b) = 1, (c) = 2",
        "UPDATE t SET a.\"from\" = 1, (b, c) = ROW(1, 2)",
        "UPDATE t SET (a) = 1, (b) = 2 WHERE c = 3",
        "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a) = 1, (b) = 2, (c) = 3",
        "MERGE INTO t USING s ON true WHEN MATCHED THEN UPDATE SET (a) = 1, (b) = 2, (c) = 3",
        "MERGE INTO t USING s ON true WHEN MATCHED THEN UPDATE SET (a) = 1, (b) = 2 WHEN NOT MATCHED THEN "
        "INSERT VALUES (1)",
        "WITH u AS (UPDATE t SET (a) = 1, (b) = 2 RETURNING 1) UPDATE t SET (c, d) = ROW(3, 4), (e) = 5",
        // SET as a table's, a column's or a function's name.
        "UPDATE set SET (a) = 1, b = 2",
        "INSERT INTO set VALUES (1), (2) ON CONFLICT (a) DO UPDATE SET (a) = 1, b = 2",
        "UPDATE t SET a = set(1), (b) = 1",
        "UPDATE t SET (a) = 1, b = set, (c) = 2",
        "UPDATE t SET (a) = 1, b = CASE WHEN set THEN 1 END, (c) = 2, d = 3",
    };
    for (const char* sql : lists) {
        const std::string printed = library_print(sql);
        ASSERT_EQ(printed.rfind("parse error", 0), std::string::npos) << sql << ": " << printed;
        EXPECT_EQ(count_of(sql).misprinted_list, printed != sql) << sql << " printed as " << printed;
        if (printed != sql) {
            EXPECT_EQ(error_of(sql), "invalid SQL: the statement cannot be printed back: this library's printer gives "
                                     "a multi-column assignment other columns unless it is first in its SET list, or "
                                     "last with as many columns before it as its own");
        } else {
            EXPECT_EQ(ok(sql).sql, sql);
        }
    }
    // The flag is the library's: its printer gets the middle one wrong.
    EXPECT_EQ(library_print("UPDATE t SET (a) = 1, (b) = 2, (c) = 3") != "UPDATE t SET (a) = 1, (b) = 2, (c) = 3",
              guard::kPrinterMisplacesAssignmentColumns);
}

TEST(SqlClassifierGuard, NamesAndLabelsThatAreKeywordsNeverFillTheCount) {
    // SET and CASE as names or select-list labels, as many times as a text may hold them: no frame or CASE is
    // left open for each, so the count stays exact.
    struct Case {
        std::string sql;
        std::size_t copies;
        bool printed;  // the other guards let it through too (a CASE label counts as a CASE for the tree's depth)
    };
    const Case cases[] = {
        {"SELECT " + repeat("set, ", 2000) + "set FROM set", 0, true},
        {"UPDATE t SET a = ROW(" + repeat("set, ", 2000) + "set), (b) = 1", 1, true},
        {"SELECT " + repeat("1 case, ", 2000) + "1 end", 0, false},
        {"UPDATE t SET (a, b) = ROW(" + repeat("(SELECT 1 case), ", 400) + "1)", 2 * (4 + 400 * 6), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copies_of(c.sql), c.copies) << c.sql.substr(0, 60);
        EXPECT_FALSE(count_of(c.sql).misprinted_list) << c.sql.substr(0, 60);
        if (c.printed) {
            EXPECT_TRUE(static_cast<bool>(classify_statement(c.sql))) << error_of(c.sql);
        }
    }
}

TEST(SqlClassifierGuard, DisguisesNeverLowerTheDepthEstimate) {
    // A keyword after `.` is a label: it ends no chain and closes no CASE, for the scanner's reading and the
    // quick one alike, and a comment changes nothing.
    const std::string chain = std::string("1").append(repeat(" + 1", 300));
    const std::pair<std::string, std::string> pairs[] = {
        {"SELECT " + chain + " + x.\"and\" + " + chain, "SELECT " + chain + " + x.and + " + chain},
        {"SELECT " + chain + " + x.\"or\" + " + chain, "SELECT " + chain + " + x . /* c */ OR + " + chain},
        {"SELECT " + chain + " + x.\"when\" + " + chain, "SELECT " + chain + " + x.when + " + chain},
        {"SELECT CASE WHEN x.\"end\" THEN " + chain + " END", "SELECT CASE WHEN x.end THEN " + chain + " END"},
        {"SELECT " + chain + " + x.\"else\"", "SELECT " + chain + " -- c\n + x.else"},
    };
    for (const auto& [plain, disguised] : pairs) {
        PgQueryScanResult a = pg_query_scan(plain.c_str());
        PgQueryScanResult b = pg_query_scan(disguised.c_str());
        ASSERT_EQ(a.error, nullptr);
        ASSERT_EQ(b.error, nullptr);
        const int by_scanner = guard::token_shape(std::string_view(a.pbuf.data, a.pbuf.len)).estimated_depth;
        EXPECT_EQ(guard::token_shape(std::string_view(b.pbuf.data, b.pbuf.len)).estimated_depth, by_scanner)
            << disguised.substr(0, 80);
        pg_query_free_scan_result(a);
        pg_query_free_scan_result(b);
        EXPECT_GE(by_scanner, 300);
        ASSERT_TRUE(guard::quick_shape(disguised).has_value());
        EXPECT_GE(guard::quick_shape(disguised)->estimated_depth, by_scanner) << disguised.substr(0, 80);
    }
}

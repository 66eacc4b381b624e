// The multi-column assignment count and the SET lists the printer gets wrong: the count against the scanner's
// tokens and the library's own printing, and against statements in disguise (keywords as labels, comments
// between tokens, names spelled otherwise), which must never count less.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <cctype>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/multi_assign.hpp"
#include "sql_classifier/scan_model.hpp"
#include "sql_classifier/shape.hpp"
#include "scan_model_testing.hpp"
#include "sql_classifier_support.hpp"

using namespace velmora::sql;
using velmora::sql::test::error_of;
using velmora::sql::test::ok;
using velmora::sql::test::repeat;

namespace {

// The count over the scan model's tokens, and over the scanner's: the same reading, but each of the scanner's
// tokens runs on over the white space after it (the scanner reports no end for some).
struct Count {
    std::size_t bytes;
    bool misprinted_list;
};
Count count_of(const std::string& sql) {
    guard::AssignmentCopies model;
    for (const guard::Lexeme& lexeme : guard::scan_model_tokens(sql).tokens)
        model.feed(guard::AssignmentCopies::of_lexeme(lexeme, sql), lexeme.end - lexeme.begin);
    PgQueryScanResult scanned = pg_query_scan(sql.c_str());
    EXPECT_EQ(scanned.error, nullptr) << sql;
    auto by_scanner = std::make_unique<guard::AssignmentCopies>();
    guard::feed_scanner_tokens(*by_scanner, std::string_view(scanned.pbuf.data, scanned.pbuf.len), sql.size());
    pg_query_free_scan_result(scanned);
    EXPECT_LE(model.bytes(), by_scanner->bytes()) << sql;
    EXPECT_EQ(model.bytes() == 0, by_scanner->bytes() == 0) << sql;
    EXPECT_EQ(model.misprinted_list(), by_scanner->misprinted_list()) << sql;
    return {model.bytes(), model.misprinted_list()};
}

std::size_t bytes_of(const std::string& sql) { return count_of(sql).bytes; }

// What one copy of a source written as `source` counts: each token its node's bytes and its text (comments left
// out).
std::size_t copy_of(const std::string& source) {
    std::size_t bytes = 0;
    for (const guard::Lexeme& token : guard::scan_model_tokens(source).tokens) {
        if (guard::AssignmentCopies::of_lexeme(token, source) == guard::AssignmentCopies::Token::Comment) continue;
        bytes += guard::kTreeBytesPerToken + (token.end - token.begin);
    }
    return bytes;
}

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
        std::size_t bytes;
    };
    const std::string inner = "ROW(1) ";  // a source within the source below
    const Case cases[] = {
        {"UPDATE t SET (a, b) = (1, 2)", 2 * copy_of("(1, 2)")},
        {"UPDATE t SET a = 1, (b, c) = ROW(1), d = (SELECT 1)", 2 * copy_of("ROW(1)")},
        {"UPDATE t SET (a[1], b.c) = (SELECT x, y FROM u WHERE u.k = t.k) WHERE k > 1",
         2 * copy_of("(SELECT x, y FROM u WHERE u.k = t.k) ")},
        {"update t set (a, b) = (1, 2) from u where t.k = u.k returning *", 2 * copy_of("(1, 2) ")},
        {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b) = (1, 2) WHERE t.a > 0",
         2 * copy_of("(1, 2) ")},
        {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN UPDATE SET (a, b) = ROW(1, 2) "
         "WHEN NOT MATCHED THEN INSERT VALUES (1, 2)", 2 * copy_of("ROW(1, 2) ")},
        // What the source holds runs on through IS DISTINCT FROM and a CASE's WHENs.
        {"UPDATE t SET (a, b) = x IS NOT DISTINCT FROM y WHERE k = 1", 2 * copy_of("x IS NOT DISTINCT FROM y ")},
        {"UPDATE t SET (a, b) = CASE WHEN x THEN ROW(1, 2) END, c = 1", 2 * copy_of("CASE WHEN x THEN ROW(1, 2) END")},
        // A source inside a source is written out for the columns of both.
        {"UPDATE t SET (a, b) = (WITH w AS (UPDATE u SET (c, d, e) = " + inner + "RETURNING 1) SELECT 1, 2)",
         2 * copy_of("(WITH w AS (UPDATE u SET (c, d, e) = " + inner + "RETURNING 1) SELECT 1, 2)") +
             (2 * 3 - 2) * copy_of(inner)},
        // A long token counts its bytes: a literal of any kind, a continued string with the white space between
        // its parts, a long number.
        {"UPDATE t SET (a, b) = '" + std::string(1000, 'x') + "'", 2 * (guard::kTreeBytesPerToken + 1002)},
        {"UPDATE t SET (a, b) = E'\\x41" + std::string(1000, 'x') + "' WHERE k = 1",
         2 * (guard::kTreeBytesPerToken + 1007)},
        {"UPDATE t SET (a, b) = 'x'\n   'y', c = 1", 2 * (guard::kTreeBytesPerToken + 10)},
        {"UPDATE t SET (a, b) = U&'\\0041', c = 1", 2 * (guard::kTreeBytesPerToken + 9)},
        {"UPDATE t SET (a, b) = $x$" + std::string(500, 'y') + "$x$", 2 * (guard::kTreeBytesPerToken + 506)},
        {"UPDATE t SET (a, b) = " + std::string(300, '9'), 2 * (guard::kTreeBytesPerToken + 300)},
        // No multi-column assignment: a row comparison, storage parameters, a setting.
        {"SELECT 1 FROM t WHERE (a, b) = (1, 2)", 0},
        {"ALTER TABLE t SET (fillfactor = 70, autovacuum_enabled = false)", 0},
        {"SET search_path = a, b", 0},
        {"UPDATE t SET a = (1, 2)", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(bytes_of(c.sql), c.bytes) << c.sql.substr(0, 120);

    // Past the bound, refused before the parser runs; at it, accepted: 128 copies of a source of 256 one-byte
    // tokens written without spaces is the bound.
    static_assert(guard::kMaxAssignmentBytes == 128 * 256 * (guard::kTreeBytesPerToken + 1));
    const std::string at_bound = "UPDATE t SET (a" + repeat(",a", 127) + ") = (-1" + repeat(",1", 126) + ")";
    EXPECT_EQ(bytes_of(at_bound), guard::kMaxAssignmentBytes);
    EXPECT_EQ(ok(at_bound).kind, StatementKind::Update);
    // A byte more, and the copies take 128 more.
    const std::string past = "UPDATE t SET (a" + repeat(",a", 127) + ") = (-12" + repeat(",1", 126) + ")";
    EXPECT_EQ(error_of(past), "invalid SQL: a multi-column assignment writes its source once per column, and the "
                                  "columns times the source's size in the tree come to more than 2097152 bytes");
}

TEST(SqlClassifierGuard, LongerTokensNeverLowerTheCount) {
    // Each token of a source lengthened in turn: a name, a literal of each kind, a number.
    // The count never falls, and a byte more in a source of c columns counts c more.
    const std::string sources[] = {
        "ROW('x', E'y', U&'z', $$w$$, $q$v$q$, B'1', X'f', 12, 1.5, int4 '3', '4'::text, n.m, 'p'\n 'q')",
        "(SELECT x FROM u WHERE u.k = 'k')",
        "CASE WHEN x IS DISTINCT FROM 'a' THEN 'b' END",
    };
    const std::string heads[] = {
        "UPDATE t SET (a, b, c) = ",
        "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b, c) = ",
        "MERGE INTO t USING s ON true WHEN MATCHED THEN UPDATE SET (a, b, c) = ",
        "WITH w AS (UPDATE t SET d = 1, (a, b, c) = ",
    };
    for (const std::string& head : heads) {
        for (const std::string& source : sources) {
            const std::string tail = head[0] == 'W' ? " RETURNING 1) SELECT 1" : " WHERE k = 1";
            const std::string sql = head + source + tail;
            const std::size_t base = bytes_of(sql);
            EXPECT_EQ(base, 3 * copy_of(source)) << sql;
            const auto tokens = guard::scan_model_tokens(source).tokens;
            for (const guard::Lexeme& token : tokens) {
                // One byte more in the token, which stays a token of the same kind: a quoted or dollar-quoted
                // body, a one-letter name, a number. (Keywords are left as they are: a longer one is another
                // word; brackets and operators have one length.)
                const std::string_view text = std::string_view(source).substr(token.begin, token.end - token.begin);
                std::size_t at = token.end;
                char extra = 0;
                if (text.back() == '\'') {
                    at = token.end - 1;
                    extra = 'x';
                } else if (text.front() == '$') {
                    at = token.begin + text.find('$', 1) + 1;
                    extra = 'x';
                } else if (std::isdigit(static_cast<unsigned char>(text.back()))) {
                    extra = '7';
                } else if (token.token == guard::detail::kWord && text.size() == 1) {
                    extra = 'z';
                } else {
                    continue;
                }
                std::string longer = source;
                longer.insert(at, 1, extra);
                EXPECT_EQ(bytes_of(head + longer + tail), base + 3) << head + longer + tail;
            }
        }
    }
}

TEST(SqlClassifierGuard, DisguisesNeverLowerTheCopiesCount) {
    // Each pair is one statement, plainly and in disguise: a keyword as a label, a comment between two tokens,
    // another spelling of a name. The disguise must count as much.
    struct Case {
        const char* plain;
        const char* disguised;
        std::size_t tokens;  // the source's tokens, without comments, times its columns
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
        // Each token counts its node's bytes, so the disguise counts at least as many nodes; the plain form is
        // at least as long where the disguise drops quotes, but a comment's white space counts.
        EXPECT_GE(bytes_of(c.plain), c.tokens * guard::kTreeBytesPerToken) << c.plain;
        EXPECT_LT(bytes_of(c.plain), c.tokens * (guard::kTreeBytesPerToken + 8)) << c.plain;
        EXPECT_GE(bytes_of(c.disguised), c.tokens * guard::kTreeBytesPerToken) << c.disguised;
        EXPECT_LT(bytes_of(c.disguised), c.tokens * (guard::kTreeBytesPerToken + 8)) << c.disguised;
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
        std::size_t bytes;
        bool printed;  // the other guards let it through too (a CASE label counts as a CASE for the tree's depth)
    };
    const Case cases[] = {
        {"SELECT " + repeat("set, ", 2000) + "set FROM set", 0, true},
        {"UPDATE t SET a = ROW(" + repeat("set, ", 2000) + "set), (b) = 1", guard::kTreeBytesPerToken + 1, true},
        {"SELECT " + repeat("1 case, ", 2000) + "1 end", 0, false},
        {"UPDATE t SET (a, b) = ROW(" + repeat("(SELECT 1 case), ", 400) + "1)",
         2 * copy_of("ROW(" + repeat("(SELECT 1 case), ", 400) + "1)"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_of(c.sql), c.bytes) << c.sql.substr(0, 60);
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

// The repairs of the library printer's faults (repair.hpp): the fault each one is for, the tree the library
// prints without the repaired clause, and our printing held against the library's where the library prints
// right.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <optional>
#include <string>
#include <string_view>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/repair.hpp"

using namespace velmora::sql;

namespace {

// The library's protobuf parse result of a text that parses.
std::string parse(const std::string& sql) {
    PgQueryProtobufParseResult r = pg_query_parse_protobuf(sql.c_str());
    EXPECT_EQ(r.error, nullptr) << sql;
    std::string out = r.error ? std::string() : std::string(r.parse_tree.data, r.parse_tree.len);
    pg_query_free_protobuf_parse_result(r);
    return out;
}

// What the library's printer makes of a protobuf parse result.
std::string deparse(std::string tree) {
    PgQueryDeparseResult r = pg_query_deparse_protobuf(PgQueryProtobuf{tree.size(), tree.data()});
    EXPECT_EQ(r.error, nullptr);
    std::string out = r.error ? std::string() : std::string(r.query);
    pg_query_free_deparse_result(r);
    return out;
}

std::string classified(std::string_view sql) {
    auto r = classify_statement(sql);
    if (!r) return "<refused: " + r.error().message + ">";
    return r.value().sql;
}

constexpr std::string_view kQueueWorker =
    "SELECT * FROM jobs WHERE state = 'ready' ORDER BY id LIMIT 10 FOR UPDATE OF jobs SKIP LOCKED";

// The faults the locking clauses' repair is for: the library glues an OF list to the wait policy after it.
// Should a version of the library print these right, the repair is no longer needed.
TEST(SqlRepair, TheLibraryGluesAnOfListToItsWaitPolicy) {
    EXPECT_EQ(deparse(parse(std::string(kQueueWorker))),
              "SELECT * FROM jobs WHERE state = 'ready' ORDER BY id LIMIT 10 FOR UPDATE OF jobsSKIP LOCKED");
    EXPECT_EQ(deparse(parse("SELECT * FROM t FOR UPDATE OF t NOWAIT")), "SELECT * FROM t FOR UPDATE OF tNOWAIT");
    EXPECT_EQ(classified(kQueueWorker), kQueueWorker);
    EXPECT_EQ(classified("SELECT * FROM t FOR UPDATE OF t NOWAIT"), "SELECT * FROM t FOR UPDATE OF t NOWAIT");
}

TEST(SqlRepair, TheLibraryPrintsTheSelectWithoutItsLockingClauses) {
    const std::optional<repair::Printing> p = repair::plan(parse(
        "WITH w AS (SELECT 1) SELECT * FROM jobs ORDER BY id FOR KEY SHARE OF a.b NOWAIT FOR UPDATE LIMIT 2"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->clause, " FOR KEY SHARE OF a.b NOWAIT FOR UPDATE");
    EXPECT_EQ(deparse(p->tree), "WITH w AS (SELECT 1) SELECT * FROM jobs ORDER BY id LIMIT 2");
}

// Only a statement that is a SELECT, with locking clauses of its own, is repaired; the library prints the rest.
TEST(SqlRepair, NothingElseIsRepaired) {
    for (const char* sql : {
             "SELECT * FROM jobs",
             "SELECT * FROM jobs FOR READ ONLY",
             "SELECT * FROM (SELECT * FROM t FOR UPDATE OF t NOWAIT) s",
             "SELECT 1 UNION (SELECT 2 FOR UPDATE OF t NOWAIT)",
             "DECLARE c CURSOR FOR SELECT * FROM t FOR UPDATE OF t NOWAIT",
             "CREATE TABLE x AS SELECT * FROM t FOR UPDATE OF t NOWAIT",
             "INSERT INTO x SELECT * FROM t FOR UPDATE OF t NOWAIT",
             "LOCK TABLE t IN SHARE MODE NOWAIT",
         }) {
        EXPECT_FALSE(repair::plan(parse(sql)).has_value()) << sql;
    }
    EXPECT_FALSE(repair::plan(parse("SELECT 1 FOR UPDATE; SELECT 2 FOR UPDATE")).has_value());
    // A tree that is not the library's well-formed output is not rewritten.
    std::string tree = parse(std::string(kQueueWorker));
    ASSERT_TRUE(repair::plan(tree).has_value());
    for (std::size_t cut = 0; cut < tree.size(); ++cut) {
        const std::optional<repair::Printing> p = repair::plan(std::string_view(tree).substr(0, cut));
        if (p) {
            EXPECT_FALSE(p->clause.empty());
        }
    }
}

// A nested locking clause stays the library's, and its wrong printing is refused, never handed back.
TEST(SqlRepair, ANestedClauseTheLibraryPrintsWrongIsRefused) {
    for (const char* sql : {
             "SELECT * FROM (SELECT * FROM t FOR UPDATE OF t NOWAIT) s",
             "SELECT * FROM (SELECT * FROM t FOR UPDATE OF t SKIP LOCKED) s",
             "DECLARE c CURSOR FOR SELECT * FROM t FOR UPDATE OF t NOWAIT",
             "CREATE TABLE x AS SELECT * FROM t FOR UPDATE OF t SKIP LOCKED",
         }) {
        EXPECT_EQ(classified(sql).rfind("<refused: invalid SQL: the statement cannot be printed back: ", 0), 0u)
            << sql;
    }
}

// Where the library prints locking clauses right (no wait policy after an OF list), our printing is its own,
// to the letter: the clause words, the order of the clauses and the quoting of each kind of name.
TEST(SqlRepair, WhereTheLibraryPrintsRightOurPrintingIsItsOwn) {
    for (const char* sql : {
             "SELECT * FROM t FOR UPDATE",
             "SELECT * FROM t FOR NO KEY UPDATE NOWAIT",
             "SELECT * FROM t FOR SHARE SKIP LOCKED",
             "SELECT * FROM t FOR KEY SHARE OF a FOR UPDATE NOWAIT FOR SHARE OF b, c",
             "SELECT * FROM t FOR UPDATE LIMIT 1 OFFSET 2",
             "SELECT * FROM t FOR UPDATE OF c.s.t, s.u",
             "SELECT * FROM t FOR UPDATE OF \"select\", \"Jobs\", \"a b\", \"a\"\"b\", \"x$\", \"1a\", "
             "\"\xc3\xa9\", _x9",
             "SELECT * FROM t FOR UPDATE OF \"from\".\"where\".\"user\"",
             // Keywords of each kind: unreserved ones print as they are, every other kind in quotes.
             "SELECT * FROM t FOR UPDATE OF action, nulls, first, filter, locked, nowait, skip, share, key, over",
             "SELECT * FROM t FOR UPDATE OF \"int\", \"bigint\", \"between\", \"values\", \"coalesce\", \"row\"",
             "SELECT * FROM t FOR UPDATE OF \"left\", \"join\", \"authorization\", \"collation\", \"verbose\"",
             "SELECT * FROM t FOR UPDATE OF \"all\", \"order\", \"for\", \"of\", \"limit\", \"true\", \"user\"",
             "SELECT 1 UNION SELECT 2 FOR UPDATE OF t",
             "VALUES (1) FOR SHARE",
         }) {
        const std::string library = deparse(parse(sql));
        EXPECT_EQ(classified(sql), library) << sql;
        ASSERT_TRUE(repair::plan(parse(sql)).has_value()) << sql;
    }
}

TEST(SqlRepair, NamesAreQuotedWhereTheyWouldNotReadBackAsThemselves) {
    EXPECT_EQ(repair::quote_name("jobs"), "jobs");
    EXPECT_EQ(repair::quote_name("_a1"), "_a1");
    EXPECT_EQ(repair::quote_name("nowait"), "nowait");  // an unreserved keyword
    EXPECT_EQ(repair::quote_name("select"), "\"select\"");
    EXPECT_EQ(repair::quote_name("int"), "\"int\"");
    EXPECT_EQ(repair::quote_name("left"), "\"left\"");
    EXPECT_EQ(repair::quote_name("Jobs"), "\"Jobs\"");
    EXPECT_EQ(repair::quote_name("1a"), "\"1a\"");
    EXPECT_EQ(repair::quote_name("a$"), "\"a$\"");
    EXPECT_EQ(repair::quote_name("a b"), "\"a b\"");
    EXPECT_EQ(repair::quote_name("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(repair::quote_name("a--b"), "\"a--b\"");
    EXPECT_EQ(repair::quote_name("\xc3\xa9"), "\"\xc3\xa9\"");
}

}  // namespace

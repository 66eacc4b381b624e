// The repairs of the library printer's faults (repair.hpp): the fault each one is for, the tree the library
// prints with marks, and our printing held against the library's where the library prints right.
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

// The faults the repair is for: the library glues an OF list to the wait policy after it, and a COPY's column
// list to the option after it.
// Should a version of the library print these right, the repair is no longer needed.
TEST(SqlRepair, TheLibraryGluesAnOfListToItsWaitPolicy) {
    EXPECT_EQ(deparse(parse(std::string(kQueueWorker))),
              "SELECT * FROM jobs WHERE state = 'ready' ORDER BY id LIMIT 10 FOR UPDATE OF jobsSKIP LOCKED");
    EXPECT_EQ(deparse(parse("SELECT * FROM t FOR UPDATE OF t NOWAIT")), "SELECT * FROM t FOR UPDATE OF tNOWAIT");
    EXPECT_EQ(deparse(parse("SELECT * FROM (SELECT * FROM t FOR UPDATE OF t NOWAIT) s")),
              "SELECT * FROM (SELECT * FROM t FOR UPDATE OF tNOWAIT) s");
    EXPECT_EQ(deparse(parse("COPY t TO STDOUT CSV HEADER FORCE QUOTE a, b FREEZE")),
              "COPY t TO STDOUT CSV HEADER FORCE QUOTE a, bFREEZE");
    EXPECT_EQ(classified(kQueueWorker), kQueueWorker);
    EXPECT_EQ(classified("SELECT * FROM t FOR UPDATE OF t NOWAIT"), "SELECT * FROM t FOR UPDATE OF t NOWAIT");
}

// Wherever the clause stands, the library prints it with a mark in place of the glued name, and the text is
// mended to the statement read.
TEST(SqlRepair, TheGluedNameIsMendedWhereverItStands) {
    for (const char* sql : {
             "WITH n AS (SELECT id FROM jobs j LIMIT 1 FOR UPDATE OF j SKIP LOCKED) UPDATE jobs SET s = 1 FROM n "
             "WHERE jobs.id = n.id",
             "INSERT INTO log SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT",
             "EXPLAIN SELECT * FROM jobs FOR UPDATE OF jobs SKIP LOCKED",
             "DECLARE c CURSOR FOR SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT",
             "SELECT * FROM jobs WHERE id IN (SELECT id FROM jobs FOR UPDATE OF jobs SKIP LOCKED)",
             "SELECT 1 FROM jobs UNION (SELECT 2 FROM jobs FOR UPDATE OF jobs NOWAIT)",
             "CREATE TABLE x AS SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT",
             "COPY (SELECT * FROM jobs FOR UPDATE OF s.jobs NOWAIT) TO STDOUT",
             "PREPARE p AS SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT FOR SHARE OF a, \"B\" SKIP LOCKED",
             "SELECT * FROM jobs FOR UPDATE OF jobs, \"select\" NOWAIT",
             "select * from jobs for update of jobs nowait",  // the words in any case
             "SELECT * FROM jobs FOR UPDATE OF jobs NoWaIt",
             "SELECT * FROM jobs FOR UPDATE OF jobs sKiP LOCKED",
             "COPY t TO STDOUT CSV HEADER FORCE QUOTE a, b FREEZE",
             "COPY (SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT) TO STDOUT CSV FORCE QUOTE a, \"Order\" HEADER",
         }) {
        const std::string tree = parse(sql);
        const std::optional<repair::Printing> p = repair::plan(tree, sql);
        ASSERT_TRUE(p.has_value()) << sql;
        const std::string marked = deparse(p->tree);
        EXPECT_NE(marked.find(p->mark), std::string::npos) << marked;
        EXPECT_EQ(repair::mend(*p, marked), classified(sql)) << sql;
        EXPECT_EQ(classified(classified(sql)), classified(sql)) << sql;
        EXPECT_EQ(classified(sql).find("<refused"), std::string::npos) << classified(sql);
    }
    EXPECT_EQ(classified("COPY t TO STDOUT CSV HEADER FORCE QUOTE a, b FREEZE"),
              "COPY t TO STDOUT CSV HEADER FORCE QUOTE a, b FREEZE");
    EXPECT_EQ(classified("EXPLAIN SELECT * FROM jobs FOR UPDATE OF jobs SKIP LOCKED"),
              "EXPLAIN SELECT * FROM jobs FOR UPDATE OF jobs SKIP LOCKED");
}

// A mark is a name no text of the tree holds, and one the printed text does not hold once, where it was put,
// leaves the text as it is (a tree that is not the input's, refused by the comparison).
TEST(SqlRepair, AMarkIsNoTextOfTheStatement) {
    const std::string sql = "SELECT 'velmoramark', velmoramarkq FROM jobs FOR UPDATE OF jobs NOWAIT";
    const std::optional<repair::Printing> p = repair::plan(parse(sql), sql);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->mark, "velmoramarkqq");
    EXPECT_EQ(classified(sql), "SELECT 'velmoramark', velmoramarkq FROM jobs FOR UPDATE OF jobs NOWAIT");
    const std::string marked = deparse(p->tree);
    EXPECT_EQ(repair::mend(*p, marked + " " + p->mark + "0z"), marked + " " + p->mark + "0z");
    EXPECT_EQ(repair::mend(*p, "SELECT 1"), "SELECT 1");
    EXPECT_EQ(repair::mend(*p, p->mark + "1z"), p->mark + "1z");
    EXPECT_EQ(repair::mend(*p, p->mark + "0"), p->mark + "0");
}

// Only what the library glues is marked; the library prints the rest.
TEST(SqlRepair, NothingElseIsRepaired) {
    for (const char* sql : {
             "SELECT * FROM jobs",
             "SELECT * FROM jobs FOR READ ONLY",
             "SELECT * FROM t FOR UPDATE OF t",
             "SELECT * FROM t FOR UPDATE NOWAIT",
             "SELECT * FROM t FOR UPDATE OF t FOR SHARE OF u",
             "SELECT 'nowait skip'",
             "COPY t TO STDOUT (FREEZE)",
             "COPY t TO STDOUT CSV FORCE QUOTE *",
             "LOCK TABLE t IN SHARE MODE NOWAIT",
         }) {
        EXPECT_FALSE(repair::plan(parse(sql), sql).has_value()) << sql;
    }
    // A tree that is not the library's well-formed output is not rewritten, or rewritten within its bytes.
    const std::string tree = parse(std::string(kQueueWorker));
    ASSERT_TRUE(repair::plan(tree, kQueueWorker).has_value());
    for (std::size_t cut = 0; cut < tree.size(); ++cut) {
        const std::optional<repair::Printing> p = repair::plan(std::string_view(tree).substr(0, cut), kQueueWorker);
        if (p) {
            EXPECT_EQ(p->names.size(), 1u);
        }
    }
}

// Where the library prints locking clauses right, our printing is its own, to the letter; a mended name is
// quoted as the library quotes it.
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
             "SELECT 1 UNION SELECT 2 FOR UPDATE OF t",
             "VALUES (1) FOR SHARE",
         }) {
        EXPECT_EQ(classified(sql), deparse(parse(sql))) << sql;
    }
    for (const char* name : {"jobs", "\"select\"", "\"Jobs\"", "\"a b\"", "\"a\"\"b\"", "\"x$\"", "\"1a\"",
                             "nulls", "\"int\"", "\"left\"", "\"from\".\"where\"", "c.s.t"}) {
        const std::string sql = std::string("SELECT * FROM t FOR UPDATE OF ") + name + " SKIP LOCKED";
        EXPECT_EQ(classified(sql), sql);
        EXPECT_EQ(classified(sql), deparse(parse(std::string("SELECT * FROM t FOR UPDATE OF ") + name)) +
                                       " SKIP LOCKED");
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

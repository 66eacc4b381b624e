// The trees of one call (raw parses in the library's memory, compared by node equality) and the table of printed
// forms that keep the statement.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/pg_nodes.hpp"
#include "sql_classifier/printed_form.hpp"
#include "sql_classifier/same_forms.hpp"

using namespace velmora::sql;

extern "C" {
struct TestRawParse {
    void* tree;
    char* stderr_buffer;
    PgQueryError* error;
};
#if PG_VERSION_NUM >= 170000
TestRawParse pg_query_raw_parse(const char* input, int parser_options);
#else
TestRawParse pg_query_raw_parse(const char* input);
#endif
void* pg_query_enter_memory_context();
void pg_query_exit_memory_context(void* context);
}

namespace {

// Whether the text `b`, read as the printed form of `a`, is the statement `a`, by the comparison the classifier
// makes.
bool same(const char* a, const char* b) {
    printed::Trees trees;
    EXPECT_EQ(trees.parse_input(a), nullptr) << a;
    EXPECT_NE(trees.protobuf().len, 0u) << a;
    trees.release_protobuf();
    EXPECT_EQ(trees.parse_printed(b), nullptr) << b;
    return trees.same();
}

struct Pair {
    const char* a;
    const char* b;
    bool same;
};

// Pairs that differ in layout only, or in what the statement says; the table applies to none of them.
const Pair kTrees[] = {
    {"SELECT 1", "  select   1 ;", true},
    {"SELECT a FROM t", "/* c */ SELECT a\nFROM t -- d", true},
    {"SELECT NULL", "select null", true},
    {"SELECT $1", "SELECT\t$1", true},
    {"CREATE TABLESPACE s LOCATION '1'", "CREATE  TABLESPACE s LOCATION '1'", true},
    {"SELECT a", "SELECT b", false},
    {"SELECT 1", "SELECT 12", false},
    {"SELECT 1", "SELECT 1; SELECT 1", false},
    {"SELECT NULL", "SELECT ''", false},
    {"SECURITY LABEL FOR p ON TABLE t IS ''", "SECURITY LABEL FOR p ON TABLE t IS NULL", false},
    {"CREATE TABLESPACE s LOCATION '1'", "CREATE TABLESPACE s LOCATION '2'", false},
    {"SELECT 1 AS location", "SELECT 1 AS stmt_len", false},
    {"SELECT 'x\",\"location\":1'", "SELECT 'x\",\"location\":2'", false},
    {"SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT", "SELECT * FROM jobs FOR UPDATE OF jobsnowait", false},
    // How a call or a row was written is left out: both name the same function, or build the same row.
    {"SELECT pg_catalog.overlay(a, b, 1, 2)", "SELECT OVERLAY(a PLACING b FROM 1 FOR 2)", true},
    {"SELECT ROW(1, 2)", "SELECT (1, 2)", true},
    {"SELECT pg_catalog.overlay(a, b, 1, 2)", "SELECT overlay(a, b, 1, 2)", false},
};

// Pairs the table decides: each of its rows forgives its one difference, in either direction, and nothing
// next to it.
const Pair kForms[] = {
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN FREEZE", true},
    {"COPY t FROM STDIN FREEZE", "COPY t FROM STDIN (FREEZE)", true},
    {"COPY t TO STDOUT (HEADER)", "COPY t TO STDOUT HEADER", true},
    {"COPY t FROM STDIN (FORMAT csv, HEADER, FREEZE)", "COPY t FROM STDIN CSV HEADER FREEZE", true},
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN (FREEZE false)", false},
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN (FREEZE 'true')", true},
    {"COPY t FROM STDIN CSV HEADER", "COPY t FROM STDIN WITH (FORMAT csv, HEADER TRUE)", true},
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN (FREEZE 1)", false},
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN (FREEZE on)", false},
    {"COPY t FROM STDIN (HEADER)", "COPY t FROM STDIN (HEADER match)", false},
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN HEADER", false},
    {"COPY t FROM STDIN (FREEZE)", "COPY t FROM STDIN", false},
    {"CREATE SEQUENCE s CYCLE", "CREATE SEQUENCE s NO CYCLE", false},
    {"COMMENT ON TABLE t IS ''", "COMMENT ON TABLE t IS NULL", true},
    {"COMMENT ON COLUMN t.a IS NULL", "COMMENT ON COLUMN t.a IS ''", true},
    {"COMMENT ON TABLE t IS ''", "COMMENT ON TABLE t IS ' '", false},
    {"COMMENT ON TABLE t IS ''", "COMMENT ON TABLE u IS NULL", false},
    {"COMMENT ON TABLE \"comment\" IS ''", "COMMENT ON TABLE \"comment\" IS NULL", true},
    // The table's rows and the written form of a call, in one comparison.
    {"COPY (SELECT pg_catalog.overlay(a, b, 1, 2)) TO STDOUT (FREEZE)",
     "COPY (SELECT OVERLAY(a PLACING b FROM 1 FOR 2)) TO STDOUT FREEZE", true},
    {"COPY (SELECT pg_catalog.overlay(a, b, 1, 2)) TO STDOUT (FREEZE)",
     "COPY (SELECT overlay(a, b, 1, 2)) TO STDOUT FREEZE", false},
    // Only a COPY's options and a COMMENT's text: the same values elsewhere are compared as they are.
    {"EXPLAIN (ANALYZE) SELECT 1", "EXPLAIN (ANALYZE TRUE) SELECT 1", false},
    {"SECURITY LABEL FOR p ON TABLE t IS ''", "SECURITY LABEL FOR p ON TABLE t IS NULL", false},
};

TEST(SqlPrintedForm, RawTreesAreComparedWithoutTheirLocations) {
    for (const Pair& p : kTrees) EXPECT_EQ(same(p.a, p.b), p.same) << p.a << " | " << p.b;
}

TEST(SqlPrintedForm, TheTableForgivesItsDifferencesAndNothingElse) {
    for (const Pair& p : kForms) EXPECT_EQ(same(p.a, p.b), p.same) << p.a << " | " << p.b;
}

// The node layouts the table's rows read, each read back from a parse of the library the build links, and the
// node kinds they compare, learned from nodes the library makes.
TEST(SqlPrintedForm, TheNodeLayoutsReadAreTheLibrarys) {
    void* context = pg_query_enter_memory_context();
    const auto statement = [](const char* sql) {
#if PG_VERSION_NUM >= 170000
        const TestRawParse parsed = pg_query_raw_parse(sql, PG_QUERY_PARSE_DEFAULT);
#else
        const TestRawParse parsed = pg_query_raw_parse(sql);
#endif
        EXPECT_EQ(parsed.error, nullptr) << sql;
        std::free(parsed.stderr_buffer);
        const auto* list = static_cast<const VelmoraList*>(parsed.tree);
        EXPECT_EQ(list->length, 1);
        return static_cast<const VelmoraRawStmt*>(list->elements[0])->stmt;
    };
    char name[] = "x";
    const int def_elem = static_cast<VelmoraDefElem*>(makeDefElem(name, nullptr, -1))->type;
    const int string = static_cast<VelmoraString*>(makeString(name))->type;
    const int boolean = static_cast<VelmoraBoolean*>(makeBoolean(true))->type;
    EXPECT_NE(def_elem, string);

    const auto* copy = static_cast<const VelmoraCopyStmt*>(statement("COPY t FROM 'f' (freeze, header 'true') WHERE a"));
    EXPECT_TRUE(copy->is_from);
    EXPECT_FALSE(copy->is_program);
    EXPECT_STREQ(copy->filename, "f");
    EXPECT_NE(copy->where_clause, nullptr);
    ASSERT_EQ(copy->options->length, 2);
    const auto* freeze = static_cast<const VelmoraDefElem*>(copy->options->elements[0]);
    const auto* header = static_cast<const VelmoraDefElem*>(copy->options->elements[1]);
    EXPECT_EQ(freeze->type, def_elem);
    EXPECT_STREQ(freeze->defname, "freeze");
    EXPECT_EQ(freeze->defnamespace, nullptr);
    EXPECT_EQ(freeze->arg, nullptr);
    EXPECT_STREQ(header->defname, "header");
    ASSERT_NE(header->arg, nullptr);
    EXPECT_EQ(static_cast<const VelmoraString*>(header->arg)->type, string);
    EXPECT_STREQ(static_cast<const VelmoraString*>(header->arg)->sval, "true");

    const auto* old = static_cast<const VelmoraCopyStmt*>(statement("COPY t TO STDOUT FREEZE"));
    EXPECT_FALSE(old->is_from);
    ASSERT_EQ(old->options->length, 1);
    const auto* value = static_cast<const VelmoraBoolean*>(static_cast<const VelmoraDefElem*>(old->options->elements[0])->arg);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, boolean);
    EXPECT_TRUE(value->boolval);

    EXPECT_STREQ(static_cast<const VelmoraCommentStmt*>(statement("COMMENT ON TABLE t IS 'c'"))->comment, "c");
    EXPECT_EQ(static_cast<const VelmoraCommentStmt*>(statement("COMMENT ON TABLE t IS NULL"))->comment, nullptr);
    pg_query_exit_memory_context(context);
}

TEST(SqlPrintedForm, TheClassifierPrintsTheTablesFormsBack) {
    for (const char* sql : {"COPY t FROM STDIN (FREEZE)", "COPY t TO STDOUT (FORMAT csv, HEADER)",
                            "COPY t FROM STDIN CSV HEADER FORCE NOT NULL a",
                            "COMMENT ON TABLE t IS ''", "COMMENT ON COLUMN t.a IS ''"}) {
        auto first = classify_statement(sql);
        ASSERT_TRUE(first) << sql << ": " << first.error().message;
        EXPECT_EQ(first.value().kind, StatementKind::Unsupported);
        // Printed again, it is accepted, and a form the table forgave may print once more otherwise
        // (`HEADER TRUE`, a boolean, as `HEADER true`, a text); from then on it prints as itself.
        auto again = classify_statement(first.value().sql);
        ASSERT_TRUE(again) << first.value().sql << ": " << again.error().message;
        auto third = classify_statement(again.value().sql);
        ASSERT_TRUE(third) << again.value().sql << ": " << third.error().message;
        EXPECT_EQ(third.value().sql, again.value().sql);
    }
    // An empty security label is not dropped: it is another statement than no label, and stays refused.
    auto label = classify_statement("SECURITY LABEL FOR p ON TABLE t IS ''");
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error().message, "invalid SQL: the statement cannot be printed back: its printed form would be "
                                     "another statement");
}

TEST(SqlPrintedForm, ErrorsOfEitherParseAreTheParsers) {
    printed::Trees trees;
    const PgQueryError* error = trees.parse_input("SELECT FROM WHERE");
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "syntax error at or near \"WHERE\"");
    EXPECT_FALSE(trees.same());

    printed::Trees other;
    ASSERT_EQ(other.parse_input("SELECT 1"), nullptr);
    ASSERT_NE(other.parse_printed("SELECT 'x"), nullptr);
    EXPECT_FALSE(other.same());
}

TEST(SqlPrintedForm, AnErrorOfTheNodeEqualityIsCaughtAndTheLibraryKeepsWorking) {
    // Two nodes of a kind PostgreSQL does not know: its equality raises an error, which would end the process
    // outside a frame that catches it.
    struct Unknown {
        int tag;
        int payload;
    };
    const Unknown a{0x7ff0, 1}, b{0x7ff0, 2};
    for (int round = 0; round < 3; ++round) {
        printed::Trees trees;
        ASSERT_EQ(trees.parse_input("SELECT 1"), nullptr);
        EXPECT_EQ(printed::guarded_equal(&a, &b), printed::Equality::Failed);
        ASSERT_EQ(trees.parse_printed("SELECT  1"), nullptr);
        EXPECT_TRUE(trees.same());
    }
    auto after = classify_statement("SELECT a FROM t WHERE b = 'x'");
    ASSERT_TRUE(after);
    EXPECT_EQ(after.value().sql, "SELECT a FROM t WHERE b = 'x'");
}

}  // namespace

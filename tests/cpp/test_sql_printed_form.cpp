// The trees of one call (raw parses in the library's memory, compared by node equality) and the table of printed
// forms that keep the statement.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <string>
#include <string_view>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/printed_form.hpp"
#include "sql_classifier/same_forms.hpp"

using namespace velmora::sql;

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

std::string json_of(const char* sql) {
    PgQueryParseResult parsed = pg_query_parse(sql);
    EXPECT_EQ(parsed.error, nullptr) << sql;
    std::string out = parsed.parse_tree ? parsed.parse_tree : "";
    pg_query_free_parse_result(parsed);
    return out;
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
};

// The JSON comparison cuts a location member with its comma wherever it stands, and nothing else: a location
// key with a text value, or a text that merely reads like one, stays.
TEST(SqlPrintedForm, TheJsonComparisonLeavesOutOnlyLocationNumbers) {
    EXPECT_TRUE(printed::same_tree(R"({"a":{"location":1,"b":2}})", R"({"a":{"b":2}})"));
    EXPECT_TRUE(printed::same_tree(R"({"a":{"b":2,"location":-1}})", R"({"a":{"b":2}})"));
    EXPECT_TRUE(printed::same_tree(R"({"a":{"location":1}})", R"({"a":{}})"));
    EXPECT_FALSE(printed::same_tree(R"({"a":{"location":"1"}})", R"({"a":{}})"));
    EXPECT_FALSE(printed::same_tree(R"({"a":1})", R"({"a":1}x)"));
    EXPECT_TRUE(printed::same_tree("", ""));
}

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
};

// PostgreSQL's equality alone, as same() reads it first.
printed::Equality node_equality(const char* a, const char* b) {
    printed::Trees trees;
    EXPECT_EQ(trees.parse_input(a), nullptr) << a;
    EXPECT_EQ(trees.parse_printed(b), nullptr) << b;
    return trees.node_equality();
}

TEST(SqlPrintedForm, RawTreesAreComparedWithoutTheirLocations) {
    for (const Pair& p : kTrees) {
        EXPECT_EQ(same(p.a, p.b), p.same) << p.a << " | " << p.b;
        // The node equality answers alone, the statement's length in the text left out: the slower comparison
        // is only for the table's differences.
        EXPECT_EQ(node_equality(p.a, p.b), p.same ? printed::Equality::Equal : printed::Equality::Different)
            << p.a << " | " << p.b;
        // The JSON comparison, which decides where node equality finds a difference, agrees.
        EXPECT_EQ(printed::same_statement(json_of(p.a), json_of(p.b)), p.same) << p.a << " | " << p.b;
    }
}

TEST(SqlPrintedForm, TheTableForgivesItsDifferencesAndNothingElse) {
    for (const Pair& p : kForms) {
        EXPECT_EQ(same(p.a, p.b), p.same) << p.a << " | " << p.b;
        // Without the table, only equal trees are the same.
        if (p.same) {
            EXPECT_FALSE(printed::same_tree(json_of(p.a), json_of(p.b))) << p.a << " | " << p.b;
        }
    }
    // Bare texts: an option's TRUE and an empty comment are cut where they stand, strings never read as nodes.
    EXPECT_TRUE(printed::same_statement(R"({"DefElem":{"defname":"x","arg":{"Boolean":{"boolval":true}},"b":1}})",
                                        R"({"DefElem":{"defname":"x","b":1}})"));
    EXPECT_TRUE(printed::same_statement(
        R"({"DefElem":{"defnamespace":"n","defname":"x","arg":{"Boolean":{"boolval":true}}}})",
        R"({"DefElem":{"defnamespace":"n","defname":"x"}})"));
    EXPECT_FALSE(printed::same_statement(R"({"Other":{"defname":"x","arg":{"Boolean":{"boolval":true}}}})",
                                         R"({"Other":{"defname":"x"}})"));
    EXPECT_FALSE(printed::same_statement(
        R"({"s":"{\"DefElem\":{\"defname\":\"x\",\"arg\":{\"Boolean\":{\"boolval\":true}},"})",
        R"({"s":"{\"DefElem\":{\"defname\":\"x\","})"));
    EXPECT_FALSE(printed::same_statement(R"({"CommentStmt":{"object":{"comment":""},"x":1}})",
                                         R"({"CommentStmt":{"object":{},"x":1}})"));
    EXPECT_TRUE(printed::same_statement(R"({"CommentStmt":{"object":{"s":"}\""},"comment":""}})",
                                        R"({"CommentStmt":{"object":{"s":"}\""}}})"));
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

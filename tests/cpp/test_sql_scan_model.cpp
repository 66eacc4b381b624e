// The scan model against the library's scanner (pg_query_scan) on generated texts built from every lexical
// form the scanner knows, and the rescan cost of the forms that made the scanner quadratic.
#include <gtest/gtest.h>
#include <pg_query.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "scan_model_testing.hpp"
#include "scan_oracle.hpp"
#include "sql_classifier/classifier.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/scan_model.hpp"

using namespace velmora::sql;

namespace {

std::string repeat(std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
}

// A small seeded generator (PCG-like), so every run builds the same texts.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t below(std::uint64_t bound) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state_ >> 33) % bound;
    }
    bool one_in(std::uint64_t n) { return below(n) == 0; }
    template <class T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    std::uint64_t state_;
};

// Builds texts from the scanner's lexical forms, glued with or without white space between them: the forms
// meet each other directly (a digit or a name before '$', a letter before a quote, a string before a newline
// and another quote, ...), which is where a reader of the text can lose step with the scanner.
class TextMaker {
public:
    explicit TextMaker(std::uint64_t seed) : r_(seed) {}

    std::string text() {
        std::string out = r_.one_in(2) ? "SELECT " : "";
        const auto count = 1 + r_.below(12);
        for (std::uint64_t i = 0; i < count; ++i) {
            out += r_.one_in(8) ? chaos() : form();
            out += glue();
        }
        return out;
    }

private:
    std::string glue() {
        static const std::vector<std::string> glues = {
            "", "", "", " ", " ", "\n", "\r\n", "\t", "\f", "\v", " -- c\n", "/* c */", "\n-- c\n", ",", "(", ")",
        };
        return r_.pick(glues);
    }

    // White space that continues a string: a newline somewhere in it.
    std::string newline_space() {
        static const std::vector<std::string> before = {"", " ", "\t", "\f", " \t ", "\v", " \v"};
        static const std::vector<std::string> after = {"", " ", "\n", "\r", "\t\n ", "\f", "\n\n", "\v", "\n\v "};
        static const std::vector<std::string> newline = {"\n", "\r", "\r\n"};
        return r_.pick(before) + r_.pick(newline) + r_.pick(after);
    }

    // Whatever breaks a continuation: no newline, or a comment in the way.
    std::string broken_space() {
        static const std::vector<std::string> spaces = {
            " ", "\t", "", " -- c\n", "\n-- c\n", "/* c */\n", "\n/**/", "\v",
        };
        return r_.pick(spaces);
    }

    // Characters a literal's body may hold, the ones that end or escape it included.
    std::string body(const std::vector<std::string>& extra) {
        static const std::vector<std::string> common = {
            "a", "x", " ", "\n", "\\", "\\\\", "\\n", "''", "\"", "\"\"", "$", "$$", "$a$", "/*", "*/", "--", "+-",
            "é", ";", "(", "\\u0041", "\\x41", "\\101", "e'", "U&", "\\'",
        };
        std::string out;
        const auto count = r_.below(6);
        for (std::uint64_t i = 0; i < count; ++i) out += r_.one_in(3) && !extra.empty() ? r_.pick(extra) : r_.pick(common);
        return out;
    }

    // A body without the quote that would end it (or with it doubled), so the literal closes where intended.
    std::string closed_body(char quote, bool backslash_escapes) {
        std::string raw = body({});
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == quote) {
                out += quote;
                out += quote;
            } else if (raw[i] == '\\' && backslash_escapes) {
                out += "\\\\";
            } else {
                out += raw[i];
            }
        }
        if (backslash_escapes && r_.one_in(3)) out += r_.one_in(2) ? "\\'" : "\\\\";
        return out;
    }

    std::string quoted(const std::string& prefix, bool backslash_escapes, bool doubled_quotes) {
        std::string out = prefix + "'";
        const auto parts = 1 + (r_.one_in(3) ? r_.below(3) : 0);
        for (std::uint64_t p = 0; p < parts; ++p) {
            if (p > 0) out += (r_.one_in(4) ? broken_space() : newline_space()) + "'";
            std::string b = closed_body('\'', backslash_escapes);
            if (!doubled_quotes) {
                std::string plain;
                for (char c : b)
                    if (c != '\'') plain += c;
                b = plain;
            }
            out += b + "'";
        }
        return out;
    }

    std::string tag() {
        static const std::vector<std::string> tags = {"", "", "a", "tag", "_1", "é", "T9"};
        return r_.pick(tags);
    }

    std::string dollar_quote() {
        const std::string t = "$" + tag() + "$";
        std::string inner = body({"$", "$b$", "$a", "$ta", "$1", t.substr(0, t.size() - 1)});
        if (inner.find(t) != std::string::npos) inner.clear();
        return t + inner + (r_.one_in(12) ? "" : t);
    }

    std::string name() {
        static const std::vector<std::string> names = {
            "a", "E", "e", "x", "X", "b", "B", "n", "N", "U", "u", "_", "ab$", "a$b$", "é", "select", "AND", "case",
            "end", "between", "x1", "u&", "U&", "ue", "en", "xe", "ABC_9",
        };
        return r_.pick(names);
    }

    std::string number() {
        static const std::vector<std::string> numbers = {
            "1", "12", "1.", ".5", "1.5", "1e5", "1E+5", "1e-3", "1..", "99999999999", "1.2.3", "0", "007",
            "1e", "1e+", "1.e5", "1.5e", "1x", ".5a",
            // Integers in other bases and digits with '_' between them (PostgreSQL 16 on), and their failures.
            "0x1F", "0X1f", "0x", "0x_", "0x_1", "0x1_", "0x1__F", "0xg", "0x1g", "0x1Fe5", "0o17", "0O7", "0o8",
            "0o", "0b101", "0B1", "0b2", "0b", "00x1", "1_000", "1_", "1__0", "1_000.5_5", ".5_5", "1.5_", "1e1_0",
            "1e_1", "1_e5", "1_000.", "1_0..",
        };
        // Now and then a name or a '$' right after: junk, or (15) the number's end.
        static const std::vector<std::string> tails = {"$", "e5$", "_", "a", "$a$ x $a$", "_0$"};
        return r_.pick(numbers) + (r_.one_in(4) ? r_.pick(tails) : "");
    }

    std::string operators() {
        static const std::vector<std::string> chars = {
            "+", "-", "*", "/", "<", ">", "=", "~", "!", "@", "#", "%", "^", "&", "|", "`", "?",
        };
        std::string out;
        // Now and then a long run: the scanner refuses an operator of 64 bytes or more.
        const auto count = 1 + (r_.one_in(20) ? 55 + r_.below(15) : r_.below(r_.one_in(4) ? 12 : 4));
        for (std::uint64_t i = 0; i < count; ++i) out += r_.pick(chars);
        // A comment start inside the run, closed again.
        if (r_.one_in(4)) {
            if (r_.one_in(2)) {
                out += "/*" + (r_.one_in(2) ? operators() : std::string()) + "*/";
            } else {
                out += "--" + body({}) + "\n";
            }
            if (r_.one_in(2)) out += operators();
        }
        return out;
    }

    std::string block_comment(int depth) {
        std::string out = "/*";
        const auto count = r_.below(4);
        for (std::uint64_t i = 0; i < count; ++i) {
            switch (r_.below(5)) {
                case 0: out += depth < 4 ? block_comment(depth + 1) : "x"; break;
                case 1: out += operators(); break;
                case 2: out += "**"; break;
                case 3: out += "'\"$"; break;
                default: out += " x "; break;
            }
        }
        // Any '/' or '*' just before the close may join it ("**/" closes, "/*/" does not).
        return out + (r_.one_in(3) ? "*" : "") + "*/";
    }

    std::string form() {
        switch (r_.below(22)) {
            case 0: case 1: return quoted("", false, true);
            case 2: case 3: return quoted(r_.one_in(2) ? "E" : "e", true, true);
            case 4: return quoted(r_.one_in(2) ? "N" : "n", false, true);
            case 5: return quoted(r_.one_in(2) ? "B" : "b", false, false);
            case 6: return quoted(r_.one_in(2) ? "X" : "x", false, false);
            case 7: return quoted(r_.one_in(2) ? "U&" : "u&", false, true);
            case 8: case 9: return dollar_quote();
            case 10: return "\"" + std::string(r_.one_in(8) ? "" : "a") + closed_body('"', false) + "\"";
            case 11: return (r_.one_in(2) ? "U&\"" : "u&\"") + std::string("a") + closed_body('"', false) + "\"";
            case 12: return block_comment(0);
            case 13: return "--" + body({}) + (r_.one_in(2) ? "\n" : "\r");
            case 14: case 15: return operators();
            case 16: return number();
            case 17: {
                // A name after a parameter: junk for 15, a name of its own for 17.
                static const std::vector<std::string> after = {"", "", "", "", "a", "_0", "e5", "$", "$a$"};
                return "$" + std::to_string(r_.below(20)) + r_.pick(after);
            }
            case 18: case 19: return name();
            case 20: {
                static const std::vector<std::string> punctuation = {
                    "(", ")", "[", "]", ",", ";", ":", "::", ":=", ".", "..", "\\", "{", "}", "$",
                };
                return r_.pick(punctuation);
            }
            default: return name() + dollar_quote();  // a name or number right before a dollar quote
        }
    }

    // Loose pieces: unterminated literals and comments, stray quotes and prefixes.
    std::string chaos() {
        static const std::vector<std::string> pieces = {
            "'", "\"", "E'", "$a$", "$$", "/*", "*/", "--", "\\", "U&", "\n'", "'\n'", "e'\\'", "$e'", "1$a$",
            "$1$a$", "x$$", "\"\"", "U&\"\"", "\\'", "'\\''", "\xff", "\xc3", "\x01", "\x7f", "\xe2\x82", "\v",
            "\v\n'",
        };
        return r_.pick(pieces);
    }

    Random r_;
};

}  // namespace

TEST(SqlScanModel, ReadsGeneratedTextsAsTheScannerDoes) {
    TextMaker maker(20240524);
    int failures = 0, read_through = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = maker.text();
        const std::string why = scan_oracle::disagreement(text);
        if (!why.empty()) {
            ADD_FAILURE() << why << "\n  text: \"" << text << "\"";
            if (++failures > 20) break;
        }
        read_through += !scan_oracle::scan(text).error;
    }
    // Most texts read through without a lexical error, so the tokens themselves are compared.
    EXPECT_GT(read_through, 8000);
}

TEST(SqlScanModel, ReadsTheFormsThatLostStep) {
    const std::vector<std::string> texts = {
        // An escape string continued on the next line stays an escape string.
        "SELECT E'a'\n'\\'' AS x /*/* c */*/ , 'b' AS y",
        "SELECT E'row:'\n'it\\'s +-+-+-' AS banner",
        "SELECT e'a' \t\n\f '\\'' || 'b'",
        // A digit or a parameter before '$' leaves the dollar quote to start; a name takes the '$' in.
        "SELECT 1$a$ $a$ +-+-", "SELECT $1$a$ $a$ +-+-", "SELECT a$a$ $a$ +-", "SELECT $a$$b$ x $a$",
        // "$e" is a lone '$' and an escape string.
        "SELECT $e'\\' ' +-+-",
        // A prefix only where a word starts.
        "SELECT xe'\\' '", "SELECT _E'\\'", "SELECT n'a'\n'b', B'01'\n'10', X'ff' \r 'ee', U&'a'\n'b' x",
        // Comments between the parts end the string.
        "SELECT 'a' -- c\n'b'", "SELECT 'a'\n/* c */'b'",
        // Operators: comment starts inside a run, trailing signs split off or kept.
        "SELECT 1 +-/* c */-+ 2", "SELECT a @- b, a *- b, a ?-- c\n", "SELECT 1 <=-1, 1 =>, a !=-1, a<>-b",
        // Where the scanners of 15 and 17 differ: a name after a parameter, integers in other bases and with
        // '_' between digits, a number followed by a name that holds '$', a vertical tab as white space.
        "SELECT $1a /**/+-", "SELECT $1_0, $1e5 +-", "SELECT 0x1F /**/", "SELECT 0o17, 0b101, 0X_1f +-",
        "SELECT 1_000 /**/", "SELECT 1_000.5_5, .5_5e1_0", "SELECT 0x1Fe5, 0x1F.5", "SELECT 1e5$ +-",
        "SELECT 1_000$a$ x $a$", "SELECT 1.5e5$a$ x $a$", "SELECT 0x", "SELECT 0x_", "SELECT 0b2", "SELECT 1__0",
        "SELECT E'a'\v\n'\\'' /**/ '", "SELECT 'a'\v\n\v'b'", "SELECT 1\v+\v2",
    };
    for (const auto& text : texts) EXPECT_EQ(scan_oracle::disagreement(text), "") << text;
}

TEST(SqlScanModel, RescanCostFollowsTheScanner) {
    // Texts once misread: the escape-string continuation hides no comment run, and a dollar quote after a digit
    // or a parameter hides no sign run, so these are quadratic for the scanner and cost the square.
    const int n = 20000;
    const std::size_t limit = guard::kMaxRescanPerByte * 4 * n + guard::kRescanAllowance;
    EXPECT_GT(guard::scan_rescan_cost("SELECT E'a'\n'\\'' AS x " + repeat("/*", n) + " c " + repeat("*/", n) +
                                          " , 'b' AS y",
                                      limit),
              limit);
    for (const std::string head : {"SELECT 1$a$ $a$ ", "SELECT $1$a$ $a$ ", "SELECT $e'\\' ' "})
        EXPECT_GT(guard::scan_rescan_cost(head + repeat("+-", n), limit), limit) << head;
    // Signs inside a continued escape string cost nothing.
    EXPECT_EQ(guard::scan_rescan_cost("SELECT E'row:'\n'it\\'s " + repeat("+-", n) + "' AS banner", limit), 0u);
    // Heads where 15's scanner stops with an error and 16's reads on: a name after a parameter, integers in other
    // bases or with '_', a vertical tab in the white space that continues an escape string.
    for (const std::string head : {"SELECT $1a ", "SELECT 0x1F ", "SELECT 1_000 ", "SELECT E'a'\v\n'\\'' "}) {
        const guard::ScanModelResult read = guard::read_like_scanner(head + repeat("/**/", n), limit, nullptr);
        if (PG_VERSION_NUM >= 160000) {
            EXPECT_TRUE(read.over_limit) << head;
        } else {
            EXPECT_FALSE(read.over_limit) << head;
            EXPECT_TRUE(read.error_at) << head;
        }
    }
}

TEST(SqlScanModel, TextsOnceMisreadAnswerAtOnce) {
    const std::string refused = "invalid SQL: comment starts or operators run together too long to be scanned in linear time";
    const int n = 1 << 17;
    auto answer = [](const std::string& text) {
        auto r = classify_statement(text);
        return r ? std::string("accepted") : r.error().message;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(answer("SELECT E'a'\n'\\'' AS x " + repeat("/*", n) + " c " + repeat("*/", n) + " , 'b' AS y"), refused);
    EXPECT_EQ(answer("SELECT 1$a$ $a$ " + repeat("+-", n)), refused);
    EXPECT_EQ(answer("SELECT $1$a$ $a$ " + repeat("+-", n)), refused);
    EXPECT_EQ(answer("SELECT $e'\\' ' " + repeat("+-", n)), refused);
    // Valid, and no longer refused: the signs are inside the string.
    auto banner = classify_statement("SELECT E'row:'\n'it\\'s " + repeat("+-", 3000) + "' AS banner");
    ASSERT_TRUE(banner) << banner.error().message;
    EXPECT_TRUE(banner.value().sql == "SELECT 'row:it''s " + repeat("+-", 3000) + "' AS banner");
    // Each answer before the scanner runs: milliseconds (seconds allow for a sanitizer build).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

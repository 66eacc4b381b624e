// The quick reader: the token shape of a plain text straight from its bytes, without the parser's scanner
// (which packs every token into a protobuf message and costs more than a tenth of a whole classification).
//
// It follows the scanner exactly where the shape depends on it: string literals, quoted names, comments
// (nested block comments included), the list comma, the brackets and the keywords the shape names. Every
// other word and every operator character counts as a token that may deepen the tree, so its estimate is
// never below the scanner's. Anything it does not follow exactly (escape-string and other prefixed
// literals, dollar quoting, backslashes, unusual bytes) makes it give up, and the caller scans.
#include <optional>
#include <string_view>

#include "sql_classifier/byte_class.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/shape.hpp"

namespace velmora::sql::guard {
namespace {

using namespace detail;

// The scanner's operator characters, and ':' ("::", ":=" and ':' are tokens of their own).
constexpr ByteClass kOpChar = kOperatorChar.with(ByteClass(":"));
constexpr ByteClass kSpace(" \t\n\r\f");

bool is_ident_start(unsigned char c) { return kNameStart(c); }
bool is_ident_cont(unsigned char c) { return kNameRest(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return kSpace(c); }
bool is_op_char(unsigned char c) { return kOpChar(c); }

// The token number of a word: the keywords the shape tells apart, else "some keyword or name".
std::uint64_t word_token(std::string_view word) {
    if (word.size() < 2 || word.size() > 9) return kAnyKeyword;
    char lower[10] = {};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c >= 0x80) return kAnyKeyword;
        lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    const std::string_view w(lower, word.size());
    struct Keyword {
        std::string_view text;
        std::uint64_t token;
    };
    static constexpr Keyword keywords[] = {
        {"and", kAnd},   {"or", kOr},       {"when", kWhen},           {"then", kThen},   {"else", kElse},
        {"case", kCase}, {"end", kEnd},     {"union", kUnion},         {"except", kExcept},
        {"join", kJoin}, {"between", kBetween}, {"intersect", kIntersect},
    };
    for (const auto& k : keywords)
        if (k.text == w) return k.token;
    return kAnyKeyword;
}

// Index just past the closing quote of a literal or quoted name opened at `i` (a doubled quote stands for
// itself), or the end of the text when it is not closed (the parser then refuses the text).
std::size_t skip_quoted(std::string_view s, std::size_t i, char quote) {
    for (++i; i < s.size(); ++i) {
        if (s[i] != quote) continue;
        if (i + 1 < s.size() && s[i + 1] == quote) {
            ++i;
            continue;
        }
        return i + 1;
    }
    return s.size();
}

// Index just past a block comment opened at `i`; block comments nest.
std::size_t skip_block_comment(std::string_view s, std::size_t i) {
    int depth = 0;
    while (i < s.size()) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            ++depth;
            i += 2;
        } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            i += 2;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return s.size();
}

}  // namespace

std::optional<TokenShape> quick_shape(std::string_view s) {
    ShapeCounter counter;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (is_space(c)) {
            ++i;
        } else if (c == '-' && next == '-') {
            while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
        } else if (c == '/' && next == '*') {
            i = skip_block_comment(s, i);
        } else if (c == '\'' || c == '"') {
            const std::size_t end = skip_quoted(s, i, static_cast<char>(c));
            // A backslash may be an escape in a string whose kind we did not follow: leave it to the scanner.
            if (std::string_view(s.data() + i, end - i).find('\\') != std::string_view::npos) return std::nullopt;
            counter.feed(c == '\'' ? kSConst : kIdent);
            i = end;
        } else if (is_ident_start(c)) {
            const std::size_t start = i;
            while (i < s.size() && is_ident_cont(static_cast<unsigned char>(s[i]))) ++i;
            // E'...', B'...', X'...', N'...', U&'...' and the like are literals of other kinds.
            if (i < s.size() && (s[i] == '\'' || s[i] == '"' || s[i] == '&')) return std::nullopt;
            counter.feed(word_token(s.substr(start, i - start)));
        } else if (is_digit(c) || (c == '.' && is_digit(next))) {
            while (i < s.size() && (is_digit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
                if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') break;  // "1..2": a DOT_DOT follows
                ++i;
            }
            counter.feed(kIConst);
        } else if (c == '$' && is_digit(next)) {
            for (++i; i < s.size() && is_digit(static_cast<unsigned char>(s[i]));) ++i;
            counter.feed(kParam);
        } else if (c == '.' && next == '.') {
            counter.feed(kOp);
            i += 2;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == ';' || c == '.') {
            counter.feed(c);
            ++i;
        } else if (is_op_char(c)) {
            counter.feed(kOp);  // one token per character: never fewer than the scanner's operators
            ++i;
        } else {
            return std::nullopt;  // '$' quoting, a backslash, a control character, a brace, ...
        }
    }
    return counter.shape();
}

}  // namespace velmora::sql::guard

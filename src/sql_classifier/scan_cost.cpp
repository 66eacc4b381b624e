// scan_cost: how much work the parser's scanner does on a text beyond one pass over it, read straight from
// the text's bytes in one pass of our own.
//
// The scanner reads a run of operator characters as one token and then gives back what follows a comment
// start inside it ("/*" or "--"), or the trailing `+` and `-` of an operator, to be read again; inside a
// block comment each "/*" reads on to the end of its run before it backs up. Each such restart scans the
// rest of the run, so a run such as "/**//**//**/..." or "+-+-+-..." costs the square of its length (a
// 256 KiB run of empty comments takes the scanner some forty seconds). Quoted literals, quoted names,
// dollar quotes and line comments are skipped as the scanner skips them, so operator characters there
// cost nothing.
#include <string_view>

#include "sql_classifier/byte_class.hpp"
#include "sql_classifier/guard.hpp"

namespace velmora::sql::guard {
namespace {

using detail::ByteClass;

// Characters that keep an operator's trailing `+` and `-` (the scanner strips them from other operators).
constexpr ByteClass kKeepsTrailingSign("~!@#^&|`?%");

bool is_op_char(unsigned char c) { return detail::kOperatorChar(c); }
bool keeps_trailing_sign(unsigned char c) { return kKeepsTrailingSign(c); }
bool is_ident_char(unsigned char c) { return detail::kNameRest(c); }
bool is_tag_start(unsigned char c) { return detail::kNameStart(c); }

bool starts(std::string_view s, std::size_t i, const char* two) {
    return i + 1 < s.size() && s[i] == two[0] && s[i + 1] == two[1];
}

// Index just past a quoted literal or name opened at `i` (a doubled quote stands for itself; with
// `backslash`, a backslash escapes the next byte), or the end of the text when it is not closed.
std::size_t skip_quoted(std::string_view s, std::size_t i, char quote, bool backslash) {
    for (++i; i < s.size(); ++i) {
        if (backslash && s[i] == '\\') {
            ++i;
        } else if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                ++i;
                continue;
            }
            return i + 1;
        }
    }
    return s.size();
}

}  // namespace

std::size_t scan_rescan_cost(std::string_view s, std::size_t limit) {
    std::size_t cost = 0;
    int comment_depth = 0;  // inside a block comment when above 0
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (is_op_char(c)) {
            std::size_t end = i;
            while (end < s.size() && is_op_char(static_cast<unsigned char>(s[end]))) ++end;
            // The tokens of the run [i, end), one at a time; every token start that reads on to the end of
            // the run beyond its own length adds that rest to the cost.
            while (i < end) {
                // Reading a token here takes at most the cost it adds, so stopping past the limit keeps this
                // reader linear too.
                if (cost > limit) return cost;
                if (comment_depth > 0) {
                    if (starts(s, i, "/*")) {
                        cost += end - i;
                        ++comment_depth;
                        i += 2;
                    } else if (starts(s, i, "*/")) {
                        --comment_depth;
                        i += 2;
                    } else {
                        ++i;
                    }
                } else if (starts(s, i, "/*")) {
                    cost += end - i;
                    comment_depth = 1;
                    i += 2;
                } else if (starts(s, i, "--")) {
                    while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
                    end = i;
                } else {
                    cost += end - i;
                    std::size_t token = end;
                    bool keeps_sign = false;
                    for (std::size_t k = i; k < end; ++k) {
                        if (k > i && (starts(s, k, "/*") || starts(s, k, "--"))) {
                            token = k;
                            break;
                        }
                        keeps_sign = keeps_sign || keeps_trailing_sign(static_cast<unsigned char>(s[k]));
                    }
                    if (!keeps_sign)
                        while (token - i > 1 && (s[token - 1] == '+' || s[token - 1] == '-')) --token;
                    i = token;
                }
            }
            continue;
        }
        if (comment_depth > 0) {
            ++i;  // within a comment only "/*" and "*/" matter
        } else if (c == '\'') {
            i = skip_quoted(s, i, '\'', false);
        } else if (c == '"') {
            i = skip_quoted(s, i, '"', false);
        } else if (c == '$' && i + 1 < s.size() &&
                   (s[i + 1] == '$' || is_tag_start(static_cast<unsigned char>(s[i + 1])))) {
            // A dollar quote $tag$ ... $tag$ (or a stray '$', which the parser refuses).
            std::size_t tag_end = i + 1;
            while (tag_end < s.size() && s[tag_end] != '$' &&
                   is_ident_char(static_cast<unsigned char>(s[tag_end])))
                ++tag_end;
            if (tag_end >= s.size() || s[tag_end] != '$') {
                i = tag_end;
                continue;
            }
            const std::string_view tag = s.substr(i, tag_end + 1 - i);
            const std::size_t close = s.find(tag, tag_end + 1);
            i = close == std::string_view::npos ? s.size() : close + tag.size();
        } else if (is_ident_char(c)) {
            const std::size_t start = i;
            while (i < s.size() && is_ident_char(static_cast<unsigned char>(s[i]))) ++i;
            // A one-letter prefix makes the quoted literal after it an escape string (E), or a bit, hex,
            // national or Unicode string, whose quoting is otherwise the plain one.
            if (i < s.size() && s[i] == '\'' && i - start == 1 && (s[start] == 'E' || s[start] == 'e'))
                i = skip_quoted(s, i, '\'', true);
        } else {
            ++i;
        }
    }
    return cost;
}

}  // namespace velmora::sql::guard

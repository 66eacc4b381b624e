// The scan model (scan_model.hpp): the text read token by token as the parser's scanner reads it, and the work
// the scanner spends reading parts of it again.
//
// That work comes from runs of operator characters. The scanner reads such a run as one token and then gives
// back what follows a comment start inside it ("/*" or "--"), or the trailing `+` and `-` of an operator, to
// be read again; a block comment's start "/*" reads on to the end of its run before it backs up, and so does
// every "/*" inside a block comment (they nest). Each such restart reads the rest of the run, so a run such as
// "/**//**//**/..." or "+-+-+-..." costs the square of its length (a 256 KiB run of empty comments takes the
// scanner some forty seconds). Everything else the scanner reads in one pass, or two (the white space after a
// string, which it reads once to see whether the string goes on, and a failed dollar-quote tag): so the model
// must know exactly which bytes are in a run of operator characters outside literals, and that is what the
// rules below follow, in scan.l's terms:
//  - strings: '...' (a doubled quote stands for itself, a backslash is an ordinary character), E'...' (a
//    backslash escapes the next byte), B'...' and X'...' (no doubled quotes), N'...' (the keyword N, then a
//    string), U&'...'. Each goes on after white space holding a newline ([ \t\f]* [\n\r] [ \t\n\r\f]*) and
//    another quote, as the same kind of string: an escape string continued on the next line still escapes.
//    Comments between the parts end the string (the library's scanner, built by libpg_query, takes no
//    comments there);
//  - a letter before a quote makes a prefix only when it starts the word: "xe'a'" is the name xe and a string;
//  - dollar quotes: $$ or $tag$ (the tag a name without '$'), anywhere a token starts. A name takes '$' into
//    itself ("a$b$" is one name), a number does not ("1$a$ x $a$" is 1 and a dollar quote), nor does a
//    parameter ("$1$a$ x $a$" is $1 and a dollar quote); "$tag" without its closing '$' is a lone '$';
//  - quoted names "..." and U&"...", nested block comments, line comments, numbers and parameters with the
//    scanner's errors for trailing junk.
// PostgreSQL 16 changed the scanner in ways that move token boundaries (ScannerRules below); the model follows
// the version of the library it is built with, as its headers give it.
#include <pg_query.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sql_classifier/byte_class.hpp"
#include "sql_classifier/guard.hpp"
#include "sql_classifier/scan_model.hpp"
#include "sql_classifier/shape.hpp"

namespace velmora::sql::guard {
namespace {

using namespace detail;

// Where the scanners of the library's versions differ, as the differential test and fuzz_scan hold them against
// the scanners of PostgreSQL 15 and 17. 16 brought the number forms and white space of 17 and is read so, with
// 15's check of a parameter (16 itself is not among the libraries checked).
struct ScannerRules {
    // A vertical tab is white space, also in the white space that continues a string (15: a character token).
    bool vertical_tab_is_space;
    // 0x1F, 0o17 and 0b101 are integers, and '_' may stand between two digits of any number (1_000, .5_5, 1e1_0).
    bool new_number_forms;
    // A number followed by a name is an error that spans the whole name ("1e5$" and "1_000$": the number "1",
    // then the name "e5$" or "_000$"); 15 takes the name's first byte only, so "1e5$" is 1e5 and '$'.
    bool junk_takes_whole_name;
    // A name right after a parameter is an error ("$1a"); 17 reads the parameter, then the name.
    bool parameter_junk;
};

constexpr ScannerRules kRules = PG_VERSION_NUM >= 160000
    ? ScannerRules{.vertical_tab_is_space = true, .new_number_forms = true, .junk_takes_whole_name = true,
                   .parameter_junk = PG_VERSION_NUM < 170000}
    : ScannerRules{.vertical_tab_is_space = false, .new_number_forms = false, .junk_takes_whole_name = false,
                   .parameter_junk = true};

constexpr ByteClass kSpace = kRules.vertical_tab_is_space ? ByteClass(" \t\n\r\f\v") : ByteClass(" \t\n\r\f");
constexpr ByteClass kHorizontalSpace = kRules.vertical_tab_is_space ? ByteClass(" \t\f\v") : ByteClass(" \t\f");
constexpr ByteClass kNewline("\n\r");
constexpr ByteClass kDigit = ByteClass().with_range('0', '9');
constexpr ByteClass kHexDigit = kDigit.with_range('a', 'f').with_range('A', 'F');
constexpr ByteClass kOctDigit = ByteClass().with_range('0', '7');
constexpr ByteClass kBinDigit("01");
// A dollar quote's tag: a name without '$'.
constexpr ByteClass kTagRest = kNameStart.with_range('0', '9');
// Characters that keep an operator's trailing `+` and `-` (the scanner strips them from other operators).
constexpr ByteClass kKeepsTrailingSign("~!@#^&|`?%");
// Operator characters that are tokens of their own when alone.
constexpr ByteClass kSelfOperator("+-*/%^<>=");
// An operator of this many bytes or more is a scanner error (NAMEDATALEN).
constexpr std::size_t kMaxOperatorBytes = 64;

// The end of the run of one byte class that holds a position, with the last run found kept: the reader asks
// for it at every token start within a run, and must not read the run again each time.
class CachedRun {
public:
    explicit CachedRun(const ByteClass& members) : members_(members) {}
    std::size_t end_from(std::string_view text, std::size_t i) {
        if (i < begin_ || i >= end_) {
            begin_ = i;
            end_ = i;
            while (end_ < text.size() && members_(static_cast<unsigned char>(text[end_]))) ++end_;
        }
        return end_;
    }

private:
    const ByteClass& members_;
    std::size_t begin_ = 0, end_ = 0;
};

enum class StringKind { Standard, Escape, Bit, Hex, Unicode };

std::uint32_t string_token(StringKind kind) {
    switch (kind) {
        case StringKind::Bit: return kBConst;
        case StringKind::Hex: return kXConst;
        case StringKind::Unicode: return kUSConst;
        case StringKind::Standard:
        case StringKind::Escape: break;
    }
    return kSConst;
}

class Model {
public:
    Model(std::string_view text, std::size_t limit, LexemeSink* sink)
        : s_(text.substr(0, std::min(text.size(), text.find('\0')))), n_(s_.size()), limit_(limit), sink_(sink) {}

    ScanModelResult run() {
        std::size_t i = 0;
        while (i < n_ && !stopped_) {
            const auto c = byte(i);
            if (kSpace(c)) {
                ++i;
            } else if (kOperatorChar(c)) {
                i = operator_token(i);
            } else if (c == '\'') {
                i = string(i, i + 1, StringKind::Standard);
            } else if (c == '"') {
                i = quoted_name(i, i + 1, kIdent);
            } else if (c == '$') {
                i = dollar(i);
            } else if (kDigit(c) || (c == '.' && kDigit(at(i + 1)))) {
                i = number(i);
            } else if (kNameStart(c)) {
                i = word(i);
            } else if (c == '.' && at(i + 1) == '.') {
                i = emit(kDotDot, i, i + 2);
            } else if (c == ':' && (at(i + 1) == ':' || at(i + 1) == '=')) {
                i = emit(at(i + 1) == ':' ? kTypecast : kColonEquals, i, i + 2);
            } else {
                i = emit(c, i, i + 1);  // ( ) [ ] , ; . : and any other single byte
            }
        }
        result_.rescan_cost = cost_;
        return result_;
    }

private:
    unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }
    // The byte at i, or 0 past the end (the text holds no NUL).
    unsigned char at(std::size_t i) const { return i < n_ ? byte(i) : 0; }

    std::size_t emit(std::uint32_t token, std::size_t begin, std::size_t end) {
        if (sink_) sink_->lexeme(Lexeme{token, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
        return end;
    }
    // The scanner stops with an error at the token that starts at `at`.
    std::size_t fail(std::size_t at) {
        result_.error_at = at;
        stopped_ = true;
        return n_;
    }
    // Adds the bytes a token's match reads; false (and reading stops) once the cost passes the limit.
    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= limit_) return true;
        result_.over_limit = true;
        stopped_ = true;
        return false;
    }

    // The end of the run of operator characters that holds i. Every token start in a run asks for it, so the
    // last run found is kept: the reader's own work stays within the cost it counts.
    std::size_t run_end(std::size_t i) { return operator_run_.end_from(s_, i); }

    bool starts_comment(std::size_t k) const {
        return (s_[k] == '/' && at(k + 1) == '*') || (s_[k] == '-' && at(k + 1) == '-');
    }

    // A token starting at an operator character: a comment, or an operator cut short before a comment start
    // and stripped of trailing signs.
    std::size_t operator_token(std::size_t i) {
        if (s_[i] == '/' && at(i + 1) == '*') return block_comment(i);
        if (s_[i] == '-' && at(i + 1) == '-') return line_comment(i);
        const std::size_t end = run_end(i);
        if (!charge(end - i)) return n_;
        std::size_t len = end - i;
        for (std::size_t k = i + 1; k + 1 < end; ++k) {
            if (starts_comment(k)) {
                len = k - i;
                break;
            }
        }
        if (len > 1 && (s_[i + len - 1] == '+' || s_[i + len - 1] == '-')) {
            bool keeps = false;
            for (std::size_t k = i; k + 1 < i + len && !keeps; ++k) keeps = kKeepsTrailingSign(byte(k));
            if (!keeps) {
                do {
                    --len;
                } while (len > 1 && (s_[i + len - 1] == '+' || s_[i + len - 1] == '-'));
            }
        }
        if (len >= kMaxOperatorBytes) return fail(i);  // "operator too long"
        std::uint32_t token = kOp;
        if (len == 1 && kSelfOperator(byte(i))) {
            token = byte(i);
        } else if (len == 2) {
            const std::string_view two = s_.substr(i, 2);
            if (two == "<=") token = kLessEquals;
            else if (two == ">=") token = kGreaterEquals;
            else if (two == "=>") token = kEqualsGreater;
            else if (two == "<>" || two == "!=") token = kNotEquals;
        }
        return emit(token, i, i + len);
    }

    std::size_t line_comment(std::size_t i) {
        std::size_t j = i + 2;
        while (j < n_ && !kNewline(byte(j))) ++j;
        return emit(kSqlComment, i, j);
    }

    // A block comment; "/*" opens a level wherever it stands inside, and "*/" (after any run of '*') closes one.
    std::size_t block_comment(std::size_t start) {
        if (!charge(run_end(start) - start)) return n_;
        int depth = 1;
        std::size_t i = start + 2;
        while (i < n_) {
            const auto c = byte(i);
            if (c == '/' && at(i + 1) == '*') {
                if (!charge(run_end(i) - i)) return n_;
                ++depth;
                i += 2;
            } else if (c == '*') {
                std::size_t j = i + 1;
                while (j < n_ && s_[j] == '*') ++j;
                if (j < n_ && s_[j] == '/') {
                    i = j + 1;
                    if (--depth == 0) return emit(kCComment, start, i);
                } else {
                    i = j;
                }
            } else {
                ++i;
            }
        }
        return fail(start);  // "unterminated /* comment"
    }

    // A string whose first part's body starts at `body`, with its continuations.
    std::size_t string(std::size_t start, std::size_t body, StringKind kind) {
        const bool doubled_quotes = kind != StringKind::Bit && kind != StringKind::Hex;
        std::size_t i = body;
        for (;;) {
            // To the part's closing quote.
            for (;;) {
                if (kind == StringKind::Escape) {
                    while (i < n_ && s_[i] != '\'') i += s_[i] == '\\' ? 2 : 1;
                } else {
                    const void* quote = i < n_ ? std::memchr(s_.data() + i, '\'', n_ - i) : nullptr;
                    i = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - s_.data()) : n_;
                }
                if (i >= n_) return fail(start);  // "unterminated quoted string" (or bit or hex string)
                if (doubled_quotes && at(i + 1) == '\'') {
                    i += 2;
                    continue;
                }
                break;
            }
            const std::size_t close = i + 1;
            // Continued after white space that holds a newline.
            std::size_t j = close;
            while (j < n_ && kHorizontalSpace(byte(j))) ++j;
            if (j < n_ && kNewline(byte(j))) {
                while (j < n_ && kSpace(byte(j))) ++j;
                if (j < n_ && s_[j] == '\'') {
                    i = j + 1;
                    continue;
                }
            }
            return emit(string_token(kind), start, close);
        }
    }

    std::size_t quoted_name(std::size_t start, std::size_t body, std::uint32_t token) {
        std::size_t i = body;
        for (;;) {
            const void* quote = i < n_ ? std::memchr(s_.data() + i, '"', n_ - i) : nullptr;
            if (!quote) return fail(start);  // "unterminated quoted identifier"
            i = static_cast<std::size_t>(static_cast<const char*>(quote) - s_.data());
            if (at(i + 1) == '"') {
                i += 2;
                continue;
            }
            if (i == body) return fail(start);  // "zero-length delimited identifier"
            return emit(token, start, i + 1);
        }
    }

    // At '$': a parameter, a dollar quote, or a lone '$'.
    std::size_t dollar(std::size_t i) {
        const auto next = at(i + 1);
        std::size_t j = i + 1;
        if (kDigit(next)) {
            while (j < n_ && kDigit(byte(j))) ++j;
            // "trailing junk after parameter"
            if (kRules.parameter_junk && j < n_ && kNameStart(byte(j))) return fail(i);
            return emit(kParam, i, j);
        }
        if (kNameStart(next))
            for (++j; j < n_ && kTagRest(byte(j));) ++j;
        if (j < n_ && s_[j] == '$') {
            const std::string_view tag = s_.substr(i, j + 1 - i);
            const std::size_t close = s_.find(tag, j + 1);
            if (close == std::string_view::npos) return fail(i);  // "unterminated dollar-quoted string"
            return emit(kSConst, i, close + tag.size());
        }
        return emit('$', i, i + 1);
    }

    // The end of the name (a run of name characters) that starts at i. Every number asks for it, so the last
    // run found is kept, as for operator runs.
    std::size_t name_end(std::size_t i) { return name_run_.end_from(s_, i); }

    // The end of the digits of `digit` from i (which holds one), with a single '_' between two digits where the
    // scanner takes it. `prefix_end` is called after every digit: each such end closes a number the scanner
    // could match, and a name right after it would make a longer junk match.
    template <class PrefixEnd>
    std::size_t digits(std::size_t i, const ByteClass& digit, PrefixEnd prefix_end) {
        std::size_t j = i + 1;
        prefix_end(j);
        for (;;) {
            std::size_t k = j;
            if (kRules.new_number_forms && at(k) == '_') ++k;
            if (k >= n_ || !digit(byte(k))) return j;
            j = k + 1;
            prefix_end(j);
        }
    }

    // A number: an integer (16 on: also 0x, 0o, 0b), a decimal, a real with an exponent. The scanner takes the
    // longest match, and its rules for trailing junk (a number followed by a name) match too: where one is
    // longer than every number form, the scanner stops with "trailing junk after numeric literal". A number
    // form wins a tie ("0x1F" is also "0" and the name "x1F"), being the earlier rule.
    std::size_t number(std::size_t i) {
        std::size_t junk = 0;  // the end of the longest junk match
        const auto prefix_end = [&](std::size_t p) {
            if (p < n_ && kNameStart(byte(p)))
                junk = std::max(junk, kRules.junk_takes_whole_name ? name_end(p) : p + 1);
        };
        if (kRules.new_number_forms && s_[i] == '0') {
            const ByteClass* radix_digit = nullptr;
            switch (at(i + 1)) {
                case 'x': case 'X': radix_digit = &kHexDigit; break;
                case 'o': case 'O': radix_digit = &kOctDigit; break;
                case 'b': case 'B': radix_digit = &kBinDigit; break;
                default: break;
            }
            if (radix_digit) {
                std::size_t k = i + 2;
                if (at(k) == '_') ++k;
                // "0x" or "0x_" without a digit: "invalid hexadecimal integer" (octal, binary).
                if (k >= n_ || !(*radix_digit)(byte(k))) return fail(i);
                prefix_end(i + 1);  // "0", then the name "x..."
                const std::size_t j = digits(k, *radix_digit, prefix_end);
                if (junk > j) return fail(i);  // "trailing junk after numeric literal"
                return emit(kIConst, i, j);
            }
        }
        std::size_t j = kDigit(byte(i)) ? digits(i, kDigit, prefix_end) : i;
        std::uint32_t token = kIConst;
        if (at(j) == '.') {
            if (j > i && at(j + 1) == '.') return emit(kIConst, i, j);  // "1..": the integer, then ".."
            token = kFConst;
            ++j;
            if (j > i + 1) prefix_end(j);  // "1."
            if (j < n_ && kDigit(byte(j))) j = digits(j, kDigit, prefix_end);
        }
        if (at(j) == 'e' || at(j) == 'E') {
            std::size_t k = j + 1;
            const bool sign = at(k) == '+' || at(k) == '-';
            if (sign) ++k;
            if (kDigit(at(k))) {
                j = digits(k, kDigit, prefix_end);
                token = kFConst;
            } else if (sign) {
                return fail(i);  // "1e+": "trailing junk after numeric literal"
            }
        }
        if (junk > j) return fail(i);  // "trailing junk after numeric literal"
        return emit(token, i, j);  // an integer too large for 32 bits is a FCONST to the scanner
    }

    // At a letter, '_' or a byte of a multi-byte character: a prefixed string or quoted name, or a word.
    std::size_t word(std::size_t i) {
        const auto c = byte(i);
        const auto next = at(i + 1);
        if (next == '\'') {
            switch (c) {
                case 'e': case 'E': return string(i, i + 2, StringKind::Escape);
                case 'b': case 'B': return string(i, i + 2, StringKind::Bit);
                case 'x': case 'X': return string(i, i + 2, StringKind::Hex);
                case 'n': case 'N': return emit(kWord, i, i + 1);  // the keyword NATIONAL, then the string
                default: break;
            }
        }
        if ((c == 'u' || c == 'U') && next == '&') {
            if (at(i + 2) == '\'') return string(i, i + 3, StringKind::Unicode);
            if (at(i + 2) == '"') return quoted_name(i, i + 3, kUIdent);
            return emit(kWord, i, i + 1);  // the name U, then '&'
        }
        std::size_t j = i + 1;
        while (j < n_ && kNameRest(byte(j))) ++j;
        return emit(kWord, i, j);
    }

    const std::string_view s_;
    const std::size_t n_;
    const std::size_t limit_;
    LexemeSink* const sink_;
    std::size_t cost_ = 0;
    bool stopped_ = false;
    CachedRun operator_run_{kOperatorChar};
    CachedRun name_run_{kNameRest};
    ScanModelResult result_;
};

}  // namespace

ScanModelResult read_like_scanner(std::string_view text, std::size_t rescan_limit, LexemeSink* sink) {
    return Model(text, rescan_limit, sink).run();
}

}  // namespace velmora::sql::guard

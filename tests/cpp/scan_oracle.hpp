// The scan model (src/sql_classifier/scan_model.hpp) held against the library's scanner, pg_query_scan: where
// each token starts and ends and what it is (string, comment, operator, name, ...), and where the scanner stops
// with an error. Shared by the differential test (test_sql_scan_model.cpp) and the fuzz harness fuzz_scan.
#pragma once
#include <pg_query.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql_classifier/guard.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/scan_model.hpp"
#include "sql_classifier/shape.hpp"
#include "sql_classifier/wire.hpp"

#include "scan_model_testing.hpp"

namespace velmora::sql::scan_oracle {

struct Token {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t token = 0;
    std::uint32_t keyword_kind = 0;  // not 0 for a keyword
};

struct Scan {
    bool error = false;
    std::string message;
    int cursorpos = 0;  // 1-based, in characters; 0 when the scanner gives none
    std::vector<Token> tokens;
    std::string pbuf;  // the result's protobuf bytes
};

// The scanner's reading of a text (cut at a NUL, as the scanner reads a C string).
inline Scan scan(std::string_view text) {
    const std::string c_text(text.substr(0, std::min(text.size(), text.find('\0'))));
    PgQueryScanResult result = pg_query_scan(c_text.c_str());
    Scan out;
    if (result.error) {
        out.error = true;
        out.message = result.error->message ? result.error->message : "";
        out.cursorpos = result.error->cursorpos;
    } else {
        out.pbuf.assign(result.pbuf.data, result.pbuf.len);
        wire::Reader reader(out.pbuf);
        wire::Field field;
        while (reader.next(field)) {
            if (field.number != pg::field::ScanResult::tokens || field.type != wire::Bytes) continue;
            Token t;
            wire::Reader tok(field.bytes);
            wire::Field tf;
            while (tok.next(tf)) {
                if (tf.type != wire::Varint) continue;
                const auto v = static_cast<std::uint32_t>(tf.varint);
                namespace token = pg::field::ScanToken;
                switch (tf.number) {
                    case token::start: t.start = v; break;
                    case token::end: t.end = v; break;
                    case token::token: t.token = v; break;
                    case token::keyword_kind: t.keyword_kind = v; break;
                    default: break;
                }
            }
            out.tokens.push_back(t);
        }
    }
    pg_query_free_scan_result(result);
    return out;
}

// The scanner's error position of a byte offset: 1 + the characters before it, each counted by its lead
// byte as PostgreSQL's pg_mbstrlen_with_len counts them in UTF-8.
inline int cursor_of(std::string_view text, std::size_t offset) {
    int chars = 0;
    std::size_t i = 0;
    while (i < offset && i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
        ++chars;
    }
    return chars + 1;
}

// What a token is, in terms both readers share: a name or keyword, a quoted name, a number, or the token's
// own number (strings of each kind, comments, parameters, operators and single characters).
enum : std::uint32_t { kWordClass = 1u << 20, kQuotedClass, kNumberClass };

inline std::uint32_t scanner_class(const Token& t, std::string_view text) {
    using namespace guard::detail;
    if (t.keyword_kind != 0) return kWordClass;
    if (t.token == kIdent) return t.start < text.size() && text[t.start] == '"' ? kQuotedClass : kWordClass;
    if (t.token == kIConst || t.token == kFConst) return kNumberClass;
    return static_cast<std::uint32_t>(t.token);
}

inline std::uint32_t model_class(const guard::Lexeme& t) {
    using namespace guard::detail;
    if (t.token == kWord) return kWordClass;
    if (t.token == kIdent) return kQuotedClass;
    if (t.token == kIConst || t.token == kFConst) return kNumberClass;
    return t.token;
}

// The scanner gives no true end for these two (it reports the length of the last rule's match).
inline bool end_is_reported(std::uint32_t token) {
    return token != guard::detail::kUSConst && token != guard::detail::kUIdent;
}

// Whether a model token is an escape string (E'...'), in which the scanner checks escapes the model does not.
inline bool is_escape_string(const guard::Lexeme& t, std::string_view text) {
    return t.token == guard::detail::kSConst && (text[t.begin] == 'e' || text[t.begin] == 'E');
}

inline std::string describe(std::string_view text, std::size_t begin, std::size_t end) {
    std::string out = "[" + std::to_string(begin) + "," + std::to_string(end) + ") ";
    if (begin <= end && end <= text.size()) {
        const std::string_view piece = text.substr(begin, std::min<std::size_t>(end - begin, 60));
        for (char c : piece) out += (c == '\n') ? std::string("\\n") : (c == '\r') ? std::string("\\r") : std::string(1, c);
    }
    return out;
}

// The first place where the model reads the text otherwise than the scanner, or "" when they agree: the same
// tokens with the same kinds, starts and ends, or the same error position. An error the scanner raises inside
// an escape string (a bad escape, which the model does not check) only needs the model to read a string there.
// Also checks the quick shape against the scanner's shape: the same nesting, and a depth estimate never below.
inline std::string disagreement(std::string_view text_in) {
    const std::string_view text = text_in.substr(0, std::min(text_in.size(), text_in.find('\0')));
    const Scan scanned = scan(text);
    const guard::ScanModelTokens model = guard::scan_model_tokens(text);
    if (scanned.error) {
        if (model.result.error_at) {
            const std::size_t at = *model.result.error_at;
            if (cursor_of(text, at) == scanned.cursorpos) return "";
            // An escape string the model finds unterminated, where the scanner stops earlier on a bad escape.
            const guard::Lexeme rest{guard::detail::kSConst, static_cast<std::uint32_t>(at),
                                     static_cast<std::uint32_t>(text.size())};
            if (is_escape_string(rest, text) && at + 1 < text.size() && text[at + 1] == '\'' &&
                (scanned.cursorpos == 0 || scanned.cursorpos > cursor_of(text, at)))
                return "";
        }
        for (const auto& t : model.tokens) {
            if (model.result.error_at && t.begin >= *model.result.error_at) break;
            if (!is_escape_string(t, text)) continue;
            if (scanned.cursorpos == 0 ||
                (scanned.cursorpos >= cursor_of(text, t.begin) && scanned.cursorpos <= cursor_of(text, t.end)))
                return "";
        }
        return "the scanner stops with \"" + scanned.message + "\" at character " +
               std::to_string(scanned.cursorpos) + ", the model " +
               (model.result.error_at ? "at character " + std::to_string(cursor_of(text, *model.result.error_at))
                                      : std::string("reads on"));
    }
    if (model.result.error_at)
        return "the model stops with an error at " + describe(text, *model.result.error_at, text.size()) +
               ", the scanner reads on";
    const std::size_t n = std::min(scanned.tokens.size(), model.tokens.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Token& s = scanned.tokens[i];
        const guard::Lexeme& m = model.tokens[i];
        const bool same = scanner_class(s, text) == model_class(m) && s.start == m.begin &&
                          (!end_is_reported(s.token) || s.end == m.end);
        if (!same)
            return "token " + std::to_string(i) + ": the scanner reads " + std::to_string(s.token) + " " +
                   describe(text, s.start, s.end) + ", the model " + std::to_string(m.token) + " " +
                   describe(text, m.begin, m.end);
    }
    if (scanned.tokens.size() != model.tokens.size())
        return "the scanner reads " + std::to_string(scanned.tokens.size()) + " tokens, the model " +
               std::to_string(model.tokens.size());
    const auto quick = guard::quick_shape(text);
    const guard::TokenShape exact = guard::token_shape(scanned.pbuf);
    if (!quick) return "no quick shape for a text the scanner reads";
    if (quick->nesting != exact.nesting || quick->estimated_depth < exact.estimated_depth)
        return "quick shape " + std::to_string(quick->nesting) + "/" + std::to_string(quick->estimated_depth) +
               " against the scanner's " + std::to_string(exact.nesting) + "/" +
               std::to_string(exact.estimated_depth);
    return "";
}

}  // namespace velmora::sql::scan_oracle

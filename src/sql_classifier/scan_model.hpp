// The model of the parser's scanner: one reading of a text's bytes, token by token, as PostgreSQL's scan.l (in
// the form libpg_query builds it, of the version the build links: 15 or 17) reads them, with the work the
// scanner spends reading parts of the text again (scan_model.cpp). Both readers of a text before the parser
// stand on it, in one pass: the check that bounds the scanner's time (by that rescan cost) and the quick reader
// of the token shape (quick_scan.cpp).
//
// The model places every token where the scanner does (strings of every kind with their continuations across
// lines, dollar quotes, quoted names, comments, numbers, parameters, names, operators and the signs split off
// them), and stops where the scanner stops with a lexical error: an unterminated literal, name or comment, a
// number or parameter with trailing junk, an empty quoted name, an operator of 64 bytes or more. It does not
// check the escapes inside an escape string (the scanner may refuse one there, within the string). The tests
// hold it against the scanner itself (pg_query_scan) on generated texts, and so does a libFuzzer harness.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql_classifier/guard.hpp"

namespace velmora::sql::guard {

// One token: its number in the scanner's numbering (shape.hpp's detail::Token: a character for single
// characters, kSConst for every quoted or dollar-quoted string, ...), and its bytes [begin, end). A name or a
// keyword is detail::kWord: the scanner gives IDENT or the keyword's own number.
struct Lexeme {
    std::uint32_t token = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Receives the tokens in text order.
class LexemeSink {
public:
    virtual void lexeme(const Lexeme& lexeme) = 0;

protected:
    ~LexemeSink() = default;
};

struct ScanModelResult {
    // The scanner's work beyond one pass, in bytes: every token that starts inside a run of operator
    // characters reads on to the end of the run (or, from "/*", of the run after it), and what follows the
    // token is read again. Counted up to the point where it passes the limit, or the scanner would stop.
    std::size_t rescan_cost = 0;
    bool over_limit = false;  // reading stopped once the cost passed the limit
    // Where the scanner stops with a lexical error: the byte offset of the token it reports.
    std::optional<std::size_t> error_at;
};

// Reads the text as the scanner does, handing each token to `sink` (when not null), until the end, a lexical
// error, or the rescan cost passing `rescan_limit`. Linear in the text's size: the reader's own work beyond one
// pass is at most the cost it counts, and it stops soon after the limit.
ScanModelResult read_like_scanner(std::string_view text, std::size_t rescan_limit, LexemeSink* sink);

// The two answers the classifier needs before the scanner runs, from one reading: whether the rescan cost
// passed the limit, and the quick token shape, never below the scanner's own (token_shape of its tokens): nothing
// when the reading stopped early, at an error or past the limit (the scanner then decides).
struct TextReading {
    bool over_limit = false;
    std::optional<TokenShape> shape;
};
// Each token also goes to `also`, when not null, as it is read.
TextReading read_text(std::string_view text, std::size_t rescan_limit, LexemeSink* also = nullptr);

}  // namespace velmora::sql::guard

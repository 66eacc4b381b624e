// The bounds on multi-column assignments, read from a text's tokens before the parser runs.
//
// In `UPDATE t SET (a, b, c) = ROW(1, 2, 3)` (and in ON CONFLICT ... DO UPDATE SET and MERGE's UPDATE SET) the
// parser hangs the same source expression under each target column, and every form of the tree made from it
// (protobuf, the tree unpacked for printing, and node equality's walk) writes the source out once per
// column: the tree grows with the columns times the source's size, which for a text of n bytes can be n²/16 (a
// 12 KiB text of short tokens took 15 s and 2.3 GB; 8,192 columns of one 16 KiB literal, 0.4 s, and of a 64 KiB
// one, seconds and gigabytes, or the process ended). So what the tree will hold is counted first, in the bytes it
// takes there: each token of a source, as many bytes as its node may take in the packed tree beyond its text
// (kTreeBytesPerToken) plus its text, times the columns of every assignment whose source holds it; a text past
// the bound is refused. No other part of the raw tree, and nothing the printer writes, holds a part of the text
// more than once (a search of the grammar's constructs with long literals found none on 15 and 17).
//
// The library's printer has a fault of its own in the same lists: it ends a multi-column assignment's column
// list where the list's position counted from the SET list's start equals its column count, so every one that
// is not first in the list takes the targets of all the assignments after it (`SET (a) = 1, (b) = 2, (c) = 3`
// prints as `SET (a) = 1, (b, c) = 2, (c) = 3`); the last one gets too few unless as many columns stand before
// it as its own (`SET x = 0, (a, b) = ROW(1, 2)` prints `(a) = ROW(1, 2)`). The text printed is another
// statement, and a list of n such assignments prints n²/2 columns. The same reading finds those lists, so they
// are refused before the parser runs.
#pragma once
#include <pg_query.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql_classifier/scan_model.hpp"

namespace velmora::sql::guard {

// What a token of a source counts for beyond its text: more than any token's node takes in the packed tree (the
// most found is 27 bytes, `x::char`'s cast to pg_catalog.bpchar; a name or a constant takes 10 to 20), so that a
// one-byte token counts 64.
inline constexpr std::size_t kTreeBytesPerToken = 63;
// The most bytes that multi-column assignments may put into the tree, over the whole statement, by that count:
// 32,768 copies of a one-byte token, or 2 MiB of a literal's copies; at the bound a call takes about 20 ms of
// parsing, printing and comparing, and some 5 MiB more.
inline constexpr std::size_t kMaxAssignmentBytes = std::size_t{2} << 20;

// Whether the linked library's printer gives a multi-column assignment the wrong columns wherever it does not
// start the SET list: the printers of PostgreSQL 15 and 17 do (16, not among the libraries checked, is taken to
// be alike), and a test holds this flag against the printer linked.
inline constexpr bool kPrinterMisplacesAssignmentColumns = PG_VERSION_NUM < 180000;

// Counts the copies' bytes over a token sequence, fed in text order, each token with its length in the text.
//
// Where a token's reading is not certain, the count takes the reading that counts more: a keyword written
// where the grammar takes a label (after `.` or AS) is a name, comments are left out (so a comment between IS
// DISTINCT and FROM does not part them), a CASE's END closes only a CASE opened at the same bracket depth (a
// select list's label may be either word), and a source that nothing ends runs to the text's end. A token's
// text is never shorter than what its value takes in the tree, whatever the token (an escape string, a Unicode
// escape string, a dollar quote, a bit or hex string, a long number, a string continued on the next line, which
// the tree holds as one, its parts without the white space between them), so its length is counted as is.
class AssignmentCopies {
public:
    // The words come last, from As on: after `.` or AS each of them is a label.
    enum class Token {
        Open, Close, Comma, Equals, Semicolon, Dot, Comment,
        As, Set, Where, From, Returning, When, Distinct, Case, End, Other
    };

    // The next token, of `bytes` in the text.
    void feed(Token token, std::size_t bytes) noexcept;
    // The bytes the tree will hold for the sources' copies, counted up to just past kMaxAssignmentBytes.
    std::size_t bytes() const noexcept { return bytes_; }
    // Whether a SET list holds a multi-column assignment the printer would give other columns: one that is
    // neither the list's first assignment nor its last after at least as many columns as its own.
    bool misprinted_list() const noexcept;

    // A token of the parser's scanner, by its number; the scan model numbers all but its words alike.
    static Token of_scanner(std::uint64_t token) noexcept;
    // A token of the scan model, whose words are told apart by their text.
    static Token of_lexeme(const Lexeme& lexeme, std::string_view text) noexcept;

private:
    // A SET's list of assignments, a multi-column assignment's target list, or its source; `depth` and `cases`
    // are the nesting of brackets and of CASE where it stands.
    enum class Kind : std::uint8_t { SetList, Targets, Source };
    struct Frame {
        Kind kind;
        bool clause_start;      // SetList: the next token starts an assignment
        std::uint32_t depth;
        std::uint32_t cases;
        std::size_t columns;    // Targets: columns so far; Source: the columns its source is copied for
        std::size_t product;    // the times a token here is written out: the columns of the sources around it, or 0
        // SetList: the target columns of the assignments before the current one, and the current one's (0 when
        // it is a single assignment).
        std::size_t columns_before;
        std::size_t multi_columns;
    };
    // A frame opens only at a deeper bracket level than the one below it (or beside it: a source over its list,
    // a target list), and open CASEs are kept one entry per bracket level: both stay within a few times the
    // nesting, which is refused past 50 before this count is read.
    static constexpr std::size_t kMaxFrames = 256;
    static constexpr std::size_t kMaxCaseLevels = 256;

    bool at_base(const Frame& frame) const noexcept { return frame.depth == depth_ && frame.cases == open_cases_; }
    static bool ends_list(Token token, Token previous) noexcept;
    static bool last_misprinted(const Frame& list) noexcept;
    void count_token(std::size_t bytes) noexcept;
    void push(const Frame& frame) noexcept;
    void pop() noexcept;
    void next_clause(Frame& list) noexcept;
    void open_set_list() noexcept;

    Frame frames_[kMaxFrames];  // only those below frame_count_ are read
    std::size_t frame_count_ = 0;
    std::uint32_t depth_ = 0;
    // The CASEs still open: for each bracket depth that holds some, innermost last, the depth and how many.
    struct CaseLevel {
        std::uint32_t depth;
        std::uint32_t open;
    };
    CaseLevel case_levels_[kMaxCaseLevels];  // only those below case_level_count_ are read
    std::size_t case_level_count_ = 0;
    std::uint32_t open_cases_ = 0;  // over all levels
    std::size_t awaiting_equals_ = 0;  // the columns of a target list just closed, until the next token
    Token previous_ = Token::Other;
    std::size_t bytes_ = 0;
    bool misprinted_ = false;  // a list already closed held an assignment the printer gets wrong
};

// Feeds the tokens of the scanner's result (its protobuf bytes) for a text of `text_bytes` to `count`, each as
// long as the text up to the next token, which is never shorter than the token.
void feed_scanner_tokens(AssignmentCopies& count, std::string_view scan_result, std::size_t text_bytes) noexcept;

}  // namespace velmora::sql::guard

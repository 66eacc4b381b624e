// The shape checks that keep the parser's recursive steps within a small stack. The parser builds its
// output tree recursively and the deparser prints it recursively, one stack frame (or several) per tree
// level, so a hostile text such as a chain of thousands of `+` terms would overflow the stack and take
// the process down. Two checks stand in front of them:
//
//  - before parsing, over the text's tokens: the nesting of parentheses and brackets, and an upper
//    estimate of the tree depth the parser will build. A quick reader of the text's bytes, which reads it
//    as the scanner does (scan_model.hpp), answers for texts well within the bounds; the parser's scanner
//    decides every other text;
//  - before deparsing, over the parse tree itself: its exact nesting height.
//
// A third check, over the text's bytes before anything else, bounds the scanner's time rather than its stack.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmora::sql::guard {

// The estimate before parsing may not exceed this: the parser's tree conversion takes about 350 bytes of
// stack per level, so this stays within about 400 KiB.
inline constexpr int kMaxEstimatedDepth = 1000;
// The parse tree's nesting height may not exceed this before deparsing: the deparser (with the tree's
// unpacking before it) takes about 1 KiB of stack per level of nesting, so this stays within about 400 KiB.
inline constexpr int kMaxTreeHeight = 400;

struct TokenShape {
    int nesting = 0;          // deepest nesting of parentheses and brackets
    int estimated_depth = 0;  // upper estimate of the parse tree's depth, in tree levels
};

// Reads the token list of the scanner's result (its protobuf bytes).
TokenShape token_shape(std::string_view scan_result);

// Whether a shape is within the bounds: no deeper nesting than allowed, no deeper estimated tree.
inline bool within_bounds(const TokenShape& shape, int max_nesting) {
    return shape.nesting <= max_nesting && shape.estimated_depth <= kMaxEstimatedDepth;
}

// The work the parser's scanner spends reading parts of the text again, in bytes (the scan model's rescan
// cost, scan_model.hpp): runs of operator characters that hold comment starts, or whose trailing `+` and `-`
// the scanner splits off, are read once per token they hold, so their cost grows with the square of their
// length. A text whose rescan cost exceeds this many bytes per byte of text (beyond a small allowance) is
// refused before the scanner sees it, so every accepted text is scanned in time linear in its size.
inline constexpr std::size_t kMaxRescanPerByte = 8;
inline constexpr std::size_t kRescanAllowance = 1 << 16;

// The nesting height of a parse result (its protobuf bytes), read by the schema of the generated numbers: only
// fields that hold messages count, never a text. Iterative and linear in the size, so any input is safe.
int tree_height(std::string_view parse_result);

}  // namespace velmora::sql::guard

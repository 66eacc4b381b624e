// The text rules every core shares: UTF-8 decoding (one decoder, with the error details a reader of
// outside bytes reports), the Unicode White_Space property, trimming and blank checks, ASCII case folding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::base {

// True for the code points with the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Why a byte sequence is not UTF-8, in the words Python's decoder uses. `start`..`end` are the byte offsets
// of the offending sequence in the whole text.
struct Utf8Error {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
    bool truncated = false;   // the text ends inside a sequence that was valid so far ("unexpected end of data")
};

// One decoded code point and its length in bytes.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 1;
};

// Decodes the code point starting at text[at] strictly (no overlong forms, no surrogates, nothing above
// U+10FFFF), or says why it cannot. at < text.size().
struct Utf8Step {
    Utf8Char ch;
    std::optional<Utf8Error> error;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t at) noexcept;

// The first error of the text, or nothing when it is all valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept;

// Decodes the code point at text[at] of a text already known to be valid UTF-8 (every Python str's UTF-8
// form); a byte that starts no valid sequence decodes as itself, one byte long, so a walk always advances.
Utf8Char decode_valid_utf8_at(std::string_view text, std::size_t at) noexcept;

// The text with Unicode white space removed from both ends. The input must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// True when the text is empty or holds only Unicode white space. A text that opens with a visible ASCII
// character (the usual topic or name) is settled by that byte alone.
inline bool is_blank(std::string_view text) noexcept {
    if (!text.empty() && text[0] > ' ' && text[0] < '\x7f') return false;
    return trim_unicode_white_space(text).empty();
}

// True when the texts are equal once ASCII letters are folded to lower case (SQL keywords and column names);
// other bytes must match exactly.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace velmora::base

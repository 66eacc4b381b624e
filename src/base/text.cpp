// UTF-8 decoding and the white-space rules of text.hpp.
#include "base/text.hpp"

namespace velmora::base {
namespace {

constexpr std::string_view kInvalidStart = "invalid start byte";
constexpr std::string_view kInvalidContinuation = "invalid continuation byte";
constexpr std::string_view kUnexpectedEnd = "unexpected end of data";

unsigned char byte_at(std::string_view text, std::size_t i) noexcept { return static_cast<unsigned char>(text[i]); }

}  // namespace

// The accepted ranges follow the Unicode table of well-formed byte sequences: the second byte's range
// depends on the first byte (E0, ED, F0 and F4 narrow it); every later byte is 80..BF. Errors cover the
// maximal valid prefix, as CPython reports them.
Utf8Step decode_utf8_at(std::string_view text, std::size_t at) noexcept {
    const unsigned char b = byte_at(text, at);
    if (b < 0x80) return {{b, 1}, std::nullopt};
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {{0xFFFD, 1}, Utf8Error{at, at + 1, kInvalidStart}};
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (at + k >= text.size()) return {{0xFFFD, k}, Utf8Error{at, text.size(), kUnexpectedEnd, true}};
        const unsigned char x = byte_at(text, at + k);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (x < min || x > max) return {{0xFFFD, k}, Utf8Error{at, at + k, kInvalidContinuation}};
        c = (c << 6) | (x & 0x3F);
    }
    return {{c, n}, std::nullopt};
}

std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (byte_at(text, i) < 0x80) {
            ++i;
            continue;
        }
        Utf8Step step = decode_utf8_at(text, i);
        if (step.error) return step.error;
        i += step.ch.length;
    }
    return std::nullopt;
}

Utf8Char decode_valid_utf8_at(std::string_view text, std::size_t at) noexcept {
    const unsigned char b = byte_at(text, at);
    if (b < 0x80) return {b, 1};
    Utf8Step step = decode_utf8_at(text, at);
    if (step.error) return {b, 1};
    return step.ch;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Utf8Char ch = decode_valid_utf8_at(text, begin);
        if (!is_unicode_white_space(ch.code)) break;
        begin += ch.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (byte_at(text, start) & 0xC0) == 0x80) --start;
        if (!is_unicode_white_space(decode_valid_utf8_at(text, start).code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace velmora::base

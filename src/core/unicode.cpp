#include "core/unicode.hpp"

namespace velmora::core {
namespace {

// Decodes the code point starting at text[i]; sets len to its byte length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) noexcept {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) { len = 1; return b; }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) { len = 1; return 0xFFFD; }
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    len = n;
    return c;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 1;
        if (!is_unicode_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 1;
        if (!is_unicode_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace velmora::core

// UTF-8 helpers shared by the engine: white-space trimming for blank checks.
#pragma once
#include <cstdint>
#include <string_view>

namespace velmora::core {

// True for the code points with the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The text with Unicode white space removed from both ends. The input must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// True when the text is empty or holds only Unicode white space.
inline bool is_blank(std::string_view text) noexcept { return trim_unicode_white_space(text).empty(); }

}  // namespace velmora::core

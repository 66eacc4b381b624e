// The one escape table: how a character is written inside a double-quoted text. JSON string bodies (the
// attributes the cores write) use the five short escapes; quoted texts in messages and reprs also write
// NUL as \0 and leave the other unprintable characters to their caller, which writes them as \u{hex}.
#pragma once
#include <string>
#include <string_view>

namespace velmora::base {

enum class EscapeStyle { Json, Quoted };

// The short escape of the character in that style, or an empty view when it has none.
std::string_view short_escape(char32_t c, EscapeStyle style) noexcept;

// Appends the text as the body of a JSON string: backslash, quote, newline, carriage return and tab
// escaped, every other byte as it is.
void append_json_string_body(std::string& out, std::string_view text);

}  // namespace velmora::base

// The escape table of escape.hpp.
#include "base/escape.hpp"

namespace velmora::base {

std::string_view short_escape(char32_t c, EscapeStyle style) noexcept {
    switch (c) {
        case '\\': return "\\\\";
        case '"': return "\\\"";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        // Only the Quoted style writes NUL as \0; in Json style NUL gets the empty view, so
        // append_json_string_body copies the NUL byte unchanged.
        case 0: return style == EscapeStyle::Quoted ? "\\0" : std::string_view();
        default: return {};
    }
}

void append_json_string_body(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 8);
    for (char c : text) {
        // The cast keeps a byte above 0x7F at its own value rather than sign-extended; such bytes
        // match no case and are copied, so UTF-8 passes through whole.
        std::string_view e = short_escape(static_cast<unsigned char>(c), EscapeStyle::Json);
        if (e.empty()) out += c;
        else out += e;
    }
}

}  // namespace velmora::base

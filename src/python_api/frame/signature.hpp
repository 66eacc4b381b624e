// Parameter descriptions, derived at compile time from the text-signature literal that also becomes the
// callable's documentation, so the two can never disagree.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace velmora::py {

// A string literal usable as a template argument.
template <std::size_t N>
struct Lit {
    char chars[N]{};
    constexpr Lit(const char (&s)[N]) { std::copy_n(s, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
    constexpr const char* c_str() const { return chars; }
};

inline constexpr std::size_t kMaxParams = 12;

struct ArgSpec {
    std::string_view function_name;   // "__new__" for constructors
    std::array<std::string_view, kMaxParams> names{};  // positional names, then keyword-only names
    std::size_t positional = 0;
    std::size_t required = 0;
    std::size_t keyword_only = 0;
    constexpr std::size_t total() const { return positional + keyword_only; }
};

// Index of the first `c` at or after `from`, or the size of the text. Hand-written: the library's find is
// not a constant expression under the sanitizers.
consteval std::size_t index_of(std::string_view text, char c, std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (text[i] == c) return i;
    return text.size();
}

// Parses "name($self, a, b=1, *, c=None)" or, for a constructor, "Class(a, b=1)".
consteval ArgSpec parse_signature(std::string_view sig, bool constructor) {
    ArgSpec spec;
    std::size_t open = index_of(sig, '(');
    spec.function_name = constructor ? std::string_view("__new__") : sig.substr(0, open);
    std::string_view params = sig.substr(open + 1, sig.size() - open - 2);
    bool kw_only = false;
    bool seen_optional = false;
    std::size_t pos = 0;
    while (pos < params.size()) {
        std::size_t comma = index_of(params, ',', pos);
        std::string_view p = params.substr(pos, comma - pos);
        pos = comma + 2;  // skip ", "
        if (p == "$self") continue;
        if (p == "*") {
            kw_only = true;
            continue;
        }
        std::size_t eq = index_of(p, '=');
        bool optional = eq != p.size();
        std::string_view name = p.substr(0, eq);
        if (spec.total() >= kMaxParams) throw "too many parameters";
        spec.names[spec.total()] = name;
        if (kw_only) {
            if (!optional) throw "required keyword-only parameters are not supported";
            ++spec.keyword_only;
        } else {
            if (!optional) {
                if (seen_optional) throw "a required parameter follows an optional one";
                ++spec.required;
            } else {
                seen_optional = true;
            }
            ++spec.positional;
        }
    }
    return spec;
}

}  // namespace velmora::py

// Byte classes of the text readers as 256-entry tables made at compile time: the readers test every byte of a
// statement, and a table look-up costs less than a strchr over the class's characters or a chain of ranges.
#pragma once
#include <array>
#include <string_view>

namespace velmora::sql::guard::detail {

class ByteClass {
public:
    constexpr ByteClass() = default;
    constexpr ByteClass(std::string_view chars) {
        for (const char c : chars) members_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool operator()(unsigned char c) const { return members_[c]; }

    constexpr ByteClass with_range(unsigned char first, unsigned char last) const {
        ByteClass out = *this;
        for (unsigned c = first; c <= last; ++c) out.members_[c] = true;
        return out;
    }
    constexpr ByteClass with(const ByteClass& other) const {
        ByteClass out = *this;
        for (unsigned c = 0; c < 256; ++c) out.members_[c] = out.members_[c] || other.members_[c];
        return out;
    }

private:
    std::array<bool, 256> members_{};
};

// The characters the scanner reads as one operator when they run together (':' is not among them: "::" and
// ":=" are tokens of their own).
inline constexpr ByteClass kOperatorChar("~!@#^&|`?+-*/%<>=");
// Letters, '_' and every byte of a multi-byte UTF-8 character: what may start a name or keyword.
inline constexpr ByteClass kNameStart = ByteClass("_").with_range('a', 'z').with_range('A', 'Z').with_range(0x80, 0xff);
// What may follow within a name or keyword.
inline constexpr ByteClass kNameRest = kNameStart.with(ByteClass("$")).with_range('0', '9');

}  // namespace velmora::sql::guard::detail

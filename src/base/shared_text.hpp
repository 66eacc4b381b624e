// An immutable text shared by counted reference: records that carry the same long text (a JSON bounds list,
// a bucket-count list) hold one buffer between them, and copying such a record copies no characters.
#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora::base {

class SharedText {
public:
    SharedText() noexcept = default;  // the empty text, without a buffer
    explicit SharedText(std::string text)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}

    const std::string& str() const noexcept { return text_ ? *text_ : empty(); }
    std::string_view view() const noexcept { return str(); }
    operator const std::string&() const noexcept { return str(); }

    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

private:
    static const std::string& empty() noexcept {
        static const std::string text;
        return text;
    }
    std::shared_ptr<const std::string> text_;
};

}  // namespace velmora::base

// same_tree: two JSON parse results compared with their location members left out.
#include "sql_classifier/printed_form.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "sql_classifier/pg_query_numbers.hpp"

namespace velmora::sql::printed {
namespace {

constexpr std::size_t kKeys = std::size(pg::kLayoutJsonKeys);

// `"key":` for each location key.
struct Patterns {
    std::array<char[40], kKeys> text{};
    std::array<std::size_t, kKeys> size{};
    constexpr Patterns() {
        for (std::size_t k = 0; k < kKeys; ++k) {
            const std::string_view key = pg::kLayoutJsonKeys[k];
            std::size_t n = 0;
            text[k][n++] = '"';
            for (const char c : key) text[k][n++] = c;
            text[k][n++] = '"';
            text[k][n++] = ':';
            size[k] = n;
        }
    }
};
constexpr Patterns kPatterns;
static_assert([] {
    for (const char* key : pg::kLayoutJsonKeys)
        if (std::string_view(key).size() + 3 > sizeof(Patterns{}.text[0])) return false;
    return true;
}());

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON text with its location members cut out, read as a run of pieces. A key stands between an unescaped
// '"' and '":', and the keys are names, so `"location":` is the key `location` wherever it is found: inside a
// string a '"' is escaped, and a string value is never followed by ':'. Only a number value is cut (the
// tablespace's `location` is a directory, a string, and stays).
class Pieces {
public:
    explicit Pieces(std::string_view json) noexcept : json_(json) {
        for (std::size_t k = 0; k < kKeys; ++k) next_[k] = find(k, 0);
    }

    // The next piece of the text without location members (empty when two cuts meet); false at the end.
    bool next(std::string_view& piece) noexcept {
        if (at_ >= json_.size()) return false;
        std::size_t k = 0;
        for (std::size_t i = 1; i < kKeys; ++i)
            if (next_[i] < next_[k]) k = i;
        std::size_t begin = next_[k];
        if (begin >= json_.size()) {
            piece = json_.substr(at_);
            at_ = json_.size();
            return true;
        }
        std::size_t end = begin + kPatterns.size[k];
        if (json_[end] == '-') ++end;
        while (end < json_.size() && is_digit(json_[end])) ++end;
        next_[k] = find(k, end);
        // The member goes with the comma that separates it: the one before it, or after an object's first
        // member the one after it, so that both texts lose the same bytes whether or not the other has it.
        if (begin > 0 && json_[begin - 1] == ',') {
            --begin;
        } else if (end < json_.size() && json_[end] == ',') {
            ++end;
        }
        piece = json_.substr(at_, begin - at_);
        at_ = end;
        return true;
    }

private:
    // The offset of the next `"key":` with a number after it, at or after `from`; the text's size when none.
    std::size_t find(std::size_t k, std::size_t from) const noexcept {
        const char* pattern = kPatterns.text[k];
        const std::size_t len = kPatterns.size[k];
        while (from < json_.size()) {
            const void* hit = memmem(json_.data() + from, json_.size() - from, pattern, len);
            if (!hit) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - json_.data());
            const std::size_t value = at + len;
            if (value < json_.size() && (is_digit(json_[value]) || json_[value] == '-')) return at;
            from = value;
        }
        return json_.size();
    }

    std::string_view json_;
    std::size_t at_ = 0;
    std::array<std::size_t, kKeys> next_{};
};

}  // namespace

bool same_tree(std::string_view a, std::string_view b) noexcept {
    Pieces left(a), right(b);
    std::string_view l, r;
    bool more_left = true, more_right = true;
    for (;;) {
        while (l.empty() && (more_left = left.next(l))) {
        }
        while (r.empty() && (more_right = right.next(r))) {
        }
        if (!more_left || !more_right) return !more_left && !more_right;
        const std::size_t n = l.size() < r.size() ? l.size() : r.size();
        if (std::memcmp(l.data(), r.data(), n) != 0) return false;
        l.remove_prefix(n);
        r.remove_prefix(n);
    }
}

}  // namespace velmora::sql::printed

// same_tree and same_statement: two JSON parse results compared with their location members left out, and
// with the printed-form differences of kSameStatementForms taken out of both.
#include "sql_classifier/same_forms.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// The JSON of the library names every node by a member `{"Kind":{`. A '"' after '{' always opens a key: inside a
// string every '"' is escaped, so the pattern is found only where the tree has such a node.
using Cut = std::pair<std::size_t, std::size_t>;  // [begin, end) of the text left out

// The offset just past the string that opens at `at` (a '"'), or npos when there is none.
std::size_t past_string(std::string_view json, std::size_t at) {
    if (at >= json.size() || json[at] != '"') return std::string_view::npos;
    for (std::size_t i = at + 1; i < json.size(); ++i) {
        if (json[i] == '\\') {
            ++i;
        } else if (json[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The offset just past the member `"key":<string>,` that starts at `at`, or `at` when there is none.
std::size_t past_string_member(std::string_view json, std::size_t at, std::string_view key) {
    if (json.substr(at, key.size()) != key) return at;
    const std::size_t end = past_string(json, at + key.size());
    if (end == std::string_view::npos || end >= json.size() || json[end] != ',') return at;
    return end + 1;
}

// A member cut with the comma that separates it from the next member, or else from the one before.
Cut member_cut(std::string_view json, std::size_t begin, std::size_t end) {
    if (end < json.size() && json[end] == ',') return {begin, end + 1};
    if (begin > 0 && json[begin - 1] == ',') return {begin - 1, end};
    return {begin, end};
}

// An option's value TRUE, left out wherever an option (a DefElem) has it right after its name: what is left is
// the option without a value, which PostgreSQL reads as TRUE. TRUE is written in two trees: the keyword form of
// an option (`FREEZE`, `CSV HEADER`) makes the boolean true, the option with its value (`HEADER TRUE`,
// `HEADER 'true'`) makes the text "true".
constexpr std::string_view kOptionNode = R"({"DefElem":{)";
constexpr std::string_view kCommentNode = R"({"CommentStmt":{)";

void cut_true_option_values(std::string_view json, std::vector<Cut>& cuts) {
    constexpr std::string_view kNode = kOptionNode;
    constexpr std::string_view kTrue[] = {R"("arg":{"Boolean":{"boolval":true}})", R"("arg":{"String":{"sval":"true"}})"};
    for (std::size_t at = json.find(kNode); at != std::string_view::npos; at = json.find(kNode, at + 1)) {
        std::size_t member = past_string_member(json, at + kNode.size(), R"("defnamespace":)");
        const std::size_t after_name = past_string_member(json, member, R"("defname":)");
        if (after_name == member) continue;
        for (const std::string_view value : kTrue)
            if (json.substr(after_name, value.size()) == value)
                cuts.push_back(member_cut(json, after_name, after_name + value.size()));
    }
}

// An empty comment, left out of a COMMENT statement (its last member): what is left is the comment removed.
void cut_empty_comments(std::string_view json, std::vector<Cut>& cuts) {
    constexpr std::string_view kNode = kCommentNode;
    constexpr std::string_view kEmpty = R"("comment":"")";
    for (std::size_t at = json.find(kNode); at != std::string_view::npos; at = json.find(kNode, at + 1)) {
        // The end of the statement's object: its brackets counted, strings skipped.
        std::size_t i = at + kNode.size(), depth = 1;
        while (i < json.size() && depth > 0) {
            const char c = json[i];
            if (c == '"') {
                i = past_string(json, i);
                if (i == std::string_view::npos) return;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++i;
        }
        if (depth != 0) return;
        const std::size_t close = i - 1;
        if (close >= kEmpty.size() && json.substr(close - kEmpty.size(), kEmpty.size()) == kEmpty)
            cuts.push_back(member_cut(json, close - kEmpty.size(), close));
    }
}

// The text with the rows of kSameStatementForms taken out, in the table's order.
std::string without_same_forms(std::string_view json) {
    using Rule = void (*)(std::string_view, std::vector<Cut>&);
    constexpr Rule kRules[] = {cut_true_option_values, cut_empty_comments};
    static_assert(std::size(kRules) == std::size(kSameStatementForms), "one rule per row of the table");
    std::vector<Cut> cuts;
    for (const Rule rule : kRules) rule(json, cuts);
    std::sort(cuts.begin(), cuts.end());
    std::string out;
    out.reserve(json.size());
    std::size_t at = 0;
    for (const Cut& cut : cuts) {
        if (cut.first < at) continue;  // rules never overlap; were they to, the first cut stands
        out.append(json.substr(at, cut.first - at));
        at = cut.second;
    }
    out.append(json.substr(at));
    return out;
}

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

bool same_statement(std::string_view a, std::string_view b) {
    if (same_tree(a, b)) return true;
    if (!holds_same_form_nodes(a) && !holds_same_form_nodes(b)) return false;
    return same_tree(without_same_forms(a), without_same_forms(b));
}

bool holds_same_form_nodes(std::string_view json) noexcept {
    return json.find(kOptionNode) != std::string_view::npos || json.find(kCommentNode) != std::string_view::npos;
}

}  // namespace velmora::sql::printed

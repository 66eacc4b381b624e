// The reading of a JSON parse result: how many statements it holds, and the kind of the first.
#include "sql_classifier/printed_form.hpp"

namespace velmora::sql::printed {

namespace {

// Strips a member `,"key":digits` (or `"key":digits` at the start) from the end of `text`; whether it was there.
bool strip_number_member(std::string_view& text, std::string_view key) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
    if (end == text.size()) return false;
    std::string_view before = text.substr(0, end);
    if (before.ends_with('-')) before.remove_suffix(1);
    if (!before.ends_with(key)) return false;
    before.remove_suffix(key.size());
    if (before.ends_with(',')) before.remove_suffix(1);
    text = before;
    return true;
}

}  // namespace

JsonStatements read_statements(std::string_view json) {
    // {"version":N,"stmts":[{"stmt":{"SelectStmt":{...}},"stmt_location":N,"stmt_len":N},...]}. The parser
    // writes the members of a statement in this order and leaves out the zero ones, so the list is read from
    // its two ends, in constant time: the first statement's kind from the front, and from the back the last
    // statement's location. The grammar gives the first statement location 0 and each later one the offset
    // after its semicolon (the printer writes no semicolon before a statement), and a number just before a
    // statement's closing brace can only be one of these two members: the tree's own members lie within "stmt".
    JsonStatements out;
    constexpr std::string_view kHead = "\"stmts\":[{\"stmt\":{\"";
    const std::size_t at = json.find(kHead);
    if (at == std::string_view::npos) return out;
    const std::size_t node_begin = at + kHead.size() - 2;
    const std::size_t name_end = json.find('"', node_begin + 2);
    if (name_end == std::string_view::npos || !json.ends_with("}]}")) return out;
    std::string_view rest = json.substr(node_begin, json.size() - 3 - node_begin);  // up to the last "}"
    strip_number_member(rest, "\"stmt_len\":");
    out.count = strip_number_member(rest, "\"stmt_location\":") ? 2 : 1;
    if (out.count == 1) out.first_kind = json.substr(node_begin + 2, name_end - node_begin - 2);
    return out;
}

}  // namespace velmora::sql::printed

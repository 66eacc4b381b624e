// The reading of a JSON parse tree: its statements, and a statement's tree without source locations.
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
    // statement's location. Only a statement after the first has one above zero (the printer writes no text
    // before the statement), and a number just before a statement's closing brace can only be one of these
    // two members: the tree's own members all lie within "stmt".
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
    if (out.count == 1) {
        out.first_kind = json.substr(node_begin + 2, name_end - node_begin - 2);
        out.first_node = rest;
    }
    return out;
}

std::string without_locations(std::string_view json) {
    constexpr std::string_view kKey = "\"location\":";
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < json.size()) {
                out += json[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"' && json.substr(i, kKey.size()) == kKey) {
            std::size_t end = i + kKey.size();
            if (end < json.size() && json[end] == '-') ++end;
            const std::size_t digits = end;
            while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
            if (end > digits) {  // a number: a source location (a tablespace's "location" is a string)
                if (end < json.size() && json[end] == ',') {
                    ++end;
                } else if (!out.empty() && out.back() == ',') {
                    out.pop_back();
                }
                i = end - 1;
                continue;
            }
        }
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

}  // namespace velmora::sql::printed

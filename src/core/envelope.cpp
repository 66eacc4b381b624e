// Envelopes: payload ids, causality ids, copies with other taint marks and the faults of a record asked to
// hold what it cannot.
#include "core/envelope.hpp"

#include <algorithm>

#include "base/fault.hpp"

namespace velmora::core {

// Digits are written right to left over twenty zeros, so 42 gives eighteen zeros then "42", and 0
// stays all zeros; the widest 64-bit value also has twenty digits.
std::string decimal20(std::uint64_t n) {
    std::string out(20, '0');
    for (std::size_t i = 20; n != 0; n /= 10) out[--i] = static_cast<char>('0' + n % 10);
    return out;
}

std::string route_payload_id(std::string_view display, std::uint64_t seq) {
    std::string out;
    out.reserve(display.size() + 21);
    out += display;
    out += ':';
    out += decimal20(seq);
    return out;
}

std::optional<ParsedPayloadId> parse_route_payload_id(std::string_view id) noexcept {
    // The last 21 bytes must be ':' and twenty digits; everything before them is the display text,
    // which may itself hold colons or be empty.
    if (id.size() < 21 || id[id.size() - 21] != ':') return std::nullopt;
    std::uint64_t seq = 0;
    for (char c : id.substr(id.size() - 20)) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Twenty digits can exceed UINT64_MAX, as "99999999999999999999" does; seq * 10 + digit
        // fits only while seq <= (UINT64_MAX - digit) / 10.
        if (seq > (UINT64_MAX - digit) / 10) return std::nullopt;  // more than any sequence number
        seq = seq * 10 + digit;
    }
    return ParsedPayloadId{id.substr(0, id.size() - 21), seq};
}

// The slower search behind fixed_text_code's address match: compares characters, and a text
// outside the table reaches base::internal_fault with the text quoted.
unsigned text_code_by_content(std::span<const std::string_view> table, std::string_view text, std::string_view what) {
    for (unsigned i = 0; i < table.size(); ++i)
        if (table[i] == text) return i;
    base::internal_fault("envelope " + std::string(what) + " outside the fixed texts: \"" + std::string(text) + "\"");
}

unsigned capability_list_code_by_content(std::span<const std::string_view> list) {
    for (unsigned i = 0; i < std::size(kCapabilityLists); ++i)
        if (std::ranges::equal(kCapabilityLists[i], list)) return i;
    std::string names;
    for (std::string_view name : list) names += (names.empty() ? "" : ", ") + std::string(name);
    base::internal_fault("envelope capability list outside the fixed lists: [" + names + "]");
}

void time_out_of_range(std::uint64_t ms) {
    base::internal_fault("envelope time past 48 bits: " + std::to_string(ms) + " ms");
}

std::string ClosedEnvelope::payload_id() const {
    if (payload_id_text()) return *payload_id_text();
    return route_payload_id(route->display(), seq_source);
}

PayloadRef ClosedEnvelope::payload_ref() const {
    return PayloadRef{payload_id(), logical_length_bytes(), std::string(codec_id.view()), std::string(inline_bytes().view())};
}

// When lineage is present its causality id is returned even if absent, and the control epoch is
// not consulted; a control loop's tick sets both to the same text.
std::optional<std::string> ClosedEnvelope::causality_id() const {
    if (lineage()) return lineage()->causality_id;
    if (auto epoch = control_epoch()) return "control-epoch-" + decimal20(*epoch);
    return std::nullopt;
}

namespace {

// True when `text` is the route-formed id of that display text and number; builds no text, so that releasing
// a payload never allocates.
bool is_route_formed_id(std::string_view text, std::string_view display, std::uint64_t seq) noexcept {
    auto parsed = parse_route_payload_id(text);
    return parsed && parsed->seq == seq && parsed->display == display && text.size() == display.size() + 21;
}

}  // namespace

bool same_payload_id(const ClosedEnvelope& a, const ClosedEnvelope& b) noexcept {
    const bool formed_a = a.route_formed_id(), formed_b = b.route_formed_id();
    // Two route-formed ids match on the number and on the route, the same object or an equal
    // display text; a mixed pair parses the own text, so "r:" with 5 in twenty digits matches
    // route "r" with seq 5.
    if (formed_a && formed_b)
        return a.seq_source == b.seq_source && (a.route == b.route || a.route->display() == b.route->display());
    if (!formed_a && !formed_b) return *a.payload_id_text() == *b.payload_id_text();
    if (formed_a) return is_route_formed_id(*b.payload_id_text(), a.route->display(), a.seq_source);
    return is_route_formed_id(*a.payload_id_text(), b.route->display(), b.seq_source);
}

Envelope with_taints(const ClosedEnvelope& e, TaintList taints) {
    // The copy starts with no references and outside any payload room, since its place fields
    // start afresh, and its extras are copied deep.
    auto copy = make_envelope(e);
    copy->taints = std::move(taints);
    return copy;
}

}  // namespace velmora::core

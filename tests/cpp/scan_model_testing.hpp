// The scan model's readings whole, for the tests and the fuzz harnesses: every token of a text, its rescan
// cost alone, and its quick token shape alone. The classifier reads a text once for all of them
// (read_text), so these stay out of its headers; each is a thin call of that public reading.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sql_classifier/guard.hpp"
#include "sql_classifier/scan_model.hpp"

namespace velmora::sql::guard {

// The model's tokens of a whole text, with the result of the reading.
struct ScanModelTokens {
    std::vector<Lexeme> tokens;
    ScanModelResult result;
};

inline ScanModelTokens scan_model_tokens(std::string_view text) {
    class Collector final : public LexemeSink {
    public:
        explicit Collector(std::vector<Lexeme>& out) : out_(out) {}
        void lexeme(const Lexeme& lexeme) override { out_.push_back(lexeme); }

    private:
        std::vector<Lexeme>& out_;
    };
    ScanModelTokens out;
    Collector collector(out.tokens);
    out.result = read_like_scanner(text, static_cast<std::size_t>(-1), &collector);
    return out;
}

// The rescan cost (ScanModelResult::rescan_cost), counted until soon after it passes `limit`.
inline std::size_t scan_rescan_cost(std::string_view text, std::size_t limit) {
    return read_like_scanner(text, limit, nullptr).rescan_cost;
}

// The shape read straight from the text by the scan model, never below token_shape's answer for the same text
// and of the same nesting; nothing when the scanner would stop on the text with an error (the caller then scans).
inline std::optional<TokenShape> quick_shape(std::string_view text) {
    return read_text(text, static_cast<std::size_t>(-1), nullptr).shape;
}

}  // namespace velmora::sql::guard

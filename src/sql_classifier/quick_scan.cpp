// The quick reader: the token shape of a text straight from the scan model's tokens (scan_model.hpp), without
// the parser's scanner (which packs every token into a protobuf message and costs more than a tenth of a whole
// classification).
//
// The model places every token where the scanner does, so the shape differs from the scanner's in one way
// only: a word counts as "some keyword", which may deepen the tree, unless it is one of the keywords the shape
// tells apart, where the scanner knows which words are plain names. Its estimate is therefore never below the
// scanner's. A text the scanner would stop on with an error gets no quick shape: the scanner then answers.
#include <optional>
#include <string_view>

#include "sql_classifier/guard.hpp"
#include "sql_classifier/scan_model.hpp"
#include "sql_classifier/shape.hpp"

namespace velmora::sql::guard {
namespace {

using namespace detail;

// The token number of a word: the keywords the shape tells apart, else "some keyword or name".
std::uint64_t word_token(std::string_view word) {
    if (word.size() < 2 || word.size() > 9) return kAnyKeyword;
    char lower[10] = {};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c >= 0x80) return kAnyKeyword;
        lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    const std::string_view w(lower, word.size());
    struct Keyword {
        std::string_view text;
        std::uint64_t token;
    };
    static constexpr Keyword keywords[] = {
        {"and", kAnd},   {"or", kOr},       {"when", kWhen},           {"then", kThen},   {"else", kElse},
        {"case", kCase}, {"end", kEnd},     {"union", kUnion},         {"except", kExcept},
        {"join", kJoin}, {"between", kBetween}, {"intersect", kIntersect},
    };
    for (const auto& k : keywords)
        if (k.text == w) return k.token;
    return kAnyKeyword;
}

// Feeds the model's tokens to the shape counter as the scanner's would be (comments never count).
class ShapeSink final : public LexemeSink {
public:
    ShapeSink(std::string_view text, LexemeSink* also) : text_(text), also_(also) {}

    void lexeme(const Lexeme& t) override {
        if (also_) also_->lexeme(t);
        switch (t.token) {
            case kWord: counter_.feed(word_token(text_.substr(t.begin, t.end - t.begin))); return;
            case kSqlComment:
            case kCComment: return;
            default: counter_.feed(t.token); return;
        }
    }
    const TokenShape& shape() const { return counter_.shape(); }

private:
    std::string_view text_;
    LexemeSink* also_;
    ShapeCounter counter_;
};

}  // namespace

TextReading read_text(std::string_view text, std::size_t rescan_limit, LexemeSink* also) {
    ShapeSink sink(text, also);
    const ScanModelResult read = read_like_scanner(text, rescan_limit, &sink);
    TextReading out;
    out.over_limit = read.over_limit;
    if (!read.over_limit && !read.error_at) out.shape = sink.shape();
    return out;
}

}  // namespace velmora::sql::guard

// The token shape shared by the two readers of a text (the parser's scanner, and the quick reader that
// stands in for it, scan_model.hpp): token numbers, what each token can do to the tree's depth, and the
// counter that turns a token sequence into a TokenShape.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "sql_classifier/guard.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql::guard::detail {

// Token numbers of the parser's scanner, from the installed library's headers (single characters are their
// own code).
enum Token : std::uint64_t {
    kOpenParen = '(',
    kCloseParen = ')',
    kComma = ',',
    kDot = '.',
    kSemicolon = ';',
    kOpenBracket = '[',
    kCloseBracket = ']',
    kIdent = pg::PG_QUERY__TOKEN__IDENT,
    kUIdent = pg::PG_QUERY__TOKEN__UIDENT,
    kFConst = pg::PG_QUERY__TOKEN__FCONST,
    kSConst = pg::PG_QUERY__TOKEN__SCONST,
    kUSConst = pg::PG_QUERY__TOKEN__USCONST,
    kBConst = pg::PG_QUERY__TOKEN__BCONST,
    kXConst = pg::PG_QUERY__TOKEN__XCONST,
    kOp = pg::PG_QUERY__TOKEN__Op,
    kIConst = pg::PG_QUERY__TOKEN__ICONST,
    kParam = pg::PG_QUERY__TOKEN__PARAM,
    kTypecast = pg::PG_QUERY__TOKEN__TYPECAST,  // ::
    kDotDot = pg::PG_QUERY__TOKEN__DOT_DOT,  // ..
    kColonEquals = pg::PG_QUERY__TOKEN__COLON_EQUALS,  // :=
    kEqualsGreater = pg::PG_QUERY__TOKEN__EQUALS_GREATER,  // =>
    kLessEquals = pg::PG_QUERY__TOKEN__LESS_EQUALS,  // <=
    kGreaterEquals = pg::PG_QUERY__TOKEN__GREATER_EQUALS,  // >=
    kNotEquals = pg::PG_QUERY__TOKEN__NOT_EQUALS,  // <> and !=
    kSqlComment = pg::PG_QUERY__TOKEN__SQL_COMMENT,
    kCComment = pg::PG_QUERY__TOKEN__C_COMMENT,
    kAnd = pg::PG_QUERY__TOKEN__AND,
    kBetween = pg::PG_QUERY__TOKEN__BETWEEN,
    kCase = pg::PG_QUERY__TOKEN__CASE,
    kElse = pg::PG_QUERY__TOKEN__ELSE,
    kEnd = pg::PG_QUERY__TOKEN__END_P,
    kExcept = pg::PG_QUERY__TOKEN__EXCEPT,
    kIntersect = pg::PG_QUERY__TOKEN__INTERSECT,
    kJoin = pg::PG_QUERY__TOKEN__JOIN,
    kOr = pg::PG_QUERY__TOKEN__OR,
    kThen = pg::PG_QUERY__TOKEN__THEN,
    kUnion = pg::PG_QUERY__TOKEN__UNION,
    kWhen = pg::PG_QUERY__TOKEN__WHEN,
    kAnyKeyword = 100000,  // the quick reader's number for every other word
    kWord = kAnyKeyword,   // the scan model's number for a name or keyword (IDENT or a keyword's number)
};

// Tree levels a parenthesised group (a subquery: sublink, select, target, ...) or a CASE may add around
// what it holds.
inline constexpr int kGroupWeight = 8;

enum class Role {
    Flat,       // never deepens the tree by itself: a name, a constant, a comment, a dot
    Separator,  // ends a run: a list comma; AND and OR, whose chains the parser flattens into one node;
                // WHEN, THEN and ELSE, which separate the branches of a CASE
    Spanning,   // a chain whose links may hold separators: UNION, INTERSECT, EXCEPT, JOIN (ON a AND b),
                // BETWEEN (x AND y); counted for the whole group, never reset
    Link,       // anything else (operators, keywords) may add a level to the current run
};

inline Role role(std::uint64_t token) {
    switch (token) {
        case kDot: case kIdent: case kUIdent: case kFConst: case kSConst: case kUSConst: case kBConst:
        case kXConst: case kIConst: case kParam: case kSqlComment: case kCComment:
            return Role::Flat;
        case kComma: case kAnd: case kOr: case kWhen: case kThen: case kElse:
            return Role::Separator;
        case kUnion: case kIntersect: case kExcept: case kJoin: case kBetween:
            return Role::Spanning;
        default:
            return Role::Link;
    }
}

// Operators the scanner gives a number of their own (single characters are their own code).
inline bool is_operator(std::uint64_t token) {
    switch (token) {
        case kOp: case kTypecast: case kDotDot: case kColonEquals: case kEqualsGreater: case kLessEquals:
        case kGreaterEquals: case kNotEquals:
            return true;
        default:
            return false;
    }
}

// Feeds tokens in text order; the estimate is the deepest point reached, summed along the open groups.
class ShapeCounter {
public:
    ShapeCounter() : levels_(1) {}

    void feed(std::uint64_t token) {
        // Comments are not in the tree. A word after `.` is a column label, a name whatever keyword it is
        // (`x.and` ends no run, `x.end` closes no CASE): read as its keyword it could count less.
        if (token == kSqlComment || token == kCComment) return;
        const bool label = after_dot_ && token > 0xFF && !is_operator(token);
        after_dot_ = token == kDot;
        if (label) return;
        Level& top = levels_.back();
        if (token == kOpenParen || token == kOpenBracket || token == kCase) {
            Level inner;
            inner.base = top.depth() + kGroupWeight;
            inner.is_case = token == kCase;
            if (!inner.is_case) shape_.nesting = std::max(shape_.nesting, ++nesting_);
            levels_.push_back(inner);
            shape_.estimated_depth = std::max(shape_.estimated_depth, inner.base);
            return;
        }
        if (token == kCloseParen || token == kCloseBracket || (token == kEnd && top.is_case)) {
            // An unbalanced close is left to the parser to refuse.
            if (levels_.size() > 1) {
                if (!top.is_case) --nesting_;
                levels_.pop_back();
            }
            return;
        }
        if (token == kSemicolon) {
            top.spanning = top.run = top.open_betweens = 0;
            return;
        }
        // The first AND after a BETWEEN at the same level is its own (its lower bound holds no bare AND). It
        // ends no run: what follows the upper bound (an IS NULL, another BETWEEN) wraps the whole BETWEEN.
        if (token == kAnd && top.open_betweens > 0) {
            --top.open_betweens;
            return;
        }
        if (token == kBetween) ++top.open_betweens;
        switch (role(token)) {
            case Role::Flat: return;
            case Role::Separator: top.run = 0; return;
            case Role::Spanning: ++top.spanning; break;
            case Role::Link: ++top.run; break;
        }
        shape_.estimated_depth = std::max(shape_.estimated_depth, top.depth());
    }

    const TokenShape& shape() const { return shape_; }

private:
    // One open group: the whole text, a parenthesis, a bracket or a CASE ... END.
    struct Level {
        int base = 0;      // estimated depth at which this group starts
        int spanning = 0;  // spanning tokens seen in this group
        int run = 0;       // link tokens since the last separator
        int open_betweens = 0;  // BETWEENs in this group still waiting for their AND
        bool is_case = false;
        int depth() const { return base + spanning + run; }
    };

    std::vector<Level> levels_;
    int nesting_ = 0;
    bool after_dot_ = false;
    TokenShape shape_;
};

// Hands each token number of the scanner's result (its protobuf bytes) to `take`, in order, with the byte offset
// where the token starts. (Its end is not handed on: the scanner reports a wrong one for some tokens, such as
// `U&'...'`, whose end it gives as its start.)
template <class Take>
void for_each_scanner_token(std::string_view scan_result, Take&& take) {
    wire::Reader result(scan_result);
    wire::Field field;
    while (result.next(field)) {
        if (field.number != pg::field::ScanResult::tokens || field.type != wire::Bytes) continue;
        std::uint64_t token = 0;
        std::uint64_t start = 0;
        wire::Reader tok(field.bytes);
        wire::Field tf;
        while (tok.next(tf)) {
            if (tf.type != wire::Varint) continue;
            if (tf.number == pg::field::ScanToken::token) token = tf.varint;
            else if (tf.number == pg::field::ScanToken::start) start = tf.varint;
        }
        take(token, start);
    }
}

}  // namespace velmora::sql::guard::detail

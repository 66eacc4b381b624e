// Token shape and tree height: the checks that bound the parser's and the deparser's recursion.
#include "sql_classifier/guard.hpp"

#include <algorithm>
#include <vector>

#include "sql_classifier/wire.hpp"

namespace velmora::sql::guard {
namespace {

// Token numbers of the scanner (single characters are their own code).
enum Token : std::uint64_t {
    kOpenParen = '(',
    kCloseParen = ')',
    kComma = ',',
    kDot = '.',
    kSemicolon = ';',
    kOpenBracket = '[',
    kCloseBracket = ']',
    kIdent = 258,
    kUIdent = 259,
    kFConst = 260,
    kSConst = 261,
    kUSConst = 262,
    kBConst = 263,
    kXConst = 264,
    kIConst = 266,
    kParam = 267,
    kSqlComment = 275,
    kCComment = 276,
    kAnd = 291,
    kBetween = 308,
    kCase = 321,
    kElse = 397,
    kEnd = 401,
    kExcept = 405,
    kIntersect = 471,
    kJoin = 478,
    kOr = 548,
    kThen = 669,
    kUnion = 689,
    kWhen = 712,
};

// Tree levels a parenthesised group (a subquery: sublink, select, target, ...) or a CASE may add around
// what it holds.
constexpr int kGroupWeight = 8;

enum class Role {
    Flat,      // never deepens the tree by itself: a name, a constant, a comment, a dot
    Separator, // ends a run: a list comma; AND and OR, whose chains the parser flattens into one node;
               // WHEN, THEN and ELSE, which separate the branches of a CASE
    Spanning,  // a chain whose links may hold separators: UNION, INTERSECT, EXCEPT, JOIN (ON a AND b),
               // BETWEEN (x AND y); counted for the whole group, never reset
    Link,      // anything else (operators, keywords) may add a level to the current run
};

Role role(std::uint64_t token) {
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

// One open group: the whole text, a parenthesis, a bracket or a CASE ... END.
struct Level {
    int base = 0;      // estimated depth at which this group starts
    int spanning = 0;  // spanning tokens seen in this group
    int run = 0;       // link tokens since the last separator
    bool is_case = false;
    int depth() const { return base + spanning + run; }
};

}  // namespace

TokenShape token_shape(std::string_view scan_result) {
    TokenShape shape;
    std::vector<Level> levels(1);
    int nesting = 0;
    wire::Reader result(scan_result);
    wire::Field field;
    while (result.next(field)) {
        if (field.number != 2 || field.type != wire::Bytes) continue;
        std::uint64_t token = 0;
        wire::Reader tok(field.bytes);
        wire::Field tf;
        while (tok.next(tf))
            if (tf.number == 4 && tf.type == wire::Varint) token = tf.varint;

        Level& top = levels.back();
        if (token == kOpenParen || token == kOpenBracket || token == kCase) {
            Level inner;
            inner.base = top.depth() + kGroupWeight;
            inner.is_case = token == kCase;
            if (!inner.is_case) shape.nesting = std::max(shape.nesting, ++nesting);
            levels.push_back(inner);
            shape.estimated_depth = std::max(shape.estimated_depth, inner.base);
            continue;
        }
        if (token == kCloseParen || token == kCloseBracket || (token == kEnd && top.is_case)) {
            // An unbalanced close is left to the parser to refuse.
            if (levels.size() > 1) {
                if (!top.is_case) --nesting;
                levels.pop_back();
            }
            continue;
        }
        if (token == kSemicolon) {
            top.spanning = top.run = 0;
            continue;
        }
        switch (role(token)) {
            case Role::Flat: break;
            case Role::Separator: top.run = 0; break;
            case Role::Spanning: ++top.spanning; break;
            case Role::Link: ++top.run; break;
        }
        shape.estimated_depth = std::max(shape.estimated_depth, top.depth());
    }
    return shape;
}

int tree_height(std::string_view message) {
    struct Frame {
        wire::Reader reader;
        int child_height = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{wire::Reader(message)});
    for (;;) {
        wire::Field field;
        if (stack.back().reader.next(field)) {
            if (field.type != wire::Bytes) continue;
            if (field.bytes.empty()) {
                stack.back().child_height = std::max(stack.back().child_height, 1);
            } else {
                stack.push_back(Frame{wire::Reader(field.bytes)});
            }
            continue;
        }
        // A view that does not read as a message is a text or byte field: it adds no level.
        const int height = stack.back().reader.malformed() ? 0 : 1 + stack.back().child_height;
        stack.pop_back();
        if (stack.empty()) return height;
        stack.back().child_height = std::max(stack.back().child_height, height);
    }
}

}  // namespace velmora::sql::guard

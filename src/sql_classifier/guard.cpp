// Token shape and tree height: the checks that bound the parser's and the deparser's recursion.
#include "sql_classifier/guard.hpp"

#include <algorithm>
#include <vector>

#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/shape.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql::guard {

TokenShape token_shape(std::string_view scan_result) {
    detail::ShapeCounter counter;
    detail::for_each_scanner_token(scan_result, [&](std::uint64_t token, std::uint64_t) { counter.feed(token); });
    return counter.shape();
}

int tree_height(std::string_view parse_result) {
    // Walked by the schema: only fields that hold messages add levels, so a text never counts as a message.
    namespace schema = pg::schema;
    struct Frame {
        wire::Reader reader;
        std::uint16_t message;
        int child_height = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{wire::Reader(parse_result), schema::kParseResult});
    for (;;) {
        wire::Field field;
        if (stack.back().reader.next(field)) {
            if (field.type != wire::Bytes) continue;
            const std::uint16_t child = schema::child(stack.back().message, field.number);
            if (child == schema::kScalar) continue;
            if (field.bytes.empty()) {
                stack.back().child_height = std::max(stack.back().child_height, 1);
            } else {
                stack.push_back(Frame{wire::Reader(field.bytes), child});
            }
            continue;
        }
        const int height = 1 + stack.back().child_height;
        stack.pop_back();
        if (stack.empty()) return height;
        stack.back().child_height = std::max(stack.back().child_height, height);
    }
}

}  // namespace velmora::sql::guard

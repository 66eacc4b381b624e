// apply_same_forms: the rows of kSameStatementForms, applied to a raw statement of the library in place.
#include "sql_classifier/same_forms.hpp"

#include <atomic>
#include <cstring>
#include <iterator>

#include "sql_classifier/pg_nodes.hpp"
#include "sql_classifier/node_kinds.hpp"

namespace velmora::sql::printed {
namespace {

// The kinds of the nodes an option's value TRUE is written in, learned from nodes the library makes (0 until
// then). Plain atomics, not a static of a function: an error raised while they are made jumps out of the
// maker, which would leave a static's guard taken.
std::atomic<int> def_elem_kind{0}, string_kind{0}, boolean_kind{0};

void learn_kinds() {
    if (def_elem_kind.load(std::memory_order_acquire) != 0) return;
    static char name[] = "x";
    string_kind.store(static_cast<const VelmoraString*>(makeString(name))->type, std::memory_order_relaxed);
    boolean_kind.store(static_cast<const VelmoraBoolean*>(makeBoolean(true))->type, std::memory_order_relaxed);
    def_elem_kind.store(static_cast<const VelmoraDefElem*>(makeDefElem(name, nullptr, -1))->type,
                        std::memory_order_release);
}

// Whether a node is TRUE as an option's value: the boolean of the keyword form (`FREEZE`, `CSV HEADER`), or
// the text "true" of an option given its value (`HEADER TRUE`, `HEADER 'true'`).
bool is_true(const void* node) {
    if (!node) return false;
    const int kind = *static_cast<const int*>(node);
    if (kind == boolean_kind.load(std::memory_order_relaxed)) return static_cast<const VelmoraBoolean*>(node)->boolval;
    if (kind != string_kind.load(std::memory_order_relaxed)) return false;
    const char* text = static_cast<const VelmoraString*>(node)->sval;
    return text && std::strcmp(text, "true") == 0;
}

// The first row: an option of a COPY whose value is TRUE is the option without a value.
void drop_true_option_values(VelmoraCopyStmt& copy) {
    if (!copy.options) return;
    learn_kinds();
    const int def_elem = def_elem_kind.load(std::memory_order_acquire);
    for (int i = 0; i < copy.options->length; ++i) {
        void* option = copy.options->elements[i];
        if (!option || *static_cast<const int*>(option) != def_elem) continue;
        auto& def = *static_cast<VelmoraDefElem*>(option);
        if (is_true(def.arg)) def.arg = nullptr;
    }
}

// The second row: an empty comment is none.
void drop_empty_comment(VelmoraCommentStmt& comment) {
    if (comment.comment && comment.comment[0] == '\0') comment.comment = nullptr;
}

}  // namespace

void apply_same_forms(void* statement, std::uint32_t kind) {
    using Rule = void (*)(void*);
    constexpr Rule kRules[] = {
        [](void* s) { drop_true_option_values(*static_cast<VelmoraCopyStmt*>(s)); },
        [](void* s) { drop_empty_comment(*static_cast<VelmoraCommentStmt*>(s)); },
    };
    static_assert(std::size(kRules) == std::size(kSameStatementForms), "one rule per row of the table");
    if (!statement) return;
    if (kind == node::kCopyStmt) kRules[0](statement);
    if (kind == node::kCommentStmt) kRules[1](statement);
}

}  // namespace velmora::sql::printed

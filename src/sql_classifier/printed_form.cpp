// Trees: the raw parses of one call in the library's memory contexts, and their comparison by node equality.
#include "sql_classifier/printed_form.hpp"

#include <csetjmp>
#include <cstdlib>
#include <new>

#include "sql_classifier/pg_nodes.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/same_forms.hpp"
#include "sql_classifier/wire.hpp"

// The library's raw parser and node functions. Its header for them includes PostgreSQL's own headers, which are
// not installed, so what is used here is declared here, with the library's types left opaque.
extern "C" {
struct VelmoraRawParse {
    void* tree;  // a List of RawStmt, in the memory context current at the call
    char* stderr_buffer;  // malloc'ed or null
    PgQueryError* error;  // malloc'ed or null
};
#if PG_VERSION_NUM >= 170000
VelmoraRawParse pg_query_raw_parse(const char* input, int parser_options);
#else
VelmoraRawParse pg_query_raw_parse(const char* input);
#endif
void pg_query_free_error(PgQueryError* error);
void* pg_query_enter_memory_context();
void pg_query_exit_memory_context(void* context);
PgQueryProtobuf pg_query_nodes_to_protobuf(const void* tree);  // data malloc'ed
bool equal(const void* a, const void* b);
void FlushErrorState(void);
extern __thread sigjmp_buf* PG_exception_stack;
extern __thread void* error_context_stack;
extern __thread void* CurrentMemoryContext;
}

namespace velmora::sql::printed {

struct Trees::Parsed {
    VelmoraRawParse result{};
};

namespace {

// The library's entry points switch to its top memory context on the way out (its printer and scanner too), so
// each parse makes its own context and allocates in it; the contexts are deleted in the destructor.
void* parse_into_new_context(const char* text, VelmoraRawParse& out) {
    void* context = pg_query_enter_memory_context();
#if PG_VERSION_NUM >= 170000
    out = pg_query_raw_parse(text, PG_QUERY_PARSE_DEFAULT);
#else
    out = pg_query_raw_parse(text);
#endif
    return context;
}

}  // namespace

namespace {

// Runs `step(arg)`, PostgreSQL code, so that an error it raises (a node kind it does not know, memory it cannot
// have) is caught as the library catches its parser's: outside such a frame an error ends the process. False
// when it raised one; the library's state (its memory context, its error stack) is then as it was. No C++
// object lives across the jump.
[[gnu::noinline]] bool guarded(void (*step)(void*), void* arg) noexcept {
    void* const context = CurrentMemoryContext;  // an error switches to the error context
    sigjmp_buf* const saved_stack = PG_exception_stack;
    void* const saved_error_context = error_context_stack;
    sigjmp_buf frame;
    volatile bool done = false;
    if (sigsetjmp(frame, 0) == 0) {
        PG_exception_stack = &frame;
        step(arg);
        done = true;
    } else {
        CurrentMemoryContext = context;
        FlushErrorState();  // the error's data, kept for a handler, is given back
    }
    PG_exception_stack = saved_stack;
    error_context_stack = saved_error_context;
    CurrentMemoryContext = context;
    return done;
}

struct Comparison {
    const void* a;
    const void* b;
    bool equal;
};

}  // namespace

Equality guarded_equal(const void* a, const void* b) noexcept {
    Comparison comparison{a, b, false};
    const bool done = guarded([](void* arg) {
        auto& c = *static_cast<Comparison*>(arg);
        c.equal = equal(c.a, c.b);
    }, &comparison);
    if (!done) return Equality::Failed;
    return comparison.equal ? Equality::Equal : Equality::Different;
}

namespace {

// The Node kind of the first statement of a protobuf parse result; 0 when there is none.
std::uint32_t first_statement_kind(std::string_view parse_result) {
    namespace f = pg::field;
    wire::Reader reader(parse_result);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != f::ParseResult::stmts || field.type != wire::Bytes) continue;
        wire::Reader raw(field.bytes);
        wire::Field rf;
        while (raw.next(rf)) {
            if (rf.number != f::RawStmt::stmt || rf.type != wire::Bytes) continue;
            wire::Reader node(rf.bytes);
            wire::Field nf;
            return node.next(nf) ? nf.number : 0;
        }
        return 0;
    }
    return 0;
}

struct Forms {
    void* statement;
    std::uint32_t kind;
};

// The statements of two raw parse results, each compared by PostgreSQL's equality without its length in the
// text (a statement printed in another layout has another length), once the printed forms that keep the
// statement are taken out of both (a statement of the kind `kind` read by its own layout only when the other
// is of its kind too).
Equality same_statements(const void* a, const void* b, std::uint32_t kind) noexcept {
    const auto* left = static_cast<const VelmoraList*>(a);
    const auto* right = static_cast<const VelmoraList*>(b);
    if (!left || !right) return left == right ? Equality::Equal : Equality::Different;
    if (left->length != right->length) return Equality::Different;
    for (int i = 0; i < left->length; ++i) {
        const auto* l = static_cast<const VelmoraRawStmt*>(left->elements[i]);
        const auto* r = static_cast<const VelmoraRawStmt*>(right->elements[i]);
        if (i == 0 && l->stmt && r->stmt && *static_cast<const int*>(l->stmt) == *static_cast<const int*>(r->stmt)) {
            for (void* statement : {l->stmt, r->stmt}) {
                Forms forms{statement, kind};
                const auto apply = [](void* arg) {
                    const auto& f = *static_cast<Forms*>(arg);
                    apply_same_forms(f.statement, f.kind);
                };
                if (!guarded(apply, &forms)) return Equality::Failed;
            }
        }
        const Equality statement = guarded_equal(l->stmt, r->stmt);
        if (statement != Equality::Equal) return statement;
    }
    return Equality::Equal;
}

}  // namespace

Trees::Trees() = default;

Trees::~Trees() {
    release_protobuf();
    drop(printed_);
    drop(input_);
    // Each exit switches to the library's top context and deletes the one given.
    if (printed_context_) pg_query_exit_memory_context(printed_context_);
    if (input_context_) pg_query_exit_memory_context(input_context_);
}

void Trees::drop(Parsed* parsed) noexcept {
    if (!parsed) return;
    std::free(parsed->result.stderr_buffer);
    if (parsed->result.error) pg_query_free_error(parsed->result.error);
    delete parsed;
}

const PgQueryError* Trees::parse_input(const char* text) {
    input_ = new Parsed;
    input_context_ = parse_into_new_context(text, input_->result);
    if (input_->result.error) return input_->result.error;
    // Packed in a context of its own: its working memory (the tree once more, as protobuf messages) goes at
    // once, before the printer takes its own; only the packed bytes (malloc'ed) stay.
    void* packing = pg_query_enter_memory_context();
    protobuf_ = pg_query_nodes_to_protobuf(input_->result.tree);
    pg_query_exit_memory_context(packing);
    if (protobuf_.data) kind_ = first_statement_kind(std::string_view(protobuf_.data, protobuf_.len));
    return nullptr;
}

const PgQueryProtobuf& Trees::protobuf() const {
    if (!protobuf_.data && protobuf_.len != 0) throw std::bad_alloc();  // the library could not allocate it
    return protobuf_;
}

void Trees::release_protobuf() noexcept {
    std::free(protobuf_.data);
    protobuf_ = PgQueryProtobuf{};
}

const PgQueryError* Trees::parse_printed(const char* text) {
    printed_ = new Parsed;
    printed_context_ = parse_into_new_context(text, printed_->result);
    return printed_->result.error;
}

bool Trees::same() noexcept {
    if (!input_ || !printed_ || input_->result.error || printed_->result.error) return false;
    // The rows of the table make nodes to learn their kinds: in the printed text's context, which the
    // destructor deletes with them.
    CurrentMemoryContext = printed_context_;
    // Trees that PostgreSQL's equality cannot read are not shown to be the same.
    return same_statements(input_->result.tree, printed_->result.tree, kind_) == Equality::Equal;
}

}  // namespace velmora::sql::printed

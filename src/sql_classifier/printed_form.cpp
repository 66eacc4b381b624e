// Trees: the raw parses of one call in the library's memory contexts, and their comparison by node equality.
#include "sql_classifier/printed_form.hpp"

#include <csetjmp>
#include <cstdlib>
#include <new>

#include "sql_classifier/same_forms.hpp"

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
char* pg_query_nodes_to_json(const void* tree);                 // in the current memory context
bool equal(const void* a, const void* b);
// The two node layouts read here, the same from PostgreSQL 13 through 17: a List of pointers (its cells are
// unions of a pointer and narrower values), and a raw statement with its place in the text.
struct VelmoraList {
    int type;
    int length;
    int max_length;
    void** elements;
};
struct VelmoraRawStmt {
    int type;
    void* stmt;
    int stmt_location;
    int stmt_len;  // compared by PostgreSQL's equality, though it only says where the statement ended
};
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

// PostgreSQL's equality, with an error it raises (a node kind it does not know) caught as the library catches
// its parser's: outside such a frame an error ends the process. No C++ object lives across the jump.
[[gnu::noinline]] Equality guarded_equal(const void* a, const void* b) noexcept {
    void* const context = CurrentMemoryContext;  // an error switches to the error context
    sigjmp_buf* const saved_stack = PG_exception_stack;
    void* const saved_error_context = error_context_stack;
    sigjmp_buf frame;
    volatile Equality answer = Equality::Failed;
    if (sigsetjmp(frame, 0) == 0) {
        PG_exception_stack = &frame;
        answer = equal(a, b) ? Equality::Equal : Equality::Different;
    } else {
        CurrentMemoryContext = context;
        FlushErrorState();  // the error's data, kept for a handler, is given back
        answer = Equality::Failed;
    }
    PG_exception_stack = saved_stack;
    error_context_stack = saved_error_context;
    CurrentMemoryContext = context;
    return answer;
}

namespace {

// The statements of two raw parse results, each compared by PostgreSQL's equality without its length in the
// text (a statement printed in another layout has another length).
Equality same_statements(const void* a, const void* b) noexcept {
    const auto* left = static_cast<const VelmoraList*>(a);
    const auto* right = static_cast<const VelmoraList*>(b);
    if (!left || !right) return left == right ? Equality::Equal : Equality::Different;
    if (left->length != right->length) return Equality::Different;
    for (int i = 0; i < left->length; ++i) {
        const auto* l = static_cast<const VelmoraRawStmt*>(left->elements[i]);
        const auto* r = static_cast<const VelmoraRawStmt*>(right->elements[i]);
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

Equality Trees::node_equality() const noexcept {
    if (!input_ || !printed_ || input_->result.error || printed_->result.error) return Equality::Failed;
    return same_statements(input_->result.tree, printed_->result.tree);
}

bool Trees::same() const {
    const Equality equality = node_equality();
    if (equality == Equality::Failed) return false;
    const void* a = input_->result.tree;
    const void* b = printed_->result.tree;
    // Trees that PostgreSQL's equality cannot read are not shown to be the same (above); the JSON writer would
    // not read them either.
    if (equality == Equality::Equal) return true;
    // Written out in the printed text's context, which the destructor deletes with them; the printed tree only
    // when the input holds a node the table reads.
    CurrentMemoryContext = printed_context_;
    const char* json_a = pg_query_nodes_to_json(a);
    if (!json_a) throw std::bad_alloc();
    if (!holds_same_form_nodes(json_a)) return false;
    const char* json_b = pg_query_nodes_to_json(b);
    if (!json_b) throw std::bad_alloc();
    return same_statement(json_a, json_b);
}

}  // namespace velmora::sql::printed

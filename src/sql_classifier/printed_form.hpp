// The trees of one call and the comparison that decides whether a printed text is the statement that was read.
// The input is parsed once, by the library's raw parser, into its own memory: that tree feeds the printer (as
// protobuf) and the comparison; the printed text is raw-parsed too. The printed-form differences that do not
// change the statement (same_forms.hpp) are taken out of both trees, and the two are compared by PostgreSQL's
// node equality, once, for every statement. It leaves out location fields and how a call or a row was
// written (`pg_catalog.overlay(a, b, 1, 2)` and `OVERLAY(a PLACING b FROM 1 FOR 2)` call the same function),
// and tells an empty text from none.
#pragma once
#include <pg_query.h>

#include <cstdint>
#include <string_view>

namespace velmora::sql::printed {

// PostgreSQL's node equality of two trees, run so that an error it raises (a node it cannot read) is caught
// and answered as Failed, and the library's state (its memory context, its error stack) is as it was.
enum class Equality { Equal, Different, Failed };
Equality guarded_equal(const void* a, const void* b) noexcept;

// The library's memory for one call: the input's raw tree and its protobuf form, then the printed text's raw
// tree. Everything is given back when the object goes, also on an exception. Not copyable; one thread.
class Trees {
public:
    Trees();
    ~Trees();
    Trees(const Trees&) = delete;
    Trees& operator=(const Trees&) = delete;

    // Parses the input text (a C string that passed the checks before parsing): the parser's error, owned by
    // this object, or null. On success the protobuf form of the tree is ready for protobuf(), and the kind of
    // its first statement is kept for the comparison.
    const PgQueryError* parse_input(const char* text);
    // The input's tree in protobuf form (a ParseResult message), for the schema walks and the printer. Throws
    // std::bad_alloc when the library could not allocate it.
    const PgQueryProtobuf& protobuf() const;
    // Gives the protobuf form back once it was printed.
    void release_protobuf() noexcept;

    // Parses the printed text into a second tree: the parser's error, owned by this object, or null.
    const PgQueryError* parse_printed(const char* text);

    // Whether the printed text's tree is the input's: PostgreSQL's node equality of the two statements, once
    // the differences of the printed form that keep the statement (same_forms.hpp) are taken out of both trees
    // (in place: call it once).
    bool same() noexcept;

private:
    struct Parsed;
    static void drop(Parsed* parsed) noexcept;

    void* input_context_ = nullptr;  // the library's memory context of the input's tree
    void* printed_context_ = nullptr;
    Parsed* input_ = nullptr;
    Parsed* printed_ = nullptr;
    PgQueryProtobuf protobuf_{};
    std::uint32_t kind_ = 0;  // the Node kind of the input's first statement, in the protobuf form
};

}  // namespace velmora::sql::printed

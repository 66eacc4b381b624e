// The library's node layouts that the comparison reads and the printed forms it forgives rewrite. Its header
// for them includes PostgreSQL's own headers, which are not installed, so what is used here is declared here:
// each layout is the same from PostgreSQL 15 through 17 (tests/cpp/test_sql_printed_form.cpp reads each one
// back from a parse), and a node's kind is only ever compared with another node's, or with the kind of a node
// the library made (make_* below), never with a number written here.
#pragma once

extern "C" {
// A List of pointers: its cells are unions of a pointer and narrower values.
struct VelmoraList {
    int type;
    int length;
    int max_length;
    void** elements;
};
// A raw statement with its place in the text.
struct VelmoraRawStmt {
    int type;
    void* stmt;
    int stmt_location;
    int stmt_len;  // compared by PostgreSQL's equality, though it only says where the statement ended
};
struct VelmoraCopyStmt {
    int type;
    void* relation;
    void* query;
    void* attlist;
    bool is_from;
    bool is_program;
    char* filename;
    VelmoraList* options;  // of DefElem
    void* where_clause;
};
struct VelmoraCommentStmt {
    int type;
    int objtype;
    void* object;
    char* comment;  // null for IS NULL
};
struct VelmoraDefElem {
    int type;
    char* defnamespace;
    char* defname;
    void* arg;  // null for an option without a value
    int defaction;
    int location;
};
struct VelmoraString {
    int type;
    char* sval;
};
struct VelmoraBoolean {
    int type;
    bool boolval;
};

// PostgreSQL's node makers, in the current memory context: the only source of the kinds of these nodes.
void* makeDefElem(char* name, void* arg, int location);
void* makeString(char* str);
void* makeBoolean(bool value);
}

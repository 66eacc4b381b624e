// unprintable_shape: the checks of option values and required strings that the deparser prints unchecked.
#include "sql_classifier/option_check.hpp"

#include <cstdint>
#include <vector>

#include "sql_classifier/byte_class.hpp"
#include "sql_classifier/node_kinds.hpp"
#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql::guard {
namespace {

namespace f = pg::field;

using namespace node;

// TransactionStmtKind, AlterSubscriptionType and AlterTableType values whose name or text the printer needs.
constexpr std::uint64_t kTransPrepare = pg::PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_PREPARE;
constexpr std::uint64_t kTransCommitPrepared = pg::PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_COMMIT_PREPARED;
constexpr std::uint64_t kTransRollbackPrepared = pg::PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK_PREPARED;
constexpr std::uint64_t kAlterSubscriptionConnection =
    pg::PG_QUERY__ALTER_SUBSCRIPTION_TYPE__ALTER_SUBSCRIPTION_CONNECTION;
constexpr std::uint64_t kSetStatistics = pg::PG_QUERY__ALTER_TABLE_TYPE__AT_SetStatistics;

using wire::bytes_field;
using wire::Node;
using wire::node_of;
using wire::varint_field;

bool has_text(std::string_view message, std::uint32_t number) {
    const auto text = bytes_field(message, number);
    return text && !text->empty();
}

// The value of an Integer node (0 when the field is absent, as protobuf writes a zero).
std::uint64_t integer_value(std::string_view integer) { return varint_field(integer, f::Integer::ival); }

// A DefElem's name and the Node its value holds.
std::string_view option_name(std::string_view def_elem) {
    return bytes_field(def_elem, f::DefElem::defname).value_or("");
}
Node option_value(std::string_view def_elem) { return node_of(bytes_field(def_elem, f::DefElem::arg).value_or("")); }

// A text that the printer may write as it is, unquoted: it reads back as the same name only when it is one
// word in lower case.
bool plain_word(std::string_view text) {
    if (text.empty() || !detail::kNameStart(static_cast<unsigned char>(text.front()))) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!detail::kNameRest(byte) || (byte >= 'A' && byte <= 'Z')) return false;
    }
    return true;
}

std::string copy_option(std::string_view name, std::string_view why) {
    std::string out = "COPY option \"";
    out.append(name);
    out += "\" ";
    out.append(why);
    return out;
}

// COPY's printer writes the options it knows in their own syntax and reads their values without a check:
// the ones that take a text as strings, the column lists as lists, FORMAT as one of its two keywords.
std::optional<std::string> check_copy(std::string_view copy) {
    if (varint_field(copy, f::CopyStmt::is_program) != 0 && !has_text(copy, f::CopyStmt::filename))
        return std::string("COPY PROGRAM needs a command that is not empty");
    wire::Reader reader(copy);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != f::CopyStmt::options || field.type != wire::Bytes) continue;
        const Node option = node_of(field.bytes);
        if (option.kind != kDefElem) continue;
        const std::string_view name = option_name(option.body);
        const Node arg = option_value(option.body);
        if (name == "format") {
            const auto value = arg.kind == kString ? bytes_field(arg.body, f::String::sval) : std::nullopt;
            if (!value || (*value != "csv" && *value != "binary"))
                return copy_option(name, "can be printed only as csv or binary");
        } else if (name == "delimiter" || name == "null" || name == "quote" || name == "escape" ||
                   name == "encoding") {
            // A decimal number is kept as its text, so it prints as the same string.
            if (arg.kind != kString && arg.kind != kFloat) return copy_option(name, "takes a string");
        } else if (name == "force_quote") {
            if (arg.kind != kAStar && arg.kind != kList) return copy_option(name, "takes * or a list of columns");
        } else if (name == "force_not_null" || name == "force_null") {
            if (arg.kind != kList) return copy_option(name, "takes a list of columns");
        } else if (name == "freeze" || name == "header") {
            // Printed as the bare option (true) unless the value reads as false: a value that is no boolean
            // at all would come back as a valid one. A text value (`match`) is printed unquoted.
            const bool boolean_like =
                arg.kind == 0 || arg.kind == kBoolean ||
                (arg.kind == kString && plain_word(bytes_field(arg.body, f::String::sval).value_or(""))) ||
                (arg.kind == kInteger && integer_value(arg.body) <= 1);
            if (!boolean_like) return copy_option(name, "takes a boolean");
        }
    }
    return std::nullopt;
}

// An operator named by itself (a list of one string that starts with an operator character), other than `+`
// and `-`, which the scanner splits off an operator's end.
bool glues_to_equals(std::string_view list) {
    std::optional<std::string_view> only;
    int items = 0;
    wire::Reader reader(list);
    wire::Field field;
    while (reader.next(field))
        if (field.number == f::List::items && field.type == wire::Bytes && ++items == 1) only = field.bytes;
    if (items != 1) return false;
    const Node item = node_of(*only);
    if (item.kind != kString) return false;
    const std::string_view op = bytes_field(item.body, f::String::sval).value_or("");
    return !op.empty() && detail::kOperatorChar(static_cast<unsigned char>(op.front())) && op != "+" && op != "-";
}

// Storage parameters (WITH (...) of tables, indexes, views and tablespaces, SET (...) and RESET (...), an
// operator class's parameters) print as name=value with no space, so an operator value such as `*` or `<`
// comes back glued to the "=" as another operator and the text no longer parses. They sit at any depth of
// these statements.
bool holds_storage_parameters(std::uint32_t kind) {
    switch (kind) {
        case kAlterTableStmt:
        case kCreateStmt:
        case kIndexStmt:
        case kViewStmt:
        case kCreateTableAsStmt:
        case kCreateTableSpaceStmt:
        case kAlterTableSpaceOptionsStmt:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> operator_parameter(std::string_view def_elem) {
    const Node arg = option_value(def_elem);
    if (arg.kind != kList || !glues_to_equals(arg.body)) return std::nullopt;
    std::string out = "parameter \"";
    out.append(option_name(def_elem));
    out += "\" cannot be printed with an operator as its value";
    return out;
}

// CREATE DATABASE and ALTER DATABASE print an option's integer or name and leave out a decimal value, which
// leaves the option without one.
std::optional<std::string> decimal_database_option(std::string_view statement, std::uint32_t options) {
    wire::Reader reader(statement);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != options || field.type != wire::Bytes) continue;
        const Node option = node_of(field.bytes);
        if (option.kind != kDefElem || option_value(option.body).kind != kFloat) continue;
        std::string out = "database option \"";
        out.append(option_name(option.body));
        out += "\" cannot be printed with a decimal value";
        return out;
    }
    return std::nullopt;
}

// DO prints its language as a quoted name, and an empty one as `""`, which is no name at all.
std::optional<std::string> empty_do_language(std::string_view statement) {
    wire::Reader reader(statement);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != f::DoStmt::args || field.type != wire::Bytes) continue;
        const Node option = node_of(field.bytes);
        if (option.kind != kDefElem || option_name(option.body) != "language") continue;
        const Node arg = option_value(option.body);
        if (arg.kind == kString && !has_text(arg.body, f::String::sval))
            return std::string("DO needs a language name that is not empty");
    }
    return std::nullopt;
}

// The checks of one statement's own fields, by its kind.
std::optional<std::string> check_statement(std::uint32_t kind, std::string_view body) {
    switch (kind) {
        case kCopyStmt:
            return check_copy(body);
        case kCreatedbStmt:
            return decimal_database_option(body, f::CreatedbStmt::options);
        case kAlterDatabaseStmt:
            return decimal_database_option(body, f::AlterDatabaseStmt::options);
        case kDoStmt:
            return empty_do_language(body);
        case kCreateConversionStmt:
            if (!has_text(body, f::CreateConversionStmt::for_encoding_name) ||
                !has_text(body, f::CreateConversionStmt::to_encoding_name))
                return std::string("CREATE CONVERSION needs encoding names that are not empty");
            break;
        case kAlterEnumStmt:
            if (!has_text(body, f::AlterEnumStmt::new_val)) return std::string("an enum label cannot be empty");
            break;
        case kLoadStmt:
            if (!has_text(body, f::LoadStmt::filename)) return std::string("LOAD needs a file name that is not empty");
            break;
        case kTransactionStmt: {
            const std::uint64_t transaction = varint_field(body, f::TransactionStmt::kind);
            if ((transaction == kTransPrepare || transaction == kTransCommitPrepared ||
                 transaction == kTransRollbackPrepared) &&
                !has_text(body, f::TransactionStmt::gid))
                return std::string("a prepared transaction's identifier cannot be empty");
            break;
        }
        case kAlterTableCmd:
            // `SET STATISTICS DEFAULT` (PostgreSQL 17's grammar) leaves the value out, and the printer reads it
            // unchecked: the process would end.
            if (varint_field(body, f::AlterTableCmd::subtype) == kSetStatistics &&
                !bytes_field(body, f::AlterTableCmd::def))
                return std::string("SET STATISTICS DEFAULT cannot be printed");
            break;
        case kAlterSubscriptionStmt:
            if (varint_field(body, f::AlterSubscriptionStmt::kind) == kAlterSubscriptionConnection &&
                !has_text(body, f::AlterSubscriptionStmt::conninfo))
                return std::string("ALTER SUBSCRIPTION CONNECTION needs a connection string that is not empty");
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unprintable_shape(std::string_view statement_node) {
    // Statements hold statements (EXPLAIN's, a schema's elements, PREPARE's, a rule's actions, a function's
    // BEGIN ATOMIC body), so the whole tree is walked, once, in one pass, by its schema (the generated numbers):
    // a field is entered only when the schema says it holds a message, and read as that message; a text is never
    // read as one, whatever its bytes. A Node's one field is the node, numbered by its kind. Each frame knows
    // whether it lies inside a statement whose options are storage parameters.
    namespace schema = pg::schema;
    struct Frame {
        wire::Reader reader;
        std::uint16_t message;
        bool storage;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{wire::Reader(statement_node), schema::kNode, false});
    while (!stack.empty()) {
        wire::Field field;
        if (!stack.back().reader.next(field)) {
            stack.pop_back();
            continue;
        }
        if (field.type != wire::Bytes) continue;
        const Frame& parent = stack.back();
        const std::uint16_t child = schema::child(parent.message, field.number);
        if (child == schema::kScalar) continue;
        bool storage = parent.storage;
        if (parent.message == schema::kNode) {
            // A statement with every field empty (LOAD '') is an empty message, and checked as one.
            if (std::optional<std::string> why = check_statement(field.number, field.bytes)) return why;
            storage = storage || holds_storage_parameters(field.number);
            if (storage && field.number == kDefElem)
                if (std::optional<std::string> why = operator_parameter(field.bytes)) return why;
        }
        if (field.bytes.empty()) continue;
        stack.push_back(Frame{wire::Reader(field.bytes), child, storage});
    }
    return std::nullopt;
}

}  // namespace velmora::sql::guard

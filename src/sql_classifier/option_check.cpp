// unprintable_shape: the checks of option values and required strings that the deparser prints unchecked.
#include "sql_classifier/option_check.hpp"

#include <cstdint>
#include <vector>

#include "sql_classifier/byte_class.hpp"
#include "sql_classifier/wire.hpp"

namespace velmora::sql::guard {
namespace {

// Node kinds (the parse tree's Node oneof) that the checks look at.
constexpr std::uint32_t kAlterTableStmt = 61;
constexpr std::uint32_t kCreateStmt = 71;
constexpr std::uint32_t kIndexStmt = 77;
constexpr std::uint32_t kViewStmt = 87;
constexpr std::uint32_t kCreatedbStmt = 90;
constexpr std::uint32_t kCreateTableAsStmt = 94;
constexpr std::uint32_t kAlterDatabaseStmt = 110;
constexpr std::uint32_t kCreateTableSpaceStmt = 123;
constexpr std::uint32_t kAlterTableSpaceOptionsStmt = 145;
constexpr std::uint32_t kCopyStmt = 70;
constexpr std::uint32_t kTransactionStmt = 86;
constexpr std::uint32_t kLoadStmt = 88;
constexpr std::uint32_t kCreateConversionStmt = 114;
constexpr std::uint32_t kAlterEnumStmt = 135;
constexpr std::uint32_t kAlterSubscriptionStmt = 165;
constexpr std::uint32_t kAStar = 175;
constexpr std::uint32_t kDefElem = 195;
constexpr std::uint32_t kInteger = 230;
constexpr std::uint32_t kFloat = 231;
constexpr std::uint32_t kBoolean = 232;
constexpr std::uint32_t kString = 233;
constexpr std::uint32_t kList = 235;

// TransactionStmtKind and AlterSubscriptionType values whose name or text the printer needs.
constexpr std::uint64_t kTransPrepare = 8;
constexpr std::uint64_t kTransCommitPrepared = 9;
constexpr std::uint64_t kTransRollbackPrepared = 10;
constexpr std::uint64_t kAlterSubscriptionConnection = 2;

// A Node message: the kind of the node it holds (its one field) and that node's message.
struct Node {
    std::uint32_t kind = 0;  // 0: no node
    std::string_view body;
};

Node node_of(std::string_view message) {
    wire::Reader reader(message);
    wire::Field field;
    if (reader.next(field) && field.type == wire::Bytes) return Node{field.number, field.bytes};
    return {};
}

// The last occurrence of a length-delimited field, or nothing. An empty string is not written at all.
std::optional<std::string_view> bytes_field(std::string_view message, std::uint32_t number) {
    std::optional<std::string_view> out;
    wire::Reader reader(message);
    wire::Field field;
    while (reader.next(field))
        if (field.number == number && field.type == wire::Bytes) out = field.bytes;
    return out;
}

bool has_text(std::string_view message, std::uint32_t number) {
    const auto text = bytes_field(message, number);
    return text && !text->empty();
}

std::uint64_t varint_field(std::string_view message, std::uint32_t number) {
    std::uint64_t out = 0;
    wire::Reader reader(message);
    wire::Field field;
    while (reader.next(field))
        if (field.number == number && field.type == wire::Varint) out = field.varint;
    return out;
}

// The value of an Integer node (0 when the field is absent, as protobuf writes a zero).
std::uint64_t integer_value(std::string_view integer) { return varint_field(integer, 1); }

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
    if (varint_field(copy, 5) != 0 && !has_text(copy, 6))  // bool is_program = 5, string filename = 6
        return std::string("COPY PROGRAM needs a command that is not empty");
    wire::Reader reader(copy);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != 7 || field.type != wire::Bytes) continue;  // repeated Node options = 7
        const Node option = node_of(field.bytes);
        if (option.kind != kDefElem) continue;
        const std::string_view name = bytes_field(option.body, 2).value_or("");  // string defname = 2
        const Node arg = node_of(bytes_field(option.body, 3).value_or(""));     // Node arg = 3
        if (name == "format") {
            const auto value = arg.kind == kString ? bytes_field(arg.body, 1) : std::nullopt;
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
            // at all would come back as a valid one.
            const bool boolean_like =
                arg.kind == 0 || arg.kind == kBoolean || (arg.kind == kString && has_text(arg.body, 1)) ||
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
        if (field.number == 1 && field.type == wire::Bytes && ++items == 1) only = field.bytes;  // items = 1
    if (items != 1) return false;
    const Node item = node_of(*only);
    if (item.kind != kString) return false;
    const std::string_view op = bytes_field(item.body, 1).value_or("");
    return !op.empty() && detail::kOperatorChar(static_cast<unsigned char>(op.front())) && op != "+" && op != "-";
}

// Storage parameters (WITH (...) of tables, indexes, views and tablespaces, SET (...) and RESET (...), an
// operator class's parameters) print as name=value with no space, so an operator value such as `*` or `<`
// comes back glued to the "=" as another operator and the text no longer parses. They sit at any depth of
// these statements, so every length-delimited field that reads as a message is walked (a text field that
// happens to read as one can only add a refusal). Only the Node message has a field numbered like DefElem.
std::optional<std::string> operator_parameter(std::string_view statement) {
    std::vector<wire::Reader> stack;
    stack.emplace_back(statement);
    while (!stack.empty()) {
        wire::Field field;
        if (!stack.back().next(field)) {
            stack.pop_back();
            continue;
        }
        if (field.type != wire::Bytes || field.bytes.empty()) continue;
        if (field.number == kDefElem) {
            const Node arg = node_of(bytes_field(field.bytes, 3).value_or(""));
            if (arg.kind == kList && glues_to_equals(arg.body)) {
                std::string out = "parameter \"";
                out.append(bytes_field(field.bytes, 2).value_or(""));
                out += "\" cannot be printed with an operator as its value";
                return out;
            }
        }
        stack.emplace_back(field.bytes);
    }
    return std::nullopt;
}

// CREATE DATABASE and ALTER DATABASE print an option's integer or name and leave out a decimal value, which
// leaves the option without one.
std::optional<std::string> decimal_database_option(std::string_view statement) {
    wire::Reader reader(statement);
    wire::Field field;
    while (reader.next(field)) {
        if (field.number != 2 || field.type != wire::Bytes) continue;  // repeated Node options = 2
        const Node option = node_of(field.bytes);
        if (option.kind != kDefElem || node_of(bytes_field(option.body, 3).value_or("")).kind != kFloat) continue;
        std::string out = "database option \"";
        out.append(bytes_field(option.body, 2).value_or(""));
        out += "\" cannot be printed with a decimal value";
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unprintable_shape(std::string_view statement_node) {
    const Node stmt = node_of(statement_node);
    switch (stmt.kind) {
        case kCopyStmt:
            return check_copy(stmt.body);
        case kAlterTableStmt:
        case kCreateStmt:
        case kIndexStmt:
        case kViewStmt:
        case kCreateTableAsStmt:
        case kCreateTableSpaceStmt:
        case kAlterTableSpaceOptionsStmt:
            return operator_parameter(stmt.body);
        case kCreatedbStmt:
        case kAlterDatabaseStmt:
            return decimal_database_option(stmt.body);
        case kCreateConversionStmt:  // string for_encoding_name = 2, string to_encoding_name = 3
            if (!has_text(stmt.body, 2) || !has_text(stmt.body, 3))
                return std::string("CREATE CONVERSION needs encoding names that are not empty");
            break;
        case kAlterEnumStmt:  // string new_val = 3
            if (!has_text(stmt.body, 3)) return std::string("an enum label cannot be empty");
            break;
        case kLoadStmt:  // string filename = 1
            if (!has_text(stmt.body, 1)) return std::string("LOAD needs a file name that is not empty");
            break;
        case kTransactionStmt: {  // TransactionStmtKind kind = 1, string gid = 4
            const std::uint64_t kind = varint_field(stmt.body, 1);
            if ((kind == kTransPrepare || kind == kTransCommitPrepared || kind == kTransRollbackPrepared) &&
                !has_text(stmt.body, 4))
                return std::string("a prepared transaction's identifier cannot be empty");
            break;
        }
        case kAlterSubscriptionStmt:  // AlterSubscriptionType kind = 1, string conninfo = 3
            if (varint_field(stmt.body, 1) == kAlterSubscriptionConnection && !has_text(stmt.body, 3))
                return std::string("ALTER SUBSCRIPTION CONNECTION needs a connection string that is not empty");
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace velmora::sql::guard

// The FlatBuffer field reader: the description of which scalar or string fields of a payload's root table
// are copied into columns (field specs and tables), and the bounds-checked read of one such field.
//
// Only the root table is read: nested tables, vectors, unions, structs and file identifiers play no part.
// The reader trusts nothing in the payload: every load is checked against the payload's length first, with
// all positions computed in 64-bit arithmetic, so no offset the payload holds can make it read outside it.
// Plain C++; errors are the texts the owners raise as ValueError.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace velmora::flatbuffer {

enum class FieldType : std::uint8_t { Bool, Int32, Int64, Uint32, Uint64, Float32, Float64, String };

// The type of an exact type name ("bool", "int32", ...), or none.
std::optional<FieldType> parse_field_type(std::string_view name) noexcept;
std::string_view field_type_name(FieldType type) noexcept;
// The SQL column type a field is stored as: TEXT, REAL or INTEGER.
std::string_view column_type(FieldType type) noexcept;

// [A-Za-z_][A-Za-z0-9_]*: a name that can stand unquoted as a column name (reserved words aside).
bool is_sql_identifier(std::string_view name) noexcept;

// One projected field: its column name, its slot in the root table's vtable, and its type.
struct FieldSpec {
    std::string name;
    std::uint16_t index = 0;
    FieldType type = FieldType::Bool;
};

// The fields a pad's payloads project, in order (at least one; duplicates are not checked).
struct Table {
    std::string name;
    std::vector<FieldSpec> fields;
};

// The construction rules of a field and a table, as value errors.
base::Status check_field(std::string_view name, std::string_view field_type);
base::Status check_table(std::string_view name, std::size_t field_count);

// A projected value: absent (SQL NULL), an integer, a real, or a text. A text views the payload it was read
// from and is valid as long as that payload.
using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// Reads one field out of a payload, or gives the value error.
base::Result<Value> read_field(std::string_view payload, std::uint16_t index, FieldType type);

// Why the bytes are not UTF-8, in the form "invalid utf-8 sequence of K bytes from index J" or "incomplete
// utf-8 byte sequence from index J" (J the length of the valid prefix, K the length of the maximal invalid
// sequence); none when they are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace velmora::flatbuffer

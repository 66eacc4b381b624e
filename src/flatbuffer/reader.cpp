// The FlatBuffer field reader: field and table rules, and the bounds-checked read of one field.
#include "flatbuffer/reader.hpp"

#include <array>
#include <bit>
#include <utility>

#include "base/text.hpp"

namespace velmora::flatbuffer {
namespace {

base::Error out_of_bounds() { return base::Error::value("FlatBuffer field is out of bounds"); }

struct TypeInfo {
    std::string_view name;
    FieldType type;
};
// The entries are listed in the enum's order, so `field_type_name` can index this array by the
// enum's value.
constexpr std::array<TypeInfo, 8> kTypes{{{"bool", FieldType::Bool},
                                          {"int32", FieldType::Int32},
                                          {"int64", FieldType::Int64},
                                          {"uint32", FieldType::Uint32},
                                          {"uint64", FieldType::Uint64},
                                          {"float32", FieldType::Float32},
                                          {"float64", FieldType::Float64},
                                          {"string", FieldType::String}}};

// A little-endian unsigned load of `size` bytes. The caller has checked that they lie inside the payload.
std::uint64_t load(std::string_view p, std::uint64_t at, int size) noexcept {
    std::uint64_t v = 0;
    // Reads from the highest byte down, so the byte at `at` ends lowest whatever the host's byte
    // order: bytes 01 02 load as 0x0201.
    for (int i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[static_cast<std::size_t>(at) + i]);
    return v;
}
std::uint16_t load_u16(std::string_view p, std::uint64_t at) noexcept { return static_cast<std::uint16_t>(load(p, at, 2)); }
std::uint32_t load_u32(std::string_view p, std::uint64_t at) noexcept { return static_cast<std::uint32_t>(load(p, at, 4)); }

// Whether [at, at + size) lies inside a payload of `length` bytes; `at` and `size` are at most 2^33, so the
// sum never wraps.
constexpr bool fits(std::uint64_t at, std::uint64_t size, std::uint64_t length) noexcept {
    return at + size <= length;
}

}  // namespace

std::optional<FieldType> parse_field_type(std::string_view name) noexcept {
    for (const TypeInfo& t : kTypes)
        if (t.name == name) return t.type;
    return std::nullopt;
}

std::string_view field_type_name(FieldType type) noexcept { return kTypes[static_cast<std::size_t>(type)].name; }

std::string_view column_type(FieldType type) noexcept {
    switch (type) {
        case FieldType::String: return "TEXT";
        case FieldType::Float32:
        case FieldType::Float64: return "REAL";
        // Bool and all four integer types fall here.
        default: return "INTEGER";
    }
}

// Only plain ASCII is accepted; any other byte, including a multi-byte UTF-8 letter, makes the
// name fail.
bool is_sql_identifier(std::string_view name) noexcept {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || !letter(name[0])) return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

base::Status check_field(std::string_view name, std::string_view field_type) {
    // The blank check comes first, so a name of only white space gets this text rather than the
    // identifier one.
    if (base::is_blank(name)) return base::Error::value("flatbuffer field name must be a non-empty string");
    if (!is_sql_identifier(name)) return base::Error::value("flatbuffer field name must be a SQL identifier");
    if (!parse_field_type(field_type))
        return base::Error::value("flatbuffer field_type must be bool, float32, float64, int32, int64, uint32, uint64, or string");
    return base::Done{};
}

base::Status check_table(std::string_view name, std::size_t field_count) {
    if (base::is_blank(name)) return base::Error::value("flatbuffer table name must be a non-empty string");
    if (field_count == 0) return base::Error::value("flatbuffer table must expose at least one field");
    return base::Done{};
}

base::Result<Value> read_field(std::string_view payload, std::uint16_t index, FieldType type) {
    const std::uint64_t length = payload.size();
    // The first four bytes hold the root table's offset from the start of the payload.
    if (length < 4) return out_of_bounds();
    const std::uint64_t root = load_u32(payload, 0);
    // With length at least 4 the subtraction cannot wrap, and the table's 4-byte vtable offset at
    // `root` fits.
    if (root > length - 4) return out_of_bounds();
    // The value is signed and gives the distance back from the table to its vtable.
    const std::int64_t soffset = static_cast<std::int32_t>(load_u32(payload, root));
    // A vtable placed after its table is refused; one before the start of the payload cannot exist.
    if (soffset < 0) return base::Error::value("invalid FlatBuffer table vtable offset");
    if (static_cast<std::uint64_t>(soffset) > root) return base::Error::value("invalid FlatBuffer vtable position");
    const std::uint64_t vt = root - static_cast<std::uint64_t>(soffset);
    // vt <= root <= length - 4, so the vtable's size field is inside the payload.
    const std::uint64_t vtsize = load_u16(payload, vt);
    // A vtable holds its own size, the table's size, then one 16-bit offset per field, so slot i
    // ends at byte 2i + 6: index 3 ends at 12.
    const std::uint64_t slot_end = 2 * static_cast<std::uint64_t>(index) + 6;
    // A vtable too short to have the slot means the field is absent, which is read as SQL NULL.
    if (vtsize < slot_end) return Value{};
    // The vtable's stated size may run past the payload, so the slot is bounds-checked on its own.
    if (!fits(vt, slot_end, length)) return out_of_bounds();
    const std::uint64_t field_offset = load_u16(payload, vt + slot_end - 2);
    // An offset of zero marks a field that was not written.
    if (field_offset == 0) return Value{};
    // Field offsets count from the table's start; `root` below 2^32 plus a 16-bit offset keeps `a`
    // within the bound `fits` assumes.
    const std::uint64_t a = root + field_offset;
    switch (type) {
        case FieldType::Bool:
            if (!fits(a, 1, length)) return out_of_bounds();
            // Any nonzero byte reads as true (1).
            return Value{std::int64_t{payload[a] != 0}};
        case FieldType::Int32:
            if (!fits(a, 4, length)) return out_of_bounds();
            // The value is sign-extended through int32, so 0xFFFFFFFF reads as -1.
            return Value{std::int64_t{static_cast<std::int32_t>(load_u32(payload, a))}};
        case FieldType::Uint32:
            if (!fits(a, 4, length)) return out_of_bounds();
            // The value is zero-extended; every uint32 fits in int64.
            return Value{std::int64_t{load_u32(payload, a)}};
        case FieldType::Int64:
            if (!fits(a, 8, length)) return out_of_bounds();
            return Value{static_cast<std::int64_t>(load(payload, a, 8))};
        case FieldType::Uint64: {
            if (!fits(a, 8, length)) return out_of_bounds();
            std::uint64_t v = load(payload, a, 8);
            // A set top bit means the value is above the largest int64: 2^63 is refused, while
            // 2^63 - 1 is kept.
            if (v >> 63) return base::Error::value("uint64 FlatBuffer value exceeds SQL integer range");
            return Value{static_cast<std::int64_t>(v)};
        }
        case FieldType::Float32:
            if (!fits(a, 4, length)) return out_of_bounds();
            // The float is widened to double, which holds every float value exactly.
            return Value{static_cast<double>(std::bit_cast<float>(load_u32(payload, a)))};
        case FieldType::Float64:
            if (!fits(a, 8, length)) return out_of_bounds();
            return Value{std::bit_cast<double>(load(payload, a, 8))};
        case FieldType::String: break;
    }
    // A string: an offset to its length, then its bytes.
    if (!fits(a, 4, length)) return out_of_bounds();
    // The string's offset counts from where the offset itself sits.
    const std::uint64_t s = a + load_u32(payload, a);
    if (!fits(s, 4, length)) return out_of_bounds();
    const std::uint64_t n = load_u32(payload, s);
    // Only the n length-prefixed bytes are taken; no terminator is looked for.
    if (!fits(s + 4, n, length)) return out_of_bounds();
    std::string_view text = payload.substr(static_cast<std::size_t>(s + 4), static_cast<std::size_t>(n));
    // Bytes that are not UTF-8 make the whole read fail, with the position of the bad sequence in
    // the message.
    if (auto error = utf8_error(text)) return base::Error::value("invalid FlatBuffer UTF-8 string: " + *error);
    return Value{text};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    auto error = base::validate_utf8(bytes);
    if (!error) return std::nullopt;
    // `truncated` marks input that ends inside a sequence, which is reported with its start only.
    if (error->truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(error->start);
    // K is end minus start: two bad bytes from index 5 give "invalid utf-8 sequence of 2 bytes
    // from index 5".
    return "invalid utf-8 sequence of " + std::to_string(error->end - error->start) + " bytes from index " +
           std::to_string(error->start);
}

}  // namespace velmora::flatbuffer

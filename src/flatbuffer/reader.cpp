#include "flatbuffer/reader.hpp"

#include <array>
#include <bit>
#include <utility>

#include "base/text.hpp"

namespace velmora::flatbuffer {
namespace {

std::string out_of_bounds() { return "FlatBuffer field is out of bounds"; }

struct TypeInfo {
    std::string_view name;
    FieldType type;
};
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
        default: return "INTEGER";
    }
}

bool is_sql_identifier(std::string_view name) noexcept {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || !letter(name[0])) return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

std::optional<std::string> check_field(std::string_view name, std::string_view field_type) {
    if (base::is_blank(name)) return "flatbuffer field name must be a non-empty string";
    if (!is_sql_identifier(name)) return "flatbuffer field name must be a SQL identifier";
    if (!parse_field_type(field_type))
        return "flatbuffer field_type must be bool, float32, float64, int32, int64, uint32, uint64, or string";
    return std::nullopt;
}

std::optional<std::string> check_table(std::string_view name, std::size_t field_count) {
    if (base::is_blank(name)) return "flatbuffer table name must be a non-empty string";
    if (field_count == 0) return "flatbuffer table must expose at least one field";
    return std::nullopt;
}

std::variant<Value, std::string> read_field(std::string_view payload, std::uint16_t index, FieldType type) {
    const std::uint64_t length = payload.size();
    if (length < 4) return out_of_bounds();
    const std::uint64_t root = load_u32(payload, 0);
    if (root > length - 4) return out_of_bounds();
    const std::int64_t soffset = static_cast<std::int32_t>(load_u32(payload, root));
    // A vtable placed after its table is refused; one before the start of the payload cannot exist.
    if (soffset < 0) return std::string("invalid FlatBuffer table vtable offset");
    if (static_cast<std::uint64_t>(soffset) > root) return std::string("invalid FlatBuffer vtable position");
    const std::uint64_t vt = root - static_cast<std::uint64_t>(soffset);
    // vt <= root <= length - 4, so the vtable's size field is inside the payload.
    const std::uint64_t vtsize = load_u16(payload, vt);
    const std::uint64_t slot_end = 2 * static_cast<std::uint64_t>(index) + 6;
    if (vtsize < slot_end) return Value{};
    if (!fits(vt, slot_end, length)) return out_of_bounds();
    const std::uint64_t field_offset = load_u16(payload, vt + slot_end - 2);
    if (field_offset == 0) return Value{};
    const std::uint64_t a = root + field_offset;
    switch (type) {
        case FieldType::Bool:
            if (!fits(a, 1, length)) return out_of_bounds();
            return Value{std::int64_t{payload[a] != 0}};
        case FieldType::Int32:
            if (!fits(a, 4, length)) return out_of_bounds();
            return Value{std::int64_t{static_cast<std::int32_t>(load_u32(payload, a))}};
        case FieldType::Uint32:
            if (!fits(a, 4, length)) return out_of_bounds();
            return Value{std::int64_t{load_u32(payload, a)}};
        case FieldType::Int64:
            if (!fits(a, 8, length)) return out_of_bounds();
            return Value{static_cast<std::int64_t>(load(payload, a, 8))};
        case FieldType::Uint64: {
            if (!fits(a, 8, length)) return out_of_bounds();
            std::uint64_t v = load(payload, a, 8);
            if (v >> 63) return std::string("uint64 FlatBuffer value exceeds SQL integer range");
            return Value{static_cast<std::int64_t>(v)};
        }
        case FieldType::Float32:
            if (!fits(a, 4, length)) return out_of_bounds();
            return Value{static_cast<double>(std::bit_cast<float>(load_u32(payload, a)))};
        case FieldType::Float64:
            if (!fits(a, 8, length)) return out_of_bounds();
            return Value{std::bit_cast<double>(load(payload, a, 8))};
        case FieldType::String: {
            if (!fits(a, 4, length)) return out_of_bounds();
            const std::uint64_t s = a + load_u32(payload, a);
            if (!fits(s, 4, length)) return out_of_bounds();
            const std::uint64_t n = load_u32(payload, s);
            if (!fits(s + 4, n, length)) return out_of_bounds();
            std::string_view text = payload.substr(static_cast<std::size_t>(s + 4), static_cast<std::size_t>(n));
            if (auto error = utf8_error(text)) return "invalid FlatBuffer UTF-8 string: " + *error;
            return Value{text};
        }
    }
    return std::string("unsupported FlatBuffer field type");
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    auto invalid = [](std::size_t at, int k) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(at);
    };
    auto incomplete = [](std::size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char first = b[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        int width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                                                   : first >= 0xF0 && first <= 0xF4   ? 4
                                                                                      : 0;
        if (width == 0) return invalid(start, 1);
        if (start + 1 >= n) return incomplete(start);
        const unsigned char second = b[start + 1];
        bool second_ok;
        switch (first) {
            case 0xE0: second_ok = second >= 0xA0 && second <= 0xBF; break;
            case 0xED: second_ok = second >= 0x80 && second <= 0x9F; break;
            case 0xF0: second_ok = second >= 0x90 && second <= 0xBF; break;
            case 0xF4: second_ok = second >= 0x80 && second <= 0x8F; break;
            default: second_ok = cont(second);
        }
        if (!second_ok) return invalid(start, 1);
        for (int k = 2; k < width; ++k) {
            if (start + k >= n) return incomplete(start);
            if (!cont(b[start + k])) return invalid(start, k);
        }
        i = start + width;
    }
    return std::nullopt;
}

}  // namespace velmora::flatbuffer

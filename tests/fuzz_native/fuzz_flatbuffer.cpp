// The FlatBuffer field reader's fuzz harness: the first bytes of an input make a field table, the rest is the
// payload every field of the table is read from. Every read must give a value of the field's type (a text
// lying inside the payload and valid UTF-8) or a value error; the payload sits in a heap block of its own
// exact size, so AddressSanitizer stops a read one byte before or after it.
//
// Input layout: byte 0 holds the field count (modulo 9, so a table of no fields comes up too); then, per
// field, a type byte (modulo 10: the eight type names, an empty name and an unknown one), the slot index as
// two little-endian bytes, and a name byte: below 0x80 it names the field "f<index>", otherwise its low four
// bits are the length of a raw name taken from the bytes that follow. The payload is whatever is left.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "flatbuffer/reader.hpp"

namespace {

namespace fb = velmora::flatbuffer;
using velmora::base::ErrorKind;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_flatbuffer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

constexpr std::string_view kTypeNames[] = {"bool", "int32", "int64", "uint32", "uint64",
                                           "float32", "float64", "string", "", "int"};

// Reads the input from the front; past its end every byte reads as zero.
struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string_view take(std::size_t n) {
        n = std::min(n, size - std::min(at, size));
        std::string_view out(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return out;
    }
};

void check_value_error(const velmora::base::Error& error) {
    if (error.kind != ErrorKind::Value) fail("an error that is not a value error", error.message);
    if (error.message.empty()) fail("an empty error text", "");
}

// The first UTF-8 error of a text must point inside it, after a prefix that is itself valid.
void check_utf8(std::string_view text) {
    const auto error = velmora::base::validate_utf8(text);
    const auto described = fb::utf8_error(text);
    if (error.has_value() != described.has_value()) fail("utf8_error and validate_utf8 disagree on", text);
    if (!error) return;
    if (error->start >= text.size() || error->end > text.size() || error->end <= error->start)
        fail("a UTF-8 error outside the text", *described);
    if (error->truncated && error->end != text.size()) fail("a truncated sequence before the end", *described);
    if (velmora::base::validate_utf8(text.substr(0, error->start))) fail("an invalid prefix before", *described);
}

void check_read(std::string_view payload, const fb::FieldSpec& field) {
    auto read = fb::read_field(payload, field.index, field.type);
    if (!read) return check_value_error(read.error());
    const fb::Value& value = read.value();
    if (std::holds_alternative<std::monostate>(value)) return;
    switch (field.type) {
        case fb::FieldType::Bool:
        case fb::FieldType::Int32:
        case fb::FieldType::Int64:
        case fb::FieldType::Uint32:
        case fb::FieldType::Uint64: {
            const std::int64_t* v = std::get_if<std::int64_t>(&value);
            if (!v) fail("an integer field read as another kind of value", field.name);
            const bool in_range =
                field.type == fb::FieldType::Bool     ? (*v == 0 || *v == 1)
                : field.type == fb::FieldType::Int32  ? (*v >= std::numeric_limits<std::int32_t>::min() &&
                                                         *v <= std::numeric_limits<std::int32_t>::max())
                : field.type == fb::FieldType::Uint32 ? (*v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max())
                : field.type == fb::FieldType::Uint64 ? *v >= 0
                                                      : true;
            if (!in_range) fail("an integer outside its type's range", std::to_string(*v));
            return;
        }
        case fb::FieldType::Float32:
        case fb::FieldType::Float64: {
            const double* v = std::get_if<double>(&value);
            if (!v) fail("a real field read as another kind of value", field.name);
            if (field.type == fb::FieldType::Float32 && std::isfinite(*v) &&
                static_cast<double>(static_cast<float>(*v)) != *v)
                fail("a float32 value that is no float", field.name);
            return;
        }
        case fb::FieldType::String: {
            const std::string_view* text = std::get_if<std::string_view>(&value);
            if (!text) fail("a string field read as another kind of value", field.name);
            if (text->data() < payload.data() || text->data() + text->size() > payload.data() + payload.size())
                fail("a text outside its payload", field.name);
            if (fb::utf8_error(*text)) fail("a text that is not UTF-8", *text);
            return;
        }
    }
    fail("a field of an unknown type", field.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const std::size_t count = in.byte() % 9;
    std::vector<fb::FieldSpec> fields;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view type_name = kTypeNames[in.byte() % std::size(kTypeNames)];
        const std::uint8_t low = in.byte();
        const std::uint16_t index = static_cast<std::uint16_t>(low | in.byte() << 8);
        const std::uint8_t naming = in.byte();
        const std::string name =
            naming < 0x80 ? "f" + std::to_string(index) : std::string(in.take(naming & 0x0F));
        const velmora::base::Status checked = fb::check_field(name, type_name);
        if (!checked) {
            check_value_error(checked.error());
            continue;
        }
        const auto type = fb::parse_field_type(type_name);
        if (!type || fb::field_type_name(*type) != type_name || !fb::is_sql_identifier(name))
            fail("a field accepted against its rules", name);
        fields.push_back(fb::FieldSpec{name, index, *type});
    }
    if (const velmora::base::Status table = fb::check_table("fuzz", fields.size()); !table) {
        check_value_error(table.error());
        if (!fields.empty()) fail("a table of fields refused", table.error().message);
    }

    // The payload in a block of its own, so that the sanitizer sees both of its ends.
    const std::string_view rest = in.take(size);
    std::unique_ptr<char[]> block(new char[rest.size()]);
    if (!rest.empty()) std::memcpy(block.get(), rest.data(), rest.size());
    const std::string_view payload(block.get(), rest.size());

    for (const fb::FieldSpec& field : fields) check_read(payload, field);
    check_utf8(payload);
    return 0;
}

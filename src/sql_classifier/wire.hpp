// A minimal reader of the protobuf wire format, enough to walk the parser's parse and scan results without
// generated code: varints, field tags, and length-delimited fields as sub-views. Every read is bounds-checked;
// a malformed buffer reads as "no more fields" and never reads outside the view.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::sql::wire {

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

struct Field {
    std::uint32_t number = 0;
    std::uint32_t type = 0;
    std::uint64_t varint = 0;    // the value of a varint field
    std::string_view bytes;      // the payload of a length-delimited field
};

class Reader {
public:
    explicit Reader(std::string_view data) noexcept : p_(data.data()), end_(data.data() + data.size()) {}

    // Where the next field starts.
    const char* position() const noexcept { return p_; }

    // False when a field was not well formed; the reader is then left at its end.
    bool malformed() const noexcept { return bad_; }

    // Reads the next field; false at the end of the view or on a malformed field.
    bool next(Field& f) noexcept {
        if (p_ >= end_) return false;
        std::uint64_t tag = 0;
        if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return fail();
        f.number = static_cast<std::uint32_t>(tag >> 3);
        f.type = static_cast<std::uint32_t>(tag & 7);
        f.varint = 0;
        f.bytes = {};
        switch (f.type) {
            case Varint:
                return varint(f.varint) || fail();
            case Fixed64:
                return skip(8);
            case Fixed32:
                return skip(4);
            case Bytes: {
                std::uint64_t len = 0;
                if (!varint(len) || len > static_cast<std::uint64_t>(end_ - p_)) return fail();
                f.bytes = std::string_view(p_, static_cast<std::size_t>(len));
                p_ += len;
                return true;
            }
            default:
                return fail();
        }
    }

private:
    bool varint(std::uint64_t& out) noexcept {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
            const auto b = static_cast<std::uint8_t>(*p_++);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                out = v;
                return true;
            }
        }
        return false;
    }
    bool skip(std::size_t n) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < n) return fail();
        p_ += n;
        return true;
    }
    bool fail() noexcept {
        p_ = end_;
        bad_ = true;
        return false;
    }

    const char* p_;
    const char* end_;
    bool bad_ = false;
};

// The last occurrence of a length-delimited field, or nothing. An empty string is not written at all.
inline std::optional<std::string_view> bytes_field(std::string_view message, std::uint32_t number) noexcept {
    std::optional<std::string_view> out;
    Reader reader(message);
    Field field;
    while (reader.next(field))
        if (field.number == number && field.type == Bytes) out = field.bytes;
    return out;
}

// The last occurrence of a varint field, or 0 (a varint of 0 is not written at all).
inline std::uint64_t varint_field(std::string_view message, std::uint32_t number) noexcept {
    std::uint64_t out = 0;
    Reader reader(message);
    Field field;
    while (reader.next(field))
        if (field.number == number && field.type == Varint) out = field.varint;
    return out;
}

// A Node message of the parse tree: the kind of the node it holds (its one field) and that node's message.
struct Node {
    std::uint32_t kind = 0;  // 0: no node
    std::string_view body;
};

inline Node node_of(std::string_view message) noexcept {
    Reader reader(message);
    Field field;
    if (reader.next(field) && field.type == Bytes) return Node{field.number, field.bytes};
    return {};
}

}  // namespace velmora::sql::wire

// SipHash-1-3 over a byte stream fed in pieces (one compression round per block, three finalisation rounds).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Hashes a byte stream fed in pieces of any size with SipHash-1-3 under a key given as two 64-bit
// words. Each `write` packs bytes into little-endian 64-bit words, compresses every complete word
// at once and keeps the last partial word in `tail_`. `finish` works on a copy, so more bytes may
// be written after it. Splitting the same bytes differently over calls gives the same hash.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the route hash reads words in little-endian order");

namespace velmora::core {

class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL), v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const void* data, std::size_t len) noexcept {
        auto p = static_cast<const unsigned char*>(data);
        total_ += len;
        // Top up a partial word first, then take whole words straight from the input.
        while (tail_len_ != 0 && len > 0) {
            tail_ |= std::uint64_t(*p++) << (8 * tail_len_++);
            --len;
            if (tail_len_ == 8) {
                compress(tail_);
                tail_ = 0;
                tail_len_ = 0;
            }
        }
        // Without this return, a call that ran out inside a partial word would fall through and
        // reset `tail_len_` to zero, losing those bytes. Past here `tail_len_` is always 0.
        if (len == 0) return;
        while (len >= 8) {
            std::uint64_t m;
            std::memcpy(&m, p, 8);  // little-endian hosts only
            compress(m);
            p += 8;
            len -= 8;
        }
        for (std::size_t i = 0; i < len; ++i) tail_ |= std::uint64_t(p[i]) << (8 * i);
        tail_len_ = len;
    }
    void write(std::string_view s) noexcept { write(s.data(), s.size()); }
    void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
    void write_u32_le(std::uint32_t v) noexcept {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        write(b, 4);
    }
    void write_u64_le(std::uint64_t v) noexcept {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        write(b, 8);
    }

    std::uint64_t finish() const noexcept {
        SipHasher13 s = *this;
        // The length byte sits above the tail, which holds at most 7 bytes. After 11 bytes, one
        // word was compressed and b is (11 << 56) | the last 3 bytes.
        std::uint64_t b = (std::uint64_t(s.total_ & 0xFF) << 56) | s.tail_;
        s.compress(b);
        s.v2_ ^= 0xFF;
        for (int i = 0; i < 3; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

private:
    // Every call passes 13, 16, 17, 21 or 32, so neither shift is ever by 64.
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
    void round() noexcept {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t tail_len_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace velmora::core

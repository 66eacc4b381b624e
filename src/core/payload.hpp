// Payload bytes: one immutable block per payload, an eight-byte header and the bytes in a single allocation,
// shared by counted reference between the payload store and every envelope that carries it. The count is
// changed the way the standard library's shared pointers change theirs: atomically once the process has a
// second thread, with plain arithmetic before that.
#pragma once
#include <ext/atomicity.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace velmora::core {

class SharedPayload {
public:
    SharedPayload() noexcept = default;  // the empty payload: no block at all

    // A new block holding a copy of the bytes.
    static SharedPayload copy_of(std::string_view bytes) {
        SharedPayload p = allocate(bytes.size());
        if (!bytes.empty()) std::memcpy(p.writable(), bytes.data(), bytes.size());
        return p;
    }
    // A new block of `size` bytes for the caller to fill through `writable()` before sharing it.
    static SharedPayload allocate(std::size_t size) {
        SharedPayload p;
        if (size == 0) return p;
        const bool large = size >= Block::kLarge;
        void* raw = ::operator new(sizeof(Block) + (large ? sizeof(std::uint64_t) : 0) + size);
        p.block_ = new (raw) Block{1, large ? Block::kLarge : static_cast<std::uint32_t>(size)};
        if (large) new (p.block_ + 1) std::uint64_t(size);
        return p;
    }

    SharedPayload(const SharedPayload& o) noexcept : block_(o.block_) {
        if (block_) __gnu_cxx::__atomic_add_dispatch(&block_->refs, 1);
    }
    SharedPayload(SharedPayload&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SharedPayload& operator=(SharedPayload o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~SharedPayload() {
        if (block_ && __gnu_cxx::__exchange_and_add_dispatch(&block_->refs, -1) == 1) {
            block_->~Block();
            ::operator delete(block_);
        }
    }

    std::size_t size() const noexcept { return block_ ? block_->size() : 0; }
    const char* data() const noexcept { return block_ ? block_->bytes() : nullptr; }
    std::string_view view() const noexcept { return block_ ? std::string_view(block_->bytes(), block_->size()) : std::string_view(); }
    char* writable() noexcept { return block_ ? block_->bytes() : nullptr; }

    // Two references to the same block (used to check that blocks are shared, not copied).
    bool same_block(const SharedPayload& o) const noexcept { return block_ == o.block_; }
    std::size_t holders() const noexcept {
        return block_ ? static_cast<std::size_t>(__atomic_load_n(&block_->refs, __ATOMIC_RELAXED)) : 0;
    }

private:
    // An eight-byte header: the count and the size. A block of 4 GiB or more marks its size as large and
    // keeps it in the eight bytes after the header, before its bytes.
    struct Block {
        static constexpr std::uint32_t kLarge = UINT32_MAX;
        _Atomic_word refs;
        std::uint32_t small_size;

        bool large() const noexcept { return small_size == kLarge; }
        std::size_t size() const noexcept {
            return large() ? static_cast<std::size_t>(*reinterpret_cast<const std::uint64_t*>(this + 1)) : small_size;
        }
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1) + (large() ? sizeof(std::uint64_t) : 0); }
        const char* bytes() const noexcept {
            return reinterpret_cast<const char*>(this + 1) + (large() ? sizeof(std::uint64_t) : 0);
        }
    };
    static_assert(sizeof(Block) == 8);
    Block* block_ = nullptr;
};

}  // namespace velmora::core

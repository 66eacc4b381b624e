// Payload bytes: one immutable block per payload, an eight-byte header and the bytes in a single allocation,
// shared by counted reference between the payload store and every envelope that carries it.
//
// A small block can be made with room for one envelope record in front of it, in the same allocation, so that
// an emit allocates once for its record and its bytes. The record that takes the room counts as one more
// holder of the block: the allocation is freed when the block's last holder, the record included, lets go.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/ref_count.hpp"

namespace velmora::core {

// The room in front of a block made with room for a record: the size of an envelope record (envelope.hpp
// checks that the record fits), rounded so that the block after it stays aligned.
inline constexpr std::size_t kRecordRoom = 72;
// Blocks up to this size are made with room when asked; larger ones are allocated on their own, where the
// copy dominates the cost anyway.
inline constexpr std::size_t kRoomyBlockLimit = 1024;

class SharedPayload {
public:
    SharedPayload() noexcept = default;  // the empty payload: no block at all

    // A new block holding a copy of the bytes.
    static SharedPayload copy_of(std::string_view bytes) {
        SharedPayload p = allocate(bytes.size());
        if (!bytes.empty()) std::memcpy(p.writable(), bytes.data(), bytes.size());
        return p;
    }
    // A new block holding a copy of the bytes, with room in front of it for the record of the envelope that
    // will carry it (see `claim_record_room`) when it is small and not empty.
    static SharedPayload copy_with_record_room(std::string_view bytes) {
        if (bytes.empty() || bytes.size() > kRoomyBlockLimit) return copy_of(bytes);
        void* raw = SpareBlock::take(roomy_bytes(bytes.size()));
        if (!raw) raw = ::operator new(roomy_bytes(bytes.size()));
        SharedPayload p;
        p.block_ = new (static_cast<char*>(raw) + kRecordRoom)
            Block{base::RefCount(1), static_cast<std::uint32_t>(bytes.size()) | Block::kHasRoom};
        std::memcpy(p.writable(), bytes.data(), bytes.size());
        return p;
    }
    // A new block of `size` bytes for the caller to fill through `writable()` before sharing it.
    static SharedPayload allocate(std::size_t size) {
        SharedPayload p;
        if (size == 0) return p;
        const bool large = size > Block::kSizeMask;
        void* raw = ::operator new(sizeof(Block) + (large ? sizeof(std::uint64_t) : 0) + size);
        p.block_ = new (raw) Block{base::RefCount(1), large ? Block::kLarge : static_cast<std::uint32_t>(size)};
        if (large) new (p.block_ + 1) std::uint64_t(size);
        return p;
    }

    // The room in front of this block, for the caller to build one envelope record in, when the block was
    // made with room that nobody has taken and this is its only reference (so no other thread can see it).
    // The record then holds the block: `release_record_room` lets go once the record has been destroyed.
    void* claim_record_room() noexcept {
        if (!block_ || !block_->room_free() || block_->refs.count() != 1) return nullptr;
        block_->small_size |= Block::kRoomTaken;
        block_->refs.hold();
        return block_->room();
    }
    // Called for a record that was built in the room in front of a block, after the record is destroyed.
    static void release_record_room(void* room) noexcept {
        release_block(reinterpret_cast<Block*>(static_cast<char*>(room) + kRecordRoom));
    }

    SharedPayload(const SharedPayload& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.hold();
    }
    SharedPayload(SharedPayload&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SharedPayload& operator=(SharedPayload o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~SharedPayload() {
        if (block_) release_block(block_);
    }

    std::size_t size() const noexcept { return block_ ? block_->size() : 0; }
    const char* data() const noexcept { return block_ ? block_->bytes() : nullptr; }
    std::string_view view() const noexcept { return block_ ? std::string_view(block_->bytes(), block_->size()) : std::string_view(); }
    char* writable() noexcept { return block_ ? block_->bytes() : nullptr; }

    std::size_t holders() const noexcept {
        return block_ ? static_cast<std::size_t>(block_->refs.count()) : 0;
    }

private:
    friend struct GraphTestAccess;
    // An eight-byte header: the count, and the size with two flags in its top bits (made with room for a
    // record in front; that room taken). A block of 1 GiB or more marks its size as large and keeps it in the
    // eight bytes after the header, before its bytes.
    struct Block {
        static constexpr std::uint32_t kLarge = UINT32_MAX;
        static constexpr std::uint32_t kHasRoom = 1u << 31;
        static constexpr std::uint32_t kRoomTaken = 1u << 30;
        static constexpr std::uint32_t kSizeMask = kRoomTaken - 1;
        base::RefCount refs;
        std::uint32_t small_size;

        bool large() const noexcept { return small_size == kLarge; }
        bool has_room() const noexcept { return !large() && (small_size & kHasRoom); }
        bool room_free() const noexcept { return has_room() && !(small_size & kRoomTaken); }
        void* room() noexcept { return reinterpret_cast<char*>(this) - kRecordRoom; }
        std::size_t size() const noexcept {
            return large() ? static_cast<std::size_t>(*reinterpret_cast<const std::uint64_t*>(this + 1))
                           : small_size & kSizeMask;
        }
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1) + (large() ? sizeof(std::uint64_t) : 0); }
        const char* bytes() const noexcept {
            return reinterpret_cast<const char*>(this + 1) + (large() ? sizeof(std::uint64_t) : 0);
        }
    };
    static_assert(sizeof(Block) == 8);
    static_assert(kRecordRoom % alignof(Block) == 0);
    static void release_block(Block* b) noexcept {
        if (!b->refs.release()) return;
        const bool roomy = b->has_room();
        const std::size_t bytes = roomy ? roomy_bytes(b->size()) : 0;
        void* raw = roomy ? b->room() : b;
        b->~Block();
        if (roomy && SpareBlock::keep(raw, bytes)) return;
        ::operator delete(raw);
    }
    // The allocation of a block made with room: the record's room, the header, and at least eight bytes after
    // it, as a large block has, so that no read of the header's neighbourhood can leave the allocation.
    static constexpr std::size_t roomy_bytes(std::size_t size) noexcept {
        return kRecordRoom + sizeof(Block) + std::max(size, sizeof(std::uint64_t));
    }
    // The memory of the last block with room that was freed, kept for the next one of about its size: an emit
    // that trims its history frees one such block and the next emit makes one, so a steady stream of emits
    // reuses one allocation instead of a free and a malloc each. Only while the process has a single thread
    // (the C library's flag, as the reference counts read it; with a second thread, blocks are freed and made
    // as usual and a block kept before stays kept); sanitizer builds keep none, so that a use after the free is
    // caught.
    class SpareBlock {
    public:
        static void* take(std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
            if (spare_ && base::process_single_threaded() && spare_bytes_ >= bytes && spare_bytes_ - bytes <= kSlack)
                return std::exchange(spare_, nullptr);
#endif
            (void)bytes;
            return nullptr;
        }
        static bool keep(void* raw, std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
            if (!base::process_single_threaded()) return false;
            if (spare_) ::operator delete(spare_);
            spare_ = raw;
            spare_bytes_ = bytes;
            return true;
#else
            (void)raw, (void)bytes;
            return false;
#endif
        }

    private:
        static constexpr std::size_t kSlack = 64;  // a kept block serves a payload at most this much smaller
        static inline void* spare_ = nullptr;
        static inline std::size_t spare_bytes_ = 0;
    };
    Block* block_ = nullptr;
};

}  // namespace velmora::core

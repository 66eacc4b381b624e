// Payload bytes: one immutable block per payload, header and bytes in a single allocation, shared by
// counted reference between the payload store and every envelope that carries it.
#pragma once
#include <atomic>
#include <cstddef>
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
        void* raw = ::operator new(sizeof(Block) + size);
        p.block_ = new (raw) Block{{1}, size};
        return p;
    }

    SharedPayload(const SharedPayload& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedPayload(SharedPayload&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SharedPayload& operator=(SharedPayload o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~SharedPayload() {
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block_->~Block();
            ::operator delete(block_);
        }
    }

    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    const char* data() const noexcept { return block_ ? block_->bytes() : nullptr; }
    std::string_view view() const noexcept { return block_ ? std::string_view(block_->bytes(), block_->size) : std::string_view(); }
    char* writable() noexcept { return block_ ? block_->bytes() : nullptr; }

    // Two references to the same block (used to check that blocks are shared, not copied).
    bool same_block(const SharedPayload& o) const noexcept { return block_ == o.block_; }
    std::size_t holders() const noexcept { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }

private:
    struct Block {
        std::atomic<std::size_t> refs;
        std::size_t size;
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
        const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    };
    Block* block_ = nullptr;
};

}  // namespace velmora::core

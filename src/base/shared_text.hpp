// An immutable text shared by counted reference, one pointer wide: records that carry the same text (a
// producer id, a JSON bounds list, a bucket-count list) hold one buffer between them, and copying such a
// record copies no characters.
#pragma once
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/ref_count.hpp"

namespace velmora::base {

class SharedText {
public:
    SharedText() noexcept = default;  // the empty text, without a buffer
    SharedText(std::string text) : block_(text.empty() ? nullptr : new Block{RefCount(1), std::move(text)}) {}
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    SharedText(const SharedText& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.hold();
    }
    SharedText(SharedText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SharedText& operator=(SharedText o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~SharedText() {
        if (block_ && block_->refs.release()) delete block_;
    }

    const std::string& str() const noexcept { return block_ ? block_->text : no_text(); }
    std::string_view view() const noexcept { return str(); }
    operator const std::string&() const noexcept { return str(); }
    bool empty() const noexcept { return !block_; }

    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

private:
    struct Block {
        RefCount refs;
        const std::string text;
    };
    static const std::string& no_text() noexcept {
        static const std::string text;
        return text;
    }
    Block* block_ = nullptr;
};

}  // namespace velmora::base

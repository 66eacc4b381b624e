// A first-in first-out queue whose appends can be made ready before they happen: `room(n)` allocates what n
// appends need (a larger buffer, or nothing when the queue has the space) without touching the queue, and
// `adopt` plus the appends that follow cannot fail. A change that must happen whole takes its room first,
// with everything else it allocates, and then changes the queue with calls that cannot throw.
//
// Elements sit in one circular buffer that grows by doubling and never shrinks; T must be default
// constructible and have a move constructor and assignment that do not throw.
#pragma once
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::base {

template <class T>
class RingQueue {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

public:
    // The space for some appends: a new buffer, or none when the queue already has the space.
    class Room {
    public:
        Room() = default;

    private:
        friend class RingQueue;
        explicit Room(std::vector<T> buffer) : buffer_(std::move(buffer)) {}
        std::optional<std::vector<T>> buffer_;
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;
        const_iterator(const RingQueue* q, std::size_t i) noexcept : q_(q), i_(i) {}
        const T& operator*() const noexcept { return (*q_)[i_]; }
        const T* operator->() const noexcept { return &(*q_)[i_]; }
        const_iterator& operator++() noexcept {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) noexcept { return const_iterator(q_, i_++); }
        bool operator==(const const_iterator& o) const noexcept { return i_ == o.i_; }

    private:
        const RingQueue* q_;
        std::size_t i_;
    };

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // i = 0 is the oldest element.
    const T& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }
    T& operator[](std::size_t i) noexcept { return slots_[slot(i)]; }
    const T& front() const noexcept { return (*this)[0]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }

    // What `extra` appends need beyond the queue's present space; allocates, changes nothing.
    Room room(std::size_t extra) const {
        if (size_ + extra <= slots_.size()) return Room();
        std::size_t capacity = std::max({slots_.size() * 2, size_ + extra, std::size_t{4}});
        return Room(std::vector<T>(capacity));
    }

    // Moves the elements into the room's buffer, when it has one. Never fails.
    void adopt(Room&& room) noexcept {
        if (!room.buffer_) return;
        std::vector<T>& buffer = *room.buffer_;
        for (std::size_t i = 0; i < size_; ++i) buffer[i] = std::move((*this)[i]);
        slots_.swap(buffer);
        head_ = 0;
        room.buffer_.reset();
    }

    // Appends into space a room made ready; the caller has adopted enough of it (`has_space`).
    void push_back(T value) noexcept {
        slots_[slot(size_)] = std::move(value);
        ++size_;
    }
    bool has_space(std::size_t n) const noexcept { return size_ + n <= slots_.size(); }

    void pop_front() noexcept {
        slots_[head_] = T();
        head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
        --size_;
    }

private:
    std::size_t slot(std::size_t i) const noexcept {
        std::size_t at = head_ + i;
        return at < slots_.size() ? at : at - slots_.size();
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velmora::base

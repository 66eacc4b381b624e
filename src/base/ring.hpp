// The one double-ended queue of the system, in one ring of slots: the graph's per-route histories, payload
// stores and mailbox queues, observability's record lists, the pub-sub runtime's board metadata and the
// broker's retained messages. Room is made ahead: after `make_room(n)` the next n appends allocate nothing and
// cannot fail, so an operation makes ready everything it allocates before its first change. An append is only
// ever made into room made for it: every build checks that it was, and stops at once with a message when it
// was not (one compare on a count the append reads anyway; written past the room, it would overwrite the live
// front element). Elements move
// when the ring grows (they must move without throwing); the ring never shrinks on its own. It doubles as it
// grows, up to the bound its owner gives (a bounded history's cap, a mailbox's capacity, a retention limit),
// so a full ring wastes no slots.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace velmora::base {

// An append without the room made for it: a broken invariant of the caller, ended where it happened.
[[noreturn, gnu::noinline, gnu::cold]] inline void ring_append_without_room() noexcept {
    std::fputs("velmora: a ring append without room made for it\n", stderr);
    std::abort();
}

template <class T>
class Ring {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);

    template <bool Const>
    class Iter {
        using R = std::conditional_t<Const, const Ring, Ring>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;

        Iter() noexcept = default;
        Iter(R* ring, std::size_t i) noexcept : ring_(ring), i_(i) {}
        operator Iter<true>() const noexcept { return Iter<true>(ring_, i_); }

        reference operator*() const noexcept { return (*ring_)[i_]; }
        pointer operator->() const noexcept { return &(*ring_)[i_]; }
        reference operator[](difference_type n) const noexcept { return (*ring_)[i_ + n]; }
        Iter& operator++() noexcept { ++i_; return *this; }
        Iter operator++(int) noexcept { Iter old = *this; ++i_; return old; }
        Iter& operator--() noexcept { --i_; return *this; }
        Iter operator--(int) noexcept { Iter old = *this; --i_; return old; }
        Iter& operator+=(difference_type n) noexcept { i_ += n; return *this; }
        Iter& operator-=(difference_type n) noexcept { i_ -= n; return *this; }
        friend Iter operator+(Iter it, difference_type n) noexcept { return it += n; }
        friend Iter operator+(difference_type n, Iter it) noexcept { return it += n; }
        friend Iter operator-(Iter it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) noexcept {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.i_ == b.i_; }
        friend auto operator<=>(const Iter& a, const Iter& b) noexcept { return a.i_ <=> b.i_; }
        std::size_t index() const noexcept { return i_; }

    private:
        R* ring_ = nullptr;
        std::size_t i_ = 0;
    };

public:
    using value_type = T;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    Ring() noexcept = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    Ring(Ring&& o) noexcept
        : slots_(std::exchange(o.slots_, nullptr)), cap_(std::exchange(o.cap_, 0)), head_(std::exchange(o.head_, 0)),
          size_(std::exchange(o.size_, 0)) {}
    Ring& operator=(Ring&& o) noexcept {
        Ring(std::move(o)).swap(*this);
        return *this;
    }
    ~Ring() {
        clear();
        std::allocator<T>().deallocate(slots_, cap_);
    }
    void swap(Ring& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(cap_, o.cap_);
        std::swap(head_, o.head_);
        std::swap(size_, o.size_);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return cap_; }
    T& operator[](std::size_t i) noexcept { return slots_[slot(i)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, size_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    bool has_room(std::size_t n) const noexcept { return cap_ - size_ >= n; }
    // Room for n more elements; strong guarantee (the ring is unchanged when the allocation fails). Growing
    // doubles the ring, but not past `bound` (a hint: the most it is expected to hold) unless n needs more.
    void make_room(std::size_t n, std::size_t bound = static_cast<std::size_t>(-1)) {
        if (cap_ - size_ < n) [[unlikely]] grow(n, bound);
    }

    // The same room made in two steps, for a change that sees the ring read-only while it makes ready what it
    // allocates: `room` allocates the larger slots the ring would grow into (none when it has the room) and
    // changes nothing; `adopt`, which cannot fail, moves the elements into them.
    class Room {
    public:
        Room() noexcept = default;
        Room(Room&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
        Room& operator=(Room&& o) noexcept {
            std::swap(slots_, o.slots_);
            std::swap(cap_, o.cap_);
            return *this;
        }
        ~Room() {
            if (slots_) std::allocator<T>().deallocate(slots_, cap_);  // the usual room holds none
        }

    private:
        friend class Ring;
        Room(T* slots, std::size_t cap) noexcept : slots_(slots), cap_(cap) {}
        T* slots_ = nullptr;
        std::size_t cap_ = 0;
    };
    Room room(std::size_t n, std::size_t bound = static_cast<std::size_t>(-1)) const {
        if (cap_ - size_ >= n) return Room();
        const std::size_t cap = grown_capacity(n, bound);
        return Room(std::allocator<T>().allocate(cap), cap);
    }
    void adopt(Room&& room) noexcept {
        if (!room.slots_) return;
        T* grown = std::exchange(room.slots_, nullptr);
        const std::size_t cap = std::exchange(room.cap_, 0);
        for (std::size_t i = 0; i < size_; ++i) {
            T& from = (*this)[i];
            ::new (static_cast<void*>(grown + i)) T(std::move(from));
            from.~T();
        }
        std::allocator<T>().deallocate(slots_, cap_);
        slots_ = grown;
        cap_ = cap;
        head_ = 0;
    }

    // Appends into room made for it (make_room); allocates nothing and cannot fail.
    void push_back(T value) noexcept {
        if (!has_room(1)) [[unlikely]] ring_append_without_room();
        ::new (static_cast<void*>(&slots_[slot(size_)])) T(std::move(value));
        ++size_;
    }
    // Puts back an element taken off the front; needs room (an undo, which follows the removal it undoes).
    void push_front(T value) noexcept {
        if (!has_room(1)) [[unlikely]] ring_append_without_room();
        head_ = head_ == 0 ? cap_ - 1 : head_ - 1;
        ::new (static_cast<void*>(&slots_[head_])) T(std::move(value));
        ++size_;
    }
    void pop_front() noexcept {
        front().~T();
        if (++head_ == cap_) head_ = 0;
        --size_;
    }
    // Moves the front element to the back: a full ring only turns (nothing moves), as one that drops its oldest
    // element and appends the same slot's new value in its place.
    void front_to_back() noexcept {
        if (size_ == cap_) {
            if (++head_ == cap_) head_ = 0;
            return;
        }
        T front_value = std::move(front());
        pop_front();
        push_back(std::move(front_value));
    }
    void pop_back() noexcept {
        back().~T();
        --size_;
    }
    void clear() noexcept {
        while (size_ != 0) pop_back();
        head_ = 0;
    }
    // Inserts before pos, into room made for it, as push_back does; at the front in constant time.
    iterator insert(const_iterator pos, T value) noexcept {
        const std::size_t i = pos.index();
        if (i == 0) {
            push_front(std::move(value));
            return begin();
        }
        push_back(std::move(value));
        std::rotate(begin() + static_cast<std::ptrdiff_t>(i), end() - 1, end());
        return begin() + static_cast<std::ptrdiff_t>(i);
    }
    iterator erase(const_iterator pos) noexcept {
        const std::size_t i = pos.index();
        std::move(begin() + static_cast<std::ptrdiff_t>(i) + 1, end(), begin() + static_cast<std::ptrdiff_t>(i));
        pop_back();
        return begin() + static_cast<std::ptrdiff_t>(i);
    }

private:
    // The slot of the i-th element (i below the capacity).
    std::size_t slot(std::size_t i) const noexcept {
        const std::size_t j = head_ + i;
        return j < cap_ ? j : j - cap_;
    }

    // Past the bound (a hint that proved low) the ring doubles again, so appends stay amortised constant.
    std::size_t grown_capacity(std::size_t n, std::size_t bound) const noexcept {
        std::size_t cap = cap_ ? cap_ * 2 : kFirstCapacity;
        if (cap_ < bound) cap = std::min(cap, bound);
        return std::max(cap, size_ + n);
    }

    [[gnu::noinline]] void grow(std::size_t n, std::size_t bound) { adopt(room(n, bound)); }

    static constexpr std::size_t kFirstCapacity = 4;
    T* slots_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velmora::base

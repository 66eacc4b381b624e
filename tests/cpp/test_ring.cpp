// The ring the graph keeps its histories, payload stores and mailbox queues in, held against a std::deque
// driven by the same operations: every operation at every head position and size across the growth points.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "core/ring.hpp"

using velmora::core::Ring;

namespace {

// An element that counts the live ones, so that a lost or doubled destruction shows.
struct Counted {
    static inline int live = 0;
    std::unique_ptr<int> value;
    explicit Counted(int v) : value(std::make_unique<int>(v)) { ++live; }
    Counted(Counted&& o) noexcept : value(std::move(o.value)) { ++live; }
    Counted& operator=(Counted&& o) noexcept {
        value = std::move(o.value);
        return *this;
    }
    ~Counted() { --live; }
};

std::vector<int> contents(const Ring<Counted>& r) {
    std::vector<int> out;
    for (const Counted& c : r) out.push_back(*c.value);
    return out;
}

}  // namespace

TEST(Ring, AgreesWithADequeOverRandomOperations) {
    std::mt19937 rng(7);
    {
        Ring<Counted> ring;
        std::deque<int> model;
        for (int step = 0; step < 20000; ++step) {
            const int op = static_cast<int>(rng() % 10);
            if (op < 5 || model.empty()) {
                ring.push_back(Counted(step));
                model.push_back(step);
            } else if (op < 7) {
                ring.pop_front();
                model.pop_front();
            } else if (op == 7) {
                ring.pop_back();
                model.pop_back();
            } else if (op == 8) {
                const std::size_t at = rng() % (model.size() + 1);
                ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(at), Counted(-step));
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), -step);
            } else {
                const std::size_t at = rng() % model.size();
                ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(at));
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            }
            ASSERT_EQ(contents(ring), std::vector<int>(model.begin(), model.end())) << "step " << step;
            ASSERT_EQ(Counted::live, static_cast<int>(model.size()));
            if (!model.empty()) {
                ASSERT_EQ(*ring.front().value, model.front());
                ASSERT_EQ(*ring.back().value, model.back());
            }
        }
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(Ring, RoomMadeAheadIsUsedWithoutGrowing) {
    Ring<int> ring;
    for (int i = 0; i < 3; ++i) ring.push_back(i);
    ring.pop_front();  // the head moves off the first slot, so later appends wrap
    int next = 100;
    for (std::size_t n : {1u, 2u, 5u, 40u}) {
        ring.make_room(n);
        const std::size_t cap = ring.capacity();
        ASSERT_GE(cap - ring.size(), n);
        for (std::size_t i = 0; i < n; ++i) ring.push_back(next++);
        EXPECT_EQ(ring.capacity(), cap) << "room for " << n;
    }
    // Growing keeps the order across the wrap.
    EXPECT_EQ(ring[0], 1);
    EXPECT_EQ(ring[1], 2);
    EXPECT_EQ(ring.back(), next - 1);
    Ring<int> moved(std::move(ring));
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(moved.size(), 50u);
    EXPECT_TRUE(std::is_sorted(moved.begin() + 2, moved.end()));
}

TEST(Ring, GrowsByDoublingUpToItsBoundThenPastIt) {
    Ring<int> ring;
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 40; ++i) {
        ring.make_room(1, 10);
        if (capacities.empty() || capacities.back() != ring.capacity()) capacities.push_back(ring.capacity());
        ring.push_back(i);
    }
    // 4, 8, then the bound of 10; a bound that proved low is doubled past, not crept over one slot at a time.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{4, 8, 10, 20, 40}));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(ring[static_cast<std::size_t>(i)], i);
}

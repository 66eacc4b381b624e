// The one ring container (the graph's histories, payload stores and mailbox queues, observability's lists, the
// runtime's board metadata, the broker's messages), held against a std::deque driven by the same operations:
// every operation at every head position and size across the growth points; and an append without room made
// for it, which stops the process in every build (death tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "base/ring.hpp"

using velmora::base::Ring;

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
            const int op = static_cast<int>(rng() % 11);
            if (op == 8 || op < 5 || model.empty()) ring.make_room(1);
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
            } else if (op == 9) {
                const std::size_t at = rng() % model.size();
                ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(at));
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            } else {  // full or not: a full ring turns in place
                ring.front_to_back();
                model.push_back(model.front());
                model.pop_front();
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
    ring.make_room(3);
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

// Room in two steps: `room` allocates and changes nothing, `adopt` moves the elements into it; no room is
// allocated when the ring has it.
TEST(Ring, RoomInTwoStepsChangesNothingUntilAdopted) {
    Ring<int> ring;
    ring.make_room(1);
    for (int i = 0; i < 4; ++i) ring.push_back(i);
    ring.pop_front();
    ring.pop_front();
    ring.make_room(2);
    ring.push_back(4);
    ring.push_back(5);  // wrapped: the head is at the third slot
    auto room = ring.room(3, 6);
    EXPECT_EQ(ring.capacity(), 4u);
    EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), (std::vector<int>{2, 3, 4, 5}));
    ring.adopt(std::move(room));
    EXPECT_EQ(ring.capacity(), 7u);  // doubling to 8 would pass the bound of 6; the room asked needs 7
    for (int i = 6; i < 9; ++i) ring.push_back(i);
    EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
    ring.pop_front();
    auto none = ring.room(1);
    ring.adopt(std::move(none));
    EXPECT_EQ(ring.capacity(), 7u);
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

namespace {

// An element type of this file alone, so that no other file's instantiation of the ring differs from this one.
struct Slot {
    int value = 0;
};

}  // namespace

TEST(RingDeathTest, AnAppendWithoutRoomStops) {
    EXPECT_DEATH(
        {
            Ring<Slot> ring;
            ring.push_back(Slot{1});
        },
        "a ring append without room made for it");
    EXPECT_DEATH(
        {
            Ring<Slot> ring;
            ring.make_room(1);  // the first slots: room for four
            for (int i = 0; i < 4; ++i) ring.push_back(Slot{i});
            ring.insert(ring.begin(), Slot{-1});  // the room is used up
        },
        "a ring append without room made for it");
    // Room made and used up to its last slot, with the head wrapped, does not stop.
    Ring<Slot> ring;
    ring.make_room(4);
    for (int i = 0; i < 4; ++i) ring.push_back(Slot{i});
    ring.pop_front();
    ring.insert(ring.begin() + 1, Slot{9});
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[1].value, 9);
    EXPECT_FALSE(ring.has_room(1));
}

/*
 * Tests a borrow flag: shared borrows stack, and each must be released before an exclusive borrow
 * succeeds. An exclusive borrow refuses every other borrow until it is released. Shared acquire
 * and release pairs from four threads leave the flag free.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "python_api/frame/borrow.hpp"

using velmora::py::BorrowFlag;

TEST(BorrowFlag, SharedBorrowsStackAndBlockExclusive) {
    BorrowFlag f;
    ASSERT_TRUE(f.acquire_shared());
    ASSERT_TRUE(f.acquire_shared());
    EXPECT_FALSE(f.acquire_exclusive());
    f.release_shared();
    // One shared borrow is still held, so exclusive is still refused.
    EXPECT_FALSE(f.acquire_exclusive());
    f.release_shared();
    EXPECT_TRUE(f.acquire_exclusive());
}

TEST(BorrowFlag, ExclusiveBlocksEverythingUntilReleased) {
    BorrowFlag f;
    ASSERT_TRUE(f.acquire_exclusive());
    EXPECT_FALSE(f.acquire_shared());
    EXPECT_FALSE(f.acquire_exclusive());
    f.release_exclusive();
    EXPECT_TRUE(f.acquire_shared());
    f.release_shared();
    EXPECT_TRUE(f.acquire_exclusive());
}

TEST(BorrowFlag, ConcurrentSharedBorrowsBalance) {
    BorrowFlag f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                ASSERT_TRUE(f.acquire_shared());
                f.release_shared();
            }
        });
    for (auto& t : threads) t.join();
    // Each thread released every shared borrow it took, so nothing is held and exclusive succeeds.
    EXPECT_TRUE(f.acquire_exclusive());
}

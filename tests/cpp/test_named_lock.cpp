#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lock/named_lock.hpp"
#include "platform/files.hpp"

using namespace velmora;
using lock::NamedLock;

namespace {

// Points the temporary directory at a fresh private directory for the test's lock files.
class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-lock-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* old = std::getenv("TMPDIR");
        had_old_ = old != nullptr;
        if (old) old_ = old;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (had_old_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    NamedLock make(const std::string& name) {
        auto made = NamedLock::from_name(name);
        EXPECT_TRUE(made);
        return std::move(made).value();
    }
    std::string dir_, old_;
    bool had_old_ = false;
};

lock::Waiter plain;

}  // namespace

TEST(NamedLockNames, FileNamesAndThreadIdentity) {
    EXPECT_EQ(NamedLock::file_name("db"), "6462.lock");
    EXPECT_EQ(NamedLock::file_name("\xC3\xA9"), "c3a9.lock");
    EXPECT_EQ(NamedLock::thread_identity(7), "ThreadId(7)");
    auto blank = NamedLock::from_name(" \t\xE3\x80\x80");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "lock name must be a non-empty string");
}

TEST_F(NamedLockTest, TrimmedNamesShareOneHoldAndPath) {
    NamedLock a = make(" cpp-db ");
    NamedLock b = make("cpp-db");
    EXPECT_EQ(a.name(), "cpp-db");
    EXPECT_EQ(a.path(), dir_ + "/velmora/locks/6370702d6462.lock");
    EXPECT_EQ(a.path(), b.path());
    struct stat st{};
    EXPECT_NE(::stat((dir_ + "/velmora").c_str(), &st), 0);  // making a lock touches no file

    auto lease = a.take(std::nullopt, false, plain);
    ASSERT_TRUE(lease);
    auto refused = b.take(std::string_view("x"), false, plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, platform::ErrorKind::AlreadyHeld);
    EXPECT_EQ(refused.error().message, "cpp-db");
    EXPECT_TRUE(lease.value().release_hold().value());
    EXPECT_FALSE(lease.value().release_hold().value());
    EXPECT_TRUE(b.take(std::string_view(" me "), false, plain));  // a temporary lease, released at once
}

TEST_F(NamedLockTest, BlockingTakeWaitsForAnotherThreadAndRefusesItsOwnHolder) {
    NamedLock lk = make("cpp-wait");
    auto first = lk.take(std::nullopt, true, plain);
    ASSERT_TRUE(first);
    // The holding thread itself: a blocking take could never end, so it is refused at once.
    auto again = lk.take(std::nullopt, true, plain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, platform::ErrorKind::AlreadyHeld);

    std::atomic<bool> taken{false};
    std::thread other([&] {
        auto second = lk.take(std::nullopt, true, plain);
        taken = static_cast<bool>(second);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load());
    EXPECT_TRUE(first.value().release_hold().value());
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST_F(NamedLockTest, FailedTakeLeavesNoHold) {
    NamedLock lk = make("cpp-fail");
    // A directory where the lock file should be: the open fails, and the hold is given back.
    ASSERT_EQ(platform::create_directories(lk.path()), 0);
    for (int i = 0; i < 2; ++i) {
        auto r = lk.take(std::nullopt, false, plain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.rfind("failed to open Velmora lock file: ", 0), 0u) << r.error().message;
    }
}

TEST(NamedLockLease, FailedUnlockStillFreesTheName) {
    using Hold = lock::LockState::Hold;
    auto state = std::make_shared<lock::LockState>();
    constexpr int kNotOpen = 1 << 30;  // no such descriptor: the file unlock fails
    ASSERT_EQ(state->try_hold(1), Hold::Taken);
    {
        lock::Lease lease(platform::UniqueFd(kNotOpen), "n", "o", state, 0);
        auto first = lease.release_hold();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message.rfind("failed to unlock Velmora lock file: ", 0), 0u) << first.error().message;
        EXPECT_FALSE(lease.released());
        EXPECT_EQ(state->try_hold(2), Hold::Busy);  // the hold stays until a repeated release
        EXPECT_TRUE(lease.release_hold().value());  // the file is gone: the repeat clears the hold
        EXPECT_TRUE(lease.released());
    }
    // Dropped without a release, the failed unlock must not leave the name held for ever.
    ASSERT_EQ(state->try_hold(1), Hold::Taken);
    { lock::Lease dropped(platform::UniqueFd(kNotOpen), "n", "o", state, 0); }
    EXPECT_EQ(state->try_hold(2), Hold::Taken);
    state->release();
}

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "lock/lock_directory.hpp"
#include "lock/named_lock.hpp"
#include "platform/files.hpp"

using namespace velmora;
using lock::NamedLock;

namespace {

// Points the temporary directory at a fresh private directory for the test's lock files.
class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = platform::path_under(platform::temp_directory(), "velmora-lock-test-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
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
    EXPECT_EQ(refused.error().kind, base::ErrorKind::AlreadyHeld);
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
    EXPECT_EQ(again.error().kind, base::ErrorKind::AlreadyHeld);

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

// A waiter whose caller already has an interruption pending, as when Ctrl-C arrives between the start of a take
// and its wait: the signal will not cut a wait short that begins after it, so the take must look first.
struct AlreadyInterrupted : lock::Waiter {
    int asked = 0;
    bool interrupted() noexcept override {
        ++asked;
        return true;
    }
};

TEST_F(NamedLockTest, AnInterruptionPendingBeforeAWaitEndsTheTakeAtOnce) {
    NamedLock lk = make("cpp-interrupted");
    for (bool in_process : {true, false}) {
        // The holder: another thread of this process (in-process wait) or another open file description of the
        // lock file (file-lock wait), which frees the name after two seconds.
        std::optional<lock::Lease> held_here;
        platform::UniqueFd other_fd;
        if (in_process) {
            auto first = lk.take(std::nullopt, false, plain);
            ASSERT_TRUE(first);
            held_here.emplace(std::move(first).value());
        } else {
            auto dir = lock::open_private_directory(dir_, "velmora", "locks");
            ASSERT_TRUE(dir);
            auto fd = lock::open_lock_file(dir.value().get(), NamedLock::file_name(lk.name()));
            ASSERT_TRUE(fd);
            other_fd = std::move(fd).value();
            ASSERT_EQ(platform::lock_whole_file(other_fd.get(), false), 0);
        }
        std::thread freeing([&] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (held_here) (void)held_here->release_hold();
            other_fd.reset();
        });
        AlreadyInterrupted waiter;
        const auto started = std::chrono::steady_clock::now();
        std::optional<lock::Lease> got;
        std::optional<base::ErrorKind> kind;
        std::thread taker([&] {  // another thread, since the holding thread itself is refused at once
            auto r = lk.take(std::nullopt, true, waiter);
            if (r) got.emplace(std::move(r).value());
            else kind = r.error().kind;
        });
        taker.join();
        const auto waited = std::chrono::steady_clock::now() - started;
        freeing.join();
        EXPECT_EQ(kind, base::ErrorKind::Interrupted) << (in_process ? "in process" : "file lock");
        EXPECT_LT(waited, std::chrono::seconds(1)) << (in_process ? "in process" : "file lock");
        EXPECT_GE(waiter.asked, 1);
        if (got) (void)got->release_hold();
        auto again = lk.take(std::nullopt, false, plain);  // the interrupted take left nothing held
        ASSERT_TRUE(again);
        (void)again.value().release_hold();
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

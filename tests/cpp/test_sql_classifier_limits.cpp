// The classifier's resource limits: the stack it runs on, read afresh on every call, and the memory the parser
// library needs, checked before it runs because the library cannot report every failed allocation.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pg_query.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "sql_classifier/classifier.hpp"
#include "sql_classifier/memory.hpp"
#include "sql_classifier/stack.hpp"
#include "sql_classifier_support.hpp"

using namespace velmora::sql;
using velmora::sql::test::on_small_stack;
using velmora::sql::test::repeat;

namespace {

// The heaviest texts the checks admit, and the deepest parse they let through before refusing to print.
std::vector<std::string> deepest_texts() {
    return {
        "SELECT 1" + repeat(" + 1", 195),
        "SELECT 1" + repeat(" UNION SELECT 1", 391),
        "SELECT " + repeat("CASE WHEN x THEN 1 ELSE ", 124) + "0" + repeat(" END", 124),
        "SELECT " + repeat("(SELECT ", 49) + "1" + repeat(" + 1", 48) + repeat(")", 49),
        "SELECT 1 FROM a" + repeat(" JOIN a ON x", 196),
        "SELECT x" + repeat(" BETWEEN 1 AND 2 IS NULL", 97),
        "SELECT " + repeat("@ ", 999) + "1",
    };
}

std::string answer(const std::string& text) {
    auto r = classify_statement(text);
    return r ? std::string(kind_name(r.value().kind)) + ": " + r.value().sql : r.error().message;
}

// Calls fn with its frame where only `left` bytes of stack remain below it, give or take a few hundred.
[[gnu::noinline]] void with_stack_left(std::size_t left, const std::function<void()>& fn) {
    const std::size_t now = stack::remaining();
    ASSERT_GT(now, left + 4096);
    void* spent = alloca(now - left);
    asm volatile("" : : "r"(spent) : "memory");
    fn();
}

struct WhereItRan {
    pthread_t thread{};
};

void note_thread(void* arg) noexcept { static_cast<WhereItRan*>(arg)->thread = pthread_self(); }

}  // namespace

TEST(SqlClassifierLimits, DeepestTextsRunInPlaceWithJustTheMeasuredNeedLeft) {
    const std::vector<std::string> texts = deepest_texts();
    std::vector<std::string> want, got;
    for (const auto& text : texts) want.push_back(answer(text));
    // The texts run in place with no more than the need (plus one page) below them: a figure too small for
    // what the parser, the unpacking or the printer take shows as a crash here.
    on_small_stack(stack::kClassifyNeed + (std::size_t{256} << 10), [&] {
        with_stack_left(stack::kClassifyNeed + 4096, [&] {
            const std::size_t left = stack::remaining();
            ASSERT_GE(left, stack::kClassifyNeed + 1024);
            ASSERT_LT(left, stack::kClassifyNeed + 8192);
            WhereItRan where;
            ASSERT_EQ(stack::run_with_stack(stack::kClassifyNeed, note_thread, &where), 0);
            ASSERT_TRUE(pthread_equal(where.thread, pthread_self()));  // in place, not on a thread of its own
            for (const auto& text : texts) got.push_back(answer(text));
        });
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.back(), "invalid SQL: recursion limit exceeded (statement too deeply nested to print)");
}

TEST(SqlClassifierLimits, TheMainThreadsStackLimitIsReadOnEveryCall) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    ASSERT_GE(stack::remaining(), stack::kClassifyNeed);  // the bounds are read, and room is left

    // The deepest chain the parser and printer take: its answer on the full stack is the one expected.
    const std::string deepest = "SELECT 1" + repeat(" + 1", 195);
    const std::string expected = answer(deepest);
    rlimit lowered = saved;
    lowered.rlim_cur = 256 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &lowered), 0);
    const std::size_t left = stack::remaining();
    WhereItRan where;
    const int rc = stack::run_with_stack(stack::kClassifyNeed, note_thread, &where);
    const std::string chain = answer(deepest);
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);

    EXPECT_LT(left, std::size_t{256} << 10);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(pthread_equal(where.thread, pthread_self()));
    EXPECT_EQ(chain, expected);
    EXPECT_GE(stack::remaining(), stack::kClassifyNeed);  // raised again, read again
}

TEST(SqlClassifierLimits, TheGuardGapBelowTheMainThreadsStackIsLeftOut) {
    // With no stack limit, what remains ends at least the kernel's 1 MiB guard gap above the mapping below
    // the stack, where the kernel stops the stack from growing.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the stack limit cannot be lifted here";
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t below_end = 0, previous_end = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> from >> dash >> to;
        if (from <= here && here < to) {
            below_end = previous_end;
            break;
        }
        previous_end = to;
    }
    ASSERT_NE(below_end, 0u);

    rlimit lifted = saved;
    lifted.rlim_cur = RLIM_INFINITY;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &lifted), 0);
    const std::size_t left = stack::remaining();
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
    EXPECT_GT(left, stack::kClassifyNeed);
    EXPECT_LE(left, here - below_end - (std::uintptr_t{1} << 20));
}

namespace {

std::size_t vm_size() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) << 10;
    return 0;
}

struct ChildOutcome {
    int status = 0;
    std::string output;  // what the child wrote to stdout and stderr
};

// Runs `in_child` in a forked child, whose stdout and stderr come back in the outcome; `in_child` ends the
// child itself or returns, which ends it with status 0.
ChildOutcome in_child(const std::function<void()>& in_child) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        in_child();
        _exit(0);
    }
    close(pipe_fds[1]);
    ChildOutcome out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.output.append(buffer, n);
    close(pipe_fds[0]);
    waitpid(pid, &out.status, 0);
    return out;
}

// Runs fn in a child process whose address space may grow by `headroom` bytes at most from when fn starts.
// Not under the address sanitizer, whose shadow memory needs more address space than any such limit leaves.
ChildOutcome in_child_with_headroom(std::size_t headroom, const std::function<void()>& fn) {
    return in_child([&] {
        const rlimit limit{vm_size() + headroom, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        fn();
    });
}

}  // namespace

namespace {

constexpr const char* kLibraryChild = "VELMORA_SQL_LIBRARY_CHILD";
const std::string kLibraryList = "SELECT " + repeat("1,", 300000) + "1";

// Runs the library's parse ("parse") or its printing of the parsed list ("deparse") in a new process started
// afresh from this test binary, whose address space may grow by `headroom` bytes from when the call starts: in
// a forked child the allocator's arenas would hold memory this process freed before, and the library would
// take that first.
ChildOutcome library_call_in_new_process(const char* what, std::size_t headroom) {
    return in_child([&] {
        const std::string value = std::string(what) + ":" + std::to_string(headroom);
        setenv(kLibraryChild, value.c_str(), 1);
        execl("/proc/self/exe", "/proc/self/exe",
              "--gtest_filter=SqlClassifierLimits.TheParserLibraryEndsTheProcessWhereItCannotReportAFailedAllocation",
              static_cast<char*>(nullptr));
        _exit(127);
    });
}

// The new process's side: the call under its limit, and an exit status that says how it went.
[[noreturn]] void library_call(const std::string& request) {
    const std::size_t colon = request.find(':');
    const std::string what = request.substr(0, colon);
    const std::size_t headroom = std::stoull(request.substr(colon + 1));
    PgQueryProtobufParseResult parsed{};
    if (what == "deparse") {
        parsed = pg_query_parse_protobuf(kLibraryList.c_str());
        if (parsed.error) _exit(12);
    }
    const rlimit limit{vm_size() + headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    if (what == "deparse") {
        PgQueryDeparseResult r = pg_query_deparse_protobuf(parsed.parse_tree);
        pg_query_free_deparse_result(r);
        _exit(0);
    }
    PgQueryProtobufParseResult r = pg_query_parse_protobuf(kLibraryList.c_str());
    if (r.error) _exit(memory::is_out_of_memory(r.error->message) ? 10 : 11);
    _exit(0);
}

}  // namespace

TEST(SqlClassifierLimits, TheParserLibraryEndsTheProcessWhereItCannotReportAFailedAllocation) {
#ifdef VELMORA_SQL_STACK_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits here leave";
#endif
    if (const char* request = std::getenv(kLibraryChild)) library_call(request);
    // What the room check keeps callers from: the library's own outcomes when memory runs out inside it.

    // Parsing with a little more room each time: a failure inside the parser comes back as an error, which the
    // classifier must tell for out of memory; a failure while the library builds the protobuf tree after the
    // parse ends the process with status 1 and its message.
    int reported = 0, exited = 0;
    for (std::size_t headroom = 256 << 10; headroom <= (std::size_t{16} << 20); headroom += 512 << 10) {
        const ChildOutcome outcome = library_call_in_new_process("parse", headroom);
        const bool exited_with_message = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1 &&
                                         outcome.output.find("Terminating process due to FATAL error") !=
                                             std::string::npos;
        const bool reported_out_of_memory = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 10;
        EXPECT_TRUE(exited_with_message || reported_out_of_memory || WIFSIGNALED(outcome.status))
            << headroom << ": status " << outcome.status << "\n" << outcome.output.substr(0, 400);
        reported += reported_out_of_memory;
        exited += exited_with_message;
    }
    EXPECT_GT(reported, 0);
    EXPECT_GT(exited, 0);

    // Unpacking the tree for printing: it reads through the null pointer its unpacker returned.
    const ChildOutcome unpacked = library_call_in_new_process("deparse", std::size_t{1} << 20);
    EXPECT_TRUE(WIFSIGNALED(unpacked.status) && WTERMSIG(unpacked.status) == SIGSEGV) << unpacked.status;
}

TEST(SqlClassifierLimits, TooLittleMemoryForTheParserIsABadAllocBeforeItRuns) {
#ifdef VELMORA_SQL_STACK_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits here leave";
#endif
    const std::string list = "SELECT " + repeat("1,", 300000) + "1";
    EXPECT_TRUE(memory::has_room(memory::call_need(kMaxTextBytes, true)));
    const ChildOutcome refused = in_child_with_headroom(memory::call_need(list.size(), false) / 2, [&] {
        if (memory::has_room(memory::call_need(list.size(), false))) _exit(43);
        if (!memory::has_room(std::size_t{1} << 20)) _exit(44);
        try {
            (void)classify_statement(list);
        } catch (const std::bad_alloc&) {
            _exit(42);
        }
    });
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 42) << refused.status << refused.output;
    EXPECT_EQ(refused.output, "");
}

TEST(SqlClassifierLimits, TheTextIsCheckedFirstThenTheRoomThenTheStack) {
#ifdef VELMORA_SQL_STACK_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits here leave";
#endif
    using namespace std::string_literals;
    // The size comes first: it bounds what the NUL check reads.
    const std::string too_long_with_nul = "SELECT 1\0"s + std::string(kMaxTextBytes, ' ');
    const std::string too_long = "invalid SQL: statement is longer than " + std::to_string(kMaxTextBytes) + " bytes";
    EXPECT_EQ(answer(too_long_with_nul), too_long);

    // With 1 MiB of address space left (too little for the room, or for a thread of our own), a text refused for
    // its size or a NUL is refused as such on either thread: neither the room nor a thread is needed to tell.
    // A text the library would read is out of memory, before a thread of our own is started for it (whose
    // failed start would be a runtime error instead).
    const ChildOutcome outcome = in_child_with_headroom(std::size_t{1} << 20, [&] {
        int failures = 0;
        auto each_thread = [&](int bit) {
            if (answer(too_long_with_nul) != too_long) failures |= bit;
            if (answer("SELECT 1\0"s) != "invalid SQL: text contains a NUL character") failures |= bit << 1;
            try {
                (void)classify_statement("SELECT 1");
                failures |= bit << 2;
            } catch (const std::bad_alloc&) {
            }
        };
        each_thread(1);
        on_small_stack(std::size_t{64} << 10, [&] { each_thread(8); });
        _exit(failures);
    });
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status << outcome.output;
}

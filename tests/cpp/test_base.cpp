// The shared base: text rules, the UTF-8 decoder's error details, the escape table, the guarded cell and the
// reference count.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/escape.hpp"
#include "base/fault.hpp"
#include "base/guarded_cell.hpp"
#include "base/whole_change.hpp"
#include "base/ref_count.hpp"
#include "base/text.hpp"

using namespace velmora::base;

TEST(Text, TrimWhiteSpace) {
    EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80"));
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // U+200B is a format character, not white space
    EXPECT_EQ(trim_unicode_white_space(" a\xE3\x80\x80"), "a");
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\xA8x\xE2\x80\xA9 \t"), "x");
}

// The same positions and reasons as Python's UTF-8 decoder (bytes.decode), which a reader of outside bytes
// reports.
TEST(Text, Utf8ErrorsNameTheBadSequence) {
    struct Case {
        std::string bytes;
        std::size_t start, end;
        std::string_view reason;
    };
    const Case cases[] = {
        {"ab\x80", 2, 3, "invalid start byte"},
        {"\xC0\xAF", 0, 1, "invalid start byte"},          // overlong lead
        {"\xF5\x80\x80\x80", 0, 1, "invalid start byte"},  // above U+10FFFF
        {"x\xE2\x82(", 1, 3, "invalid continuation byte"},
        {"\xE0\x80\x80", 0, 1, "invalid continuation byte"},  // overlong three-byte form
        {"\xED\xA0\x80", 0, 1, "invalid continuation byte"},  // a surrogate
        {"\xF0\x9F\x98", 0, 3, "unexpected end of data"},
        {"\xC3", 0, 1, "unexpected end of data"},
    };
    for (const Case& c : cases) {
        auto e = validate_utf8(c.bytes);
        ASSERT_TRUE(e) << c.bytes;
        EXPECT_EQ(e->start, c.start) << c.bytes;
        EXPECT_EQ(e->end, c.end) << c.bytes;
        EXPECT_EQ(e->reason, c.reason) << c.bytes;
    }
    EXPECT_FALSE(validate_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
    auto step = decode_utf8_at("\xF0\x9F\x98\x80", 0);
    EXPECT_FALSE(step.error);
    EXPECT_EQ(step.ch.code, 0x1F600u);
    EXPECT_EQ(step.ch.length, 4u);
}

TEST(Escape, JsonBodyAndQuotedStyleShareOneTable) {
    std::string out;
    using namespace std::string_literals;
    append_json_string_body(out, "a\"b\\c\nd\re\tf\x01g\0"s);
    EXPECT_EQ(out, "a\\\"b\\\\c\\nd\\re\\tf\x01g\0"s);  // NUL and other control bytes stay as they are
    EXPECT_EQ(short_escape(0, EscapeStyle::Quoted), "\\0");
    EXPECT_EQ(short_escape(0, EscapeStyle::Json), "");
    EXPECT_EQ(short_escape('\t', EscapeStyle::Quoted), "\\t");
    EXPECT_EQ(short_escape('a', EscapeStyle::Json), "");
}

// Anything unwinding out of a critical section poisons the cell; a poisoned cell runs nothing more.
TEST(GuardedCell, AnyUnwindPoisons) {
    for (int which = 0; which < 2; ++which) {
        GuardedCell<int> cell("counter", 1);
        EXPECT_EQ(cell.with([](int& v) { return ++v; }).value(), 2);
        try {
            (void)cell.with([&](int& v) {
                v = 99;
                if (which == 0) internal_fault("broken");
                throw std::bad_alloc();
            });
            FAIL() << "nothing unwound";
        } catch (const InternalFault&) {
            EXPECT_EQ(which, 0);
        } catch (const std::bad_alloc&) {
            EXPECT_EQ(which, 1);
        }
        bool ran = false;
        Status refused = cell.with([&](int&) { ran = true; });
        ASSERT_FALSE(refused);
        EXPECT_FALSE(ran);
        EXPECT_EQ(refused.error().kind, ErrorKind::Runtime);
        EXPECT_EQ(refused.error().message, "counter mutex poisoned");
    }
}

// A read changes nothing, so running out of memory in it leaves the cell usable; a broken invariant in a read
// still poisons.
TEST(GuardedCell, OutOfMemoryInAReadDoesNotPoison) {
    GuardedCell<int> cell("counter", 1);
    EXPECT_THROW((void)cell.read([](const int&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(cell.read([](const int& v) { return v; }).value(), 1);
    EXPECT_EQ(cell.with([](int& v) { return ++v; }).value(), 2);
    EXPECT_THROW((void)cell.read([](const int&) { internal_fault("broken"); }), InternalFault);
    Result<int> refused = cell.read([](const int& v) { return v; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "counter mutex poisoned");
}

// A value that keeps a change mark, as the graph does.
struct Marked {
    int value = 1;
    bool begun = false;
    void clear_change_mark() noexcept { begun = false; }
    bool change_begun() const noexcept { return begun; }
};

// A change that runs out of memory before it sets its mark has changed nothing and leaves the cell usable,
// even when an earlier call left the mark set; after the mark, running out of memory poisons, as does a broken
// invariant before it.
TEST(GuardedCell, OutOfMemoryBeforeAChangeBeginsDoesNotPoison) {
    GuardedCell<Marked> cell("marked");
    EXPECT_EQ(change_whole(cell, [](Marked& m) { m.begun = true; return ++m.value; }).value(), 2);
    EXPECT_THROW((void)change_whole(cell, [](Marked&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(change_whole(cell, [](Marked& m) { return m.value; }).value(), 2);
    // An operation that undid its own steps clears the mark again: nothing changed, nothing poisoned.
    EXPECT_THROW((void)change_whole(cell, [](Marked& m) -> int {
                     m.begun = true;
                     m.begun = false;
                     throw std::bad_alloc();
                 }),
                 std::bad_alloc);
    EXPECT_EQ(change_whole(cell, [](Marked& m) { return m.value; }).value(), 2);
    EXPECT_THROW((void)change_whole(cell, [](Marked& m) -> int {
                     m.begun = true;
                     m.value = 7;
                     throw std::bad_alloc();
                 }),
                 std::bad_alloc);
    EXPECT_EQ(cell.read([](const Marked&) {}).error().message, "marked mutex poisoned");

    GuardedCell<Marked> faulty("marked");
    EXPECT_THROW((void)change_whole(faulty, [](Marked&) { internal_fault("broken"); }), InternalFault);
    EXPECT_EQ(change_whole(faulty, [](Marked&) {}).error().message, "marked mutex poisoned");
}

// The prepare-and-commit forms: running out of memory while preparing passes on as std::bad_alloc, once the
// lock is given back, and leaves the value as it was and the cell usable; a refusal is handed back as it is.
TEST(GuardedCell, OutOfMemoryWhilePreparingPassesOnWithoutPoisoning) {
    GuardedCell<int> cell("counter", 5);
    auto prepare_fails = [](const int&, int&) -> Status { throw std::bad_alloc(); };
    auto add = [](int& v, int& ready) noexcept { v += ready; };
    auto add_answering = [](int& v, int& ready) noexcept { return v += ready; };
    EXPECT_THROW((void)change_whole<int>(cell, prepare_fails, add_answering), std::bad_alloc);
    int ready = 0;
    EXPECT_THROW((void)change_whole_in(cell, ready, prepare_fails, add), std::bad_alloc);
    auto prepare = [](const int&, int& r) -> Status {
        r = 2;
        return Done{};
    };
    EXPECT_EQ(change_whole<int>(cell, prepare, add_answering).value(), 7);
    EXPECT_TRUE(change_whole_in(cell, ready, prepare, add));
    auto refuse = [](const int&, int&) -> Status { return Error::value("no"); };
    EXPECT_EQ(change_whole_in(cell, ready, refuse, add).error().message, "no");
    EXPECT_EQ(cell.read([](const int& v) { return v; }).value(), 9);
}

TEST(GuardedCell, ResultsPassThroughFlat) {
    GuardedCell<int> cell("counter", 5);
    Result<int> refused = cell.with([](int&) -> Result<int> { return Error::value("no"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no");
    EXPECT_EQ(cell.with([](int& v) -> Result<int> { return v; }).value(), 5);  // an error result does not poison
}

#include "flatbuffer/reader.hpp"

// The FlatBuffer reader words the decoder's errors by the valid prefix and the invalid sequence's length.
TEST(Text, FlatBufferWordsTheDecoderErrors) {
    using velmora::flatbuffer::utf8_error;
    EXPECT_FALSE(utf8_error("ok \xC3\xA9"));
    EXPECT_EQ(*utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(*utf8_error("a\xE2\x82(z"), "invalid utf-8 sequence of 2 bytes from index 1");
    EXPECT_EQ(*utf8_error("a\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 1");
}

// Once threads run, no change of a shared count is lost, and exactly one release is the last.
TEST(RefCount, ThreadsLoseNoChange) {
    constexpr int kThreads = 4, kEach = 100'000;
    RefCount count(1);
    std::atomic<int> lasts{0};
    auto run = [&](bool hold) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i)
                    if (hold) count.hold();
                    else if (count.release()) ++lasts;
            });
        for (auto& t : threads) t.join();
    };
    run(true);
    EXPECT_EQ(count.count(), 1 + kThreads * kEach);
    run(false);
    EXPECT_EQ(count.count(), 1);
    EXPECT_EQ(lasts.load(), 0);
    EXPECT_TRUE(count.release());
}

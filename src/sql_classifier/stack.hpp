// Stack room for the classifier's recursive steps. The parser's tree conversion, the protobuf unpacking and
// the deparser recurse once per tree level; the checks of guard.hpp bound the levels, and so the stack they
// take, but a caller's thread may have less stack than that (a thread made after threading.stack_size(32768),
// a main thread under a small `ulimit -s`). Such a call runs on a short-lived thread of our own with a large
// stack, which the caller waits for: the same work, the same answer, on any thread.
#pragma once
#include <cstddef>

namespace velmora::sql::stack {

// What classify_statement was measured to take at most, over the deepest texts the checks let through (long
// operator, UNION and JOIN chains, nested CASEs, subqueries nested 50 deep around a chain, and the deepest
// parses that are then refused for printing): 386 KiB on the release build, 392 KiB on the sanitizer build
// (the parser library is linked uninstrumented either way). Printing takes the most: the tree's unpacking
// and the deparser stay within about 1 KiB per level of the tree height the checks allow; the parse alone
// stays within 360 KiB. Each figure keeps a margin for what the measurement may have missed.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_SQL_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_SQL_STACK_SANITIZED 1
#endif
#endif
#ifdef VELMORA_SQL_STACK_SANITIZED
inline constexpr std::size_t kClassifyNeed = std::size_t{768} << 10;
#else
inline constexpr std::size_t kClassifyNeed = std::size_t{512} << 10;
#endif

// The stack of our own thread: several times the need, reserved but touched only as deep as the work goes.
inline constexpr std::size_t kThreadStack = std::size_t{4} << 20;

// Bytes of stack left below the caller's frame on the calling thread; 0 when that cannot be told (the
// thread's bounds are unknown, or the caller runs on a stack outside them).
std::size_t remaining() noexcept;

// Runs work(context) with at least `need` bytes of stack: in place when the calling thread has them left,
// otherwise on a new thread with kThreadStack bytes of stack (and every signal blocked, so that signals
// still reach the caller's threads), which is joined before this returns. `work` must not throw. Returns 0,
// or the error number of a failed thread start, in which case `work` did not run.
int run_with_stack(std::size_t need, void (*work)(void*) noexcept, void* context) noexcept;

}  // namespace velmora::sql::stack

// Wall-clock readings in nanoseconds since the Unix epoch, unsigned and signed, and the logical tick counters.
#pragma once
#include <cstdint>

#include "base/result.hpp"
#include "platform/system.hpp"

namespace velmora::time {

using base::Result;

// The wall clock as unsigned nanoseconds; before the epoch, or past 2**64-1 ns, is an error.
Result<std::uint64_t> unix_time_ns();
Result<std::uint64_t> unix_time_ns_from(platform::WallTime now);

// The same reading, signed, for lock metadata and lease times; past 2**63-1 ns is an error.
Result<std::int64_t> signed_unix_time_ns_from(platform::WallTime now);

// A logical counter: each tick returns the next value, the first being 1, wrapping from 2**64-1 to 0.
struct TickCounter {
    std::uint64_t count = 0;
    std::uint64_t tick() noexcept { return ++count; }
};

}  // namespace velmora::time

// Wall-clock readings.
#include "time/clocks.hpp"

#include <limits>
#include <string>

namespace velmora::time {
namespace {

using base::Error;
using Wide = unsigned __int128;

// Turns a platform wall-clock reading (whole seconds plus a nanosecond part) into nanoseconds
// since the Unix epoch, as an unsigned or a signed 64-bit count. The multiply runs in 128 bits, so
// the range check sees the true product rather than a wrapped one. A reading before the epoch is
// refused with text that says how far before it lies.
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;

// The clock's own text for a reading before the epoch: how far before it lies.
std::string before_epoch_text(platform::WallTime now) {
    // seconds < 0 and 0 <= nanoseconds < 1e9, so the distance is (-seconds) * 1e9 - nanoseconds > 0.
    Wide distance = static_cast<Wide>(-(now.seconds + 1)) * kNanosPerSecond + (kNanosPerSecond - now.nanoseconds);
    // The 128-bit value has no std::to_string, so its decimal digits are peeled off by repeated
    // division and prepended.
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(distance % 10)));
        distance /= 10;
    } while (distance != 0);
    return "the clock reads " + digits + " ns before 1970-01-01T00:00:00Z";
}

Wide since_epoch(platform::WallTime now) {
    return static_cast<Wide>(now.seconds) * kNanosPerSecond + now.nanoseconds;
}

}  // namespace

Result<std::uint64_t> unix_time_ns_from(platform::WallTime now) {
    if (now.seconds < 0) return Error::runtime("system clock before Unix epoch: " + before_epoch_text(now));
    Wide ns = since_epoch(now);
    // Example: 18446744073 s with 709551616 ns is one past 2**64-1 and is refused.
    if (ns > std::numeric_limits<std::uint64_t>::max())
        return Error::runtime("system time does not fit in nanoseconds");
    return static_cast<std::uint64_t>(ns);
}

Result<std::uint64_t> unix_time_ns() { return unix_time_ns_from(platform::wall_clock_now()); }

Result<std::int64_t> signed_unix_time_ns_from(platform::WallTime now) {
    if (now.seconds < 0) return Error::runtime("system clock before UNIX epoch: " + before_epoch_text(now));
    Wide ns = since_epoch(now);
    if (ns > static_cast<Wide>(std::numeric_limits<std::int64_t>::max()))
        return Error::runtime("system time nanoseconds exceed signed 64-bit range");
    return static_cast<std::int64_t>(ns);
}

}  // namespace velmora::time

/*
 * Tests the time helpers: fitting a calibration line to (observed, reference) samples, reading
 * that line with its rounding and saturation, converting system time to unsigned and signed Unix
 * nanoseconds, decoding an SNTP transmit timestamp, and a wrapping tick counter. The fit and
 * reading helpers record a test failure and return a default line or zero on error, so the checks
 * after them still run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "time/calibration.hpp"
#include "time/clocks.hpp"
#include "time/sntp.hpp"

using namespace velmora;
using time::CalibrationLine;
using time::CalibrationSample;

namespace {

// Each pair becomes a sample with an empty third field.
CalibrationLine fit(std::vector<std::pair<std::uint64_t, std::uint64_t>> points) {
    std::vector<CalibrationSample> samples;
    for (auto [o, r] : points) samples.push_back({o, r, std::nullopt});
    auto line = time::fit_calibration(samples);
    EXPECT_TRUE(line);
    return line ? line.value() : CalibrationLine{};
}

std::uint64_t reading(CalibrationLine line, std::uint64_t local) {
    auto r = time::calibrated_time_ns(line, local);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r.value() : 0;
}

}  // namespace

TEST(CalibrationFit, ExactLines) {
    // A single point gives slope 1 and offset 150 - 100 = 50.
    auto one = fit({{100, 150}});
    EXPECT_EQ(one.slope, 1.0);
    EXPECT_EQ(one.offset_ns, 50.0);
    // Slope (30 - 10) / (10 - 0) = 2, offset 10 - 2 * 0 = 10.
    auto two = fit({{0, 10}, {10, 30}});
    EXPECT_EQ(two.slope, 2.0);
    EXPECT_EQ(two.offset_ns, 10.0);
    auto same_observed = fit({{5, 10}, {5, 21}});  // all observed equal: slope 1, mean reference minus observed
    EXPECT_EQ(same_observed.slope, 1.0);
    // The offset is the mean reference, (10 + 21) / 2 = 15.5, minus the observed 5.
    EXPECT_EQ(same_observed.offset_ns, 10.5);
    auto no = time::fit_calibration({});
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().kind, base::ErrorKind::Value);
    EXPECT_EQ(no.error().message, "calibrated clock requires at least one true time observation");
}

TEST(CalibrationFit, SumsAreSequentialDoubles) {
    // 2**53 + 1 + 1 + 2**53 summed one double addition at a time is 2**54 (each +1 rounds away); a wider
    // accumulator would give a mean of 2**52 + 0.5.
    constexpr std::uint64_t big = 1ULL << 53;
    // Observed values 0..3 against 2**53, 1, 1, 2**53 have no covariance, so the slope is 0 and
    // the offset is the mean reference.
    auto flat = fit({{0, big}, {1, 1}, {2, 1}, {3, big}});
    EXPECT_EQ(flat.slope, 0.0);
    EXPECT_EQ(flat.offset_ns, 4503599627370496.0);
    // Half a nanosecond rounds away from zero.
    EXPECT_EQ(reading(fit({{0, 0}, {1, 5}, {2, 5}, {3, 0}}), 12345), 3u);
}

TEST(CalibratedReading, FusedMultiplyAddRoundingAndLimits) {
    // 1.5 * (2**60 + 256) is exactly 1.5 * 2**60 + 384, a tie between doubles 256 apart; an unfused product
    // rounds to + 512 and the sum would give 256, the single rounding of a fused multiply-add gives 128.
    constexpr std::uint64_t t = (1ULL << 60) + 256;
    const double offset = -(1.5 * 1152921504606846976.0 + 256.0);
    EXPECT_EQ(reading({1.5, offset}, t), 128u);

    // 2.5 rounds up to 3, and -0.0 reads as 0.
    EXPECT_EQ(reading({0.0, 2.5}, 0), 3u);
    EXPECT_EQ(reading({0.0, -0.0}, 7), 0u);
    // 2**64 and 1e300 lie above the unsigned range, so the reading saturates at UINT64_MAX.
    EXPECT_EQ(reading({0.0, 18446744073709551616.0}, 0), UINT64_MAX);
    EXPECT_EQ(reading({0.0, 1e300}, 0), UINT64_MAX);
    // A negative result (1 * 0 - 1) is refused with the same message as NaN and infinite offsets.
    for (CalibrationLine bad : {CalibrationLine{1.0, -1.0}, CalibrationLine{0.0, 0.0 / 0.0},
                                CalibrationLine{0.0, 1.0 / 0.0}, CalibrationLine{0.0, -1.0 / 0.0}}) {
        auto r = time::calibrated_time_ns(bad, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "calibrated time is not finite");
    }
}

TEST(WallClock, UnsignedAndSignedRanges) {
    EXPECT_EQ(time::unix_time_ns_from({0, 0}).value(), 0u);
    // 18446744073 s plus 709551615 ns is exactly UINT64_MAX ns, and one more nanosecond overflows.
    EXPECT_EQ(time::unix_time_ns_from({18446744073, 709551615}).value(), UINT64_MAX);
    EXPECT_EQ(time::unix_time_ns_from({18446744073, 709551616}).error().message,
              "system time does not fit in nanoseconds");
    EXPECT_EQ(time::signed_unix_time_ns_from({9223372036, 854775807}).value(), INT64_MAX);
    EXPECT_EQ(time::signed_unix_time_ns_from({9223372036, 854775808}).error().message,
              "system time nanoseconds exceed signed 64-bit range");
    // -1 s plus 0.5 s lies 500000000 ns before the epoch.
    EXPECT_EQ(time::unix_time_ns_from({-1, 500000000}).error().message,
              "system clock before Unix epoch: the clock reads 500000000 ns before 1970-01-01T00:00:00Z");
    EXPECT_EQ(time::signed_unix_time_ns_from({INT64_MIN, 0}).error().message.rfind("system clock before UNIX epoch: ", 0),
              0u);
}

TEST(SntpReply, TransmitTimestamp) {
    // Writes the seconds to bytes 40..43 and the fraction to bytes 44..47, big-endian, and passes
    // a length that may be shorter than the buffer.
    auto decode = [](std::uint32_t seconds, std::uint32_t fraction, std::size_t length = 48) {
        unsigned char reply[48] = {};
        for (int i = 0; i < 4; ++i) {
            reply[40 + i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
            reply[44 + i] = static_cast<unsigned char>(fraction >> (24 - 8 * i));
        }
        return time::decode_sntp_reply(reply, length);
    };
    // NTP counts from 1900, so 2208988800 s is the Unix epoch.
    EXPECT_EQ(decode(2208988800u, 0).value(), 0u);
    EXPECT_EQ(decode(2208988800u, 1u << 31).value(), 500000000u);
    // A fraction of UINT32_MAX is 999999999.77 ns and truncates, never reaching a full second.
    EXPECT_EQ(decode(2208988800u, UINT32_MAX).value(), 999999999u);
    // UINT32_MAX - 2208988800 = 2085978495 s after the epoch.
    EXPECT_EQ(decode(UINT32_MAX, UINT32_MAX).value(), 2085978495ULL * 1000000000ULL + 999999999ULL);
    EXPECT_EQ(decode(2208988799u, UINT32_MAX).error().message, "NTP response predates Unix epoch");
    EXPECT_EQ(decode(2208988800u, 0, 47).error().message, "NTP response was shorter than 48 bytes");
}

TEST(TickCounter, CountsAndWraps) {
    time::TickCounter c;
    EXPECT_EQ(c.tick(), 1u);
    EXPECT_EQ(c.tick(), 2u);
    // The count is set directly so that the next tick wraps to 0.
    c.count = UINT64_MAX;
    EXPECT_EQ(c.tick(), 0u);
}

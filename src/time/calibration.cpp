// Built with floating-point contraction off (see CMakeLists.txt): the fit's products and sums must each be
// rounded on their own, and the one fused operation is the explicit std::fma of the reading.
#include "time/calibration.hpp"

#include <cmath>

#include "time/clocks.hpp"

namespace velmora::time {

using base::Error;

Result<CalibrationLine> fit_calibration(const std::vector<CalibrationSample>& samples) {
    // No samples give a value error, since no line can be fitted.
    if (samples.empty()) return Error::value("calibrated clock requires at least one true time observation");
    if (samples.size() == 1) {
        const auto& s = samples.front();
        // One sample fixes only the offset: slope 1 and offset reference minus observed, e.g.
        // observed 100, reference 150 gives offset 50.
        return CalibrationLine{1.0, static_cast<double>(s.reference_ns) - static_cast<double>(s.observed_ns)};
    }
    // An ordinary least-squares fit of reference on observed time; the means come first so the
    // sums below run over centred values, which keeps large nanosecond counts from cancelling.
    const double n = static_cast<double>(samples.size());
    double sum_o = 0.0;
    double sum_r = 0.0;
    for (const auto& s : samples) {
        sum_o += static_cast<double>(s.observed_ns);
        sum_r += static_cast<double>(s.reference_ns);
    }
    const double mean_o = sum_o / n;
    const double mean_r = sum_r / n;
    double sxx = 0.0;
    double sxy = 0.0;
    for (const auto& s : samples) {
        const double dx = static_cast<double>(s.observed_ns) - mean_o;
        const double dy = static_cast<double>(s.reference_ns) - mean_r;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    // All observed times equal leaves the slope undefined; the line then falls back to slope 1
    // through the two means.
    if (sxx == 0.0) return CalibrationLine{1.0, mean_r - mean_o};
    const double slope = sxy / sxx;
    const double shift = mean_o * slope;
    // Example: samples (0, 10) and (10, 30) give means 5 and 20, sxx 50, sxy 100, slope 2 and
    // offset 20 − 10 = 10.
    return CalibrationLine{slope, mean_r - shift};
}

Result<std::uint64_t> calibrated_time_ns(const CalibrationLine& line, std::uint64_t local_ns) {
    // The slope times the local time plus the offset is rounded once, by the fused operation.
    const double r = std::fma(line.slope, static_cast<double>(local_ns), line.offset_ns);
    // NaN, infinities and negative results are refused, since none is an unsigned time.
    if (!std::isfinite(r) || r < 0.0) return Error::runtime("calibrated time is not finite");
    const double rounded = std::round(r);
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Anything from 2^64 up saturates to UINT64_MAX, since converting an out-of-range double to an
    // unsigned integer is undefined.
    if (rounded >= kTwoTo64) return UINT64_MAX;
    return static_cast<std::uint64_t>(rounded);
}

Result<std::uint64_t> calibrated_now_ns(const CalibrationLine& line) {
    auto now = unix_time_ns();
    // A failure to read the clock is passed through unchanged.
    if (!now) return std::move(now).error();
    return calibrated_time_ns(line, now.value());
}

}  // namespace velmora::time

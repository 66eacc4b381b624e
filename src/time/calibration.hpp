// The calibrated clock: a straight line, reference = slope * observed + offset_ns, fitted by least squares to
// observations of true time, applied to the wall clock.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"

namespace velmora::time {

using base::Result;

struct CalibrationSample {
    std::uint64_t observed_ns = 0;   // the local clock at the observation
    std::uint64_t reference_ns = 0;  // the true time at that moment
    std::optional<double> temperature_c;  // kept for the caller; the fit does not use it
};

struct CalibrationLine {
    double slope = 1.0;
    double offset_ns = 0.0;
};

// The fit. Sums run in the samples' order, one addition at a time, and nothing is fused, so every platform
// gets the same line from the same samples.
Result<CalibrationLine> fit_calibration(const std::vector<CalibrationSample>& samples);

// The line applied to a local reading: one fused multiply-add, rounded half away from zero, saturating at
// 2**64-1; a negative or non-finite result is an error.
Result<std::uint64_t> calibrated_time_ns(const CalibrationLine& line, std::uint64_t local_ns);

// The line applied to the wall clock now.
Result<std::uint64_t> calibrated_now_ns(const CalibrationLine& line);

}  // namespace velmora::time

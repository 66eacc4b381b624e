// Python classes: ClockCalibrationSample, SystemTimeProvider, NtpTimeProvider, MonotonicLogicalClock, Clock, CalibratedClock.
#pragma once

#include <vector>

#include "python_api/frame/class.hpp"
#include "time/calibration.hpp"
#include "time/clocks.hpp"
#include "time/sntp.hpp"

namespace velmora::py {

// Wraps one calibration sample; CalibratedClockV keeps copies of these, not the Python objects.
struct ClockCalibrationSampleV {
    static constexpr const char* py_name = "ClockCalibrationSample";
    time::CalibrationSample sample;
};
// Holds no data: now_ns reads the system clock at each call.
struct SystemTimeProviderV {
    static constexpr const char* py_name = "SystemTimeProvider";
};
// Server, port and timeout as checked by ntp_new.
struct NtpTimeProviderV {
    static constexpr const char* py_name = "NtpTimeProvider";
    time::NtpServer server;
};
// Same layout as ClockV; stateful because tick changes the counter.
struct MonotonicLogicalClockV {
    static constexpr const char* py_name = "MonotonicLogicalClock";
    static constexpr bool stateful = true;
    time::TickCounter counter;
};
struct ClockV {
    static constexpr const char* py_name = "Clock";
    static constexpr bool stateful = true;
    time::TickCounter counter;
};
// In this code both the samples and the line fitted from them are set only by calibrated_new, and
// they are kept together.
struct CalibratedClockV {
    static constexpr const char* py_name = "CalibratedClock";
    std::vector<time::CalibrationSample> samples;
    // now_ns reads from this line, not from the samples.
    time::CalibrationLine line;
};

template <>
void describe<ClockCalibrationSampleV>(ClassBuilder<ClockCalibrationSampleV>& b);
template <>
void describe<SystemTimeProviderV>(ClassBuilder<SystemTimeProviderV>& b);
template <>
void describe<NtpTimeProviderV>(ClassBuilder<NtpTimeProviderV>& b);
template <>
void describe<MonotonicLogicalClockV>(ClassBuilder<MonotonicLogicalClockV>& b);
template <>
void describe<ClockV>(ClassBuilder<ClockV>& b);
template <>
void describe<CalibratedClockV>(ClassBuilder<CalibratedClockV>& b);

}  // namespace velmora::py

// Python classes: ClockCalibrationSample, SystemTimeProvider, NtpTimeProvider, MonotonicLogicalClock, Clock, CalibratedClock.
#pragma once

#include "python_api/frame/class.hpp"

namespace velmora::py {

struct ClockCalibrationSampleV {
    static constexpr const char* py_name = "ClockCalibrationSample";
};
struct SystemTimeProviderV {
    static constexpr const char* py_name = "SystemTimeProvider";
};
struct NtpTimeProviderV {
    static constexpr const char* py_name = "NtpTimeProvider";
};
struct MonotonicLogicalClockV {
    static constexpr const char* py_name = "MonotonicLogicalClock";
    static constexpr bool stateful = true;
};
struct ClockV {
    static constexpr const char* py_name = "Clock";
    static constexpr bool stateful = true;
};
struct CalibratedClockV {
    static constexpr const char* py_name = "CalibratedClock";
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

// Python classes: ClockCalibrationSample, SystemTimeProvider, NtpTimeProvider, MonotonicLogicalClock, Clock, CalibratedClock.
#pragma once

#include <vector>

#include "python_api/frame/class.hpp"
#include "time/calibration.hpp"
#include "time/clocks.hpp"
#include "time/sntp.hpp"

namespace velmora::py {

struct ClockCalibrationSampleV {
    static constexpr const char* py_name = "ClockCalibrationSample";
    time::CalibrationSample sample;
};
struct SystemTimeProviderV {
    static constexpr const char* py_name = "SystemTimeProvider";
};
struct NtpTimeProviderV {
    static constexpr const char* py_name = "NtpTimeProvider";
    time::NtpServer server;
};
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
struct CalibratedClockV {
    static constexpr const char* py_name = "CalibratedClock";
    std::vector<time::CalibrationSample> samples;
    time::CalibrationLine line;
};

// The Python exception for an engine error of the clocks and the named lock. An interruption re-raises the
// exception the interruption check left pending; AlreadyHeld carries the lock name.
PythonError to_python_error(platform::Error&& error);

// The value of an engine outcome, or its error as the Python exception above.
template <class T>
PyResult<T> lift(platform::Outcome<T>&& outcome) {
    if (!outcome) return to_python_error(std::move(outcome).error());
    return std::move(outcome).value();
}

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

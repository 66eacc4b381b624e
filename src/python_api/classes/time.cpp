#include "python_api/classes/time.hpp"

namespace velmora::py {

template <>
void describe<ClockCalibrationSampleV>(ClassBuilder<ClockCalibrationSampleV>& b) {
    b.unbuilt_constructor<"ClockCalibrationSample(observed_ns, reference_ns, temperature_c=None)">();
}

template <>
void describe<SystemTimeProviderV>(ClassBuilder<SystemTimeProviderV>& b) {
    b.unbuilt_constructor<"SystemTimeProvider()">();
}

template <>
void describe<NtpTimeProviderV>(ClassBuilder<NtpTimeProviderV>& b) {
    b.unbuilt_constructor<"NtpTimeProvider(server, *, port=123, timeout_ms=1000)">();
}

template <>
void describe<MonotonicLogicalClockV>(ClassBuilder<MonotonicLogicalClockV>& b) {
    b.unbuilt_constructor<"MonotonicLogicalClock()">();
}

template <>
void describe<ClockV>(ClassBuilder<ClockV>& b) {
    b.unbuilt_constructor<"Clock()">();
}

template <>
void describe<CalibratedClockV>(ClassBuilder<CalibratedClockV>& b) {
    b.unbuilt_constructor<"CalibratedClock(samples)">();
}

}  // namespace velmora::py

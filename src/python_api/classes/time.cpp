// The bodies and class tables of ClockCalibrationSample, SystemTimeProvider, NtpTimeProvider, MonotonicLogicalClock,
// Clock, CalibratedClock.
#include "python_api/classes/time.hpp"

#include "python_api/frame/validators.hpp"

namespace velmora::py {

namespace {

// --- ClockCalibrationSample ---

PyResult<ClockCalibrationSampleV> sample_new(std::uint64_t observed_ns, std::uint64_t reference_ns,
                                             std::optional<double> temperature_c) {
    // The three values are stored as given; neither nanosecond count nor the optional temperature
    // is range-checked here.
    return ClockCalibrationSampleV{{observed_ns, reference_ns, temperature_c}};
}

// --- SystemTimeProvider ---

PyResult<SystemTimeProviderV> system_new() { return SystemTimeProviderV{}; }
// A failing unix_time_ns reading becomes a Python exception through lift.
PyResult<std::uint64_t> system_now(const SystemTimeProviderV&) { return lift(time::unix_time_ns()); }

// --- NtpTimeProvider ---

PyResult<NtpTimeProviderV> ntp_new(std::string server, Def<std::uint16_t, 123> port,
                                   Def<std::uint64_t, 1000> timeout_ms) {
    // Port defaults to 123 and timeout_ms to 1000; an empty server, port 0 or a zero timeout each
    // raise before the provider is made.
    VM_CHECK(require_non_empty_string("ntp server", server));
    VM_CHECK(require_positive("ntp port", port.value));
    VM_CHECK(require_positive("ntp timeout_ms", timeout_ms.value));
    return NtpTimeProviderV{{std::move(server), port.value, timeout_ms.value}};
}
// The reading keeps the interpreter lock, but a signal handler that raises (Ctrl-C) ends its wait.
PyResult<std::uint64_t> ntp_now(const NtpTimeProviderV& p) {
    // The lambda answers true once PyErr_CheckSignals reports a raising handler, whose exception
    // then stays set for the error path.
    return lift(time::sntp_now_ns(p.server, [] { return PyErr_CheckSignals() < 0; }));
}

// --- MonotonicLogicalClock and Clock ---

template <class C>
PyResult<C> counter_new() {
    // Both counter classes start from a default-constructed TickCounter.
    return C{};
}
template <class C>
std::uint64_t counter_tick(C& c) {
    // tick changes the counter, which is why both tick methods are registered with
    // Borrow::Exclusive.
    return c.counter.tick();
}

// --- CalibratedClock ---

PyResult<CalibratedClockV> calibrated_new(std::vector<Ref<ClockCalibrationSampleV>> samples) {
    CalibratedClockV clock;
    clock.samples.reserve(samples.size());
    // The samples are copied in the caller's order, so the clock keeps them after the Python
    // sample objects go away.
    for (const auto& s : samples) clock.samples.push_back(s->sample);
    // A sample set that fit_calibration rejects raises here, and no CalibratedClock is made.
    VM_TRY(clock.line, lift(time::fit_calibration(clock.samples)));
    return clock;
}
// Each reading comes from the line fitted at construction; the samples are not refitted.
PyResult<std::uint64_t> calibrated_now(const CalibratedClockV& c) { return lift(time::calibrated_now_ns(c.line)); }
PyResult<PyRef> calibrated_samples(const CalibratedClockV& c) {
    // Each read builds new ClockCalibrationSample objects from the stored copies.
    return new_object_list<ClockCalibrationSampleV>(
        c.samples, [](const time::CalibrationSample& s) { return ClockCalibrationSampleV{s}; });
}

}  // namespace

template <>
void describe<ClockCalibrationSampleV>(ClassBuilder<ClockCalibrationSampleV>& b) {
    b.constructor<"ClockCalibrationSample(observed_ns, reference_ns, temperature_c=None)", &sample_new>()
        .getter<"observed_ns", &member<&ClockCalibrationSampleV::sample, &time::CalibrationSample::observed_ns>>()
        .getter<"reference_ns", &member<&ClockCalibrationSampleV::sample, &time::CalibrationSample::reference_ns>>()
        .getter<"temperature_c", &member<&ClockCalibrationSampleV::sample, &time::CalibrationSample::temperature_c>>();
}

template <>
void describe<SystemTimeProviderV>(ClassBuilder<SystemTimeProviderV>& b) {
    b.constructor<"SystemTimeProvider()", &system_new>().method_noargs<"now_ns", &system_now>();
}

template <>
void describe<NtpTimeProviderV>(ClassBuilder<NtpTimeProviderV>& b) {
    // port and timeout_ms are keyword-only; all three getters read the stored NtpServer.
    b.constructor<"NtpTimeProvider(server, *, port=123, timeout_ms=1000)", &ntp_new>()
        .getter<"server", &member<&NtpTimeProviderV::server, &time::NtpServer::server>>()
        .getter<"port", &member<&NtpTimeProviderV::server, &time::NtpServer::port>>()
        .getter<"timeout_ms", &member<&NtpTimeProviderV::server, &time::NtpServer::timeout_ms>>()
        .method_noargs<"now_ns", &ntp_now>();
}

template <>
void describe<MonotonicLogicalClockV>(ClassBuilder<MonotonicLogicalClockV>& b) {
    // Clock and MonotonicLogicalClock share the same constructor and tick templates, and so behave
    // alike.
    b.constructor<"MonotonicLogicalClock()", &counter_new<MonotonicLogicalClockV>>()
        .method_noargs<"tick", &counter_tick<MonotonicLogicalClockV>, Borrow::Exclusive>();
}

template <>
void describe<ClockV>(ClassBuilder<ClockV>& b) {
    b.constructor<"Clock()", &counter_new<ClockV>>().method_noargs<"tick", &counter_tick<ClockV>, Borrow::Exclusive>();
}

template <>
void describe<CalibratedClockV>(ClassBuilder<CalibratedClockV>& b) {
    // The fitted line has no getter; only the samples and now_ns are exposed.
    b.constructor<"CalibratedClock(samples)", &calibrated_new>()
        .getter<"samples", &calibrated_samples>()
        .method_noargs<"now_ns", &calibrated_now>();
}

}  // namespace velmora::py

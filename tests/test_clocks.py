"""Clocks and time providers: the system clock, SNTP against a fake server, the calibrated clock, tick counters."""

import contextlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly, run_python

NTP_UNIX_OFFSET = 2_208_988_800
REQUEST_HEX = "1b" + "00" * 47


# --- system clock and tick counters ---------------------------------------------------------------------------


def test_system_time_provider_reads_the_wall_clock_in_ns():
    before = time.time_ns()
    now = vn.SystemTimeProvider().now_ns()
    after = time.time_ns()
    assert isinstance(now, int)
    assert before <= now <= after


def test_tick_counters_count_from_one_each_on_its_own():
    clock, logical = vn.Clock(), vn.MonotonicLogicalClock()
    assert [clock.tick(), clock.tick(), clock.tick()] == [1, 2, 3]
    assert logical.tick() == 1
    assert vn.Clock().tick() == 1


# --- calibration samples and the calibrated clock ---------------------------------------------------------------


def test_calibration_sample_keeps_its_values():
    s = vn.ClockCalibrationSample(1, 2**64 - 1, 21)
    assert (s.observed_ns, s.reference_ns, s.temperature_c) == (1, 2**64 - 1, 21.0)
    assert isinstance(s.temperature_c, float)
    assert vn.ClockCalibrationSample(5, 6).temperature_c is None


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((-1, 0), OverflowError, None),
        ((2**64, 0), OverflowError, None),
        (("1", 0), TypeError, "argument 'observed_ns': "),
        ((0, 0, "warm"), TypeError, "argument 'temperature_c': "),
    ],
)
def test_calibration_sample_conversion_errors(args, error, text):
    with pytest.raises(error) as info:
        vn.ClockCalibrationSample(*args)
    if text:
        assert str(info.value).startswith(text)


def flat_clock(*references):
    """A fit with slope exactly 0: its reading does not depend on the wall clock."""
    # Symmetric references around the middle observation give a zero covariance with the observed times.
    return vn.CalibratedClock([vn.ClockCalibrationSample(i, r) for i, r in enumerate(references)])


@pytest.mark.parametrize(
    "references, expected",
    [
        ((0, 5, 5, 0), 3),  # mean 2.5, rounded half away from zero
        ((2**53, 1, 1, 2**53), 2**52),  # the sums are sequential 64-bit float additions
        ((1_700_000_000_123_456_789,) * 3, 1_700_000_000_123_456_768),  # the float nearest to it
        ((2**64 - 1,) * 2, 2**64 - 1),  # 2**64 as a float saturates
    ],
)
def test_calibrated_clock_flat_fits_read_exactly(references, expected):
    assert flat_clock(*references).now_ns() == expected


def test_calibrated_clock_follows_the_fitted_line():
    # reference = 2 * observed + 10 through two exact points; now is near 2 * wall clock.
    clock = vn.CalibratedClock([vn.ClockCalibrationSample(0, 10), vn.ClockCalibrationSample(10, 30)])
    before = time.time_ns()
    now = clock.now_ns()
    after = time.time_ns()
    assert 2 * before + 10 - 2**12 <= now <= 2 * after + 10 + 2**12
    # One sample: slope 1, offset reference - observed.
    shifted = vn.CalibratedClock([vn.ClockCalibrationSample(100, 150 + 10**12)])
    before = time.time_ns()
    now = shifted.now_ns()
    after = time.time_ns()
    assert before + 50 + 10**12 - 512 <= now <= after + 50 + 10**12 + 512


@pytest.mark.parametrize(
    "samples",
    [
        [(2**63, 0)],  # offset -2**63: negative now
        [(0, 10), (10, 0)],  # slope -1: negative now
    ],
)
def test_calibrated_clock_refuses_a_negative_reading(samples):
    clock = vn.CalibratedClock([vn.ClockCalibrationSample(o, r) for o, r in samples])
    with pytest.raises(RuntimeError, match="^calibrated time is not finite$"):
        clock.now_ns()


def test_calibrated_clock_samples_are_fresh_copies_in_order():
    given = [vn.ClockCalibrationSample(3, 4, 1.5), vn.ClockCalibrationSample(1, 2)]
    clock = vn.CalibratedClock(tuple(given))
    got = clock.samples
    assert [(s.observed_ns, s.reference_ns, s.temperature_c) for s in got] == [(3, 4, 1.5), (1, 2, None)]
    assert got[0] is not given[0] and clock.samples[0] is not got[0]


class FreshSamples(list):
    """A sequence whose iterator makes each sample anew, so nothing but the iterator's caller holds it."""

    def __iter__(self):
        return (vn.ClockCalibrationSample(i * 10**9, i * 10**9 + 1000, float(i)) for i in range(4))


def test_calibrated_clock_holds_each_sample_its_iterator_hands_out():
    got = vn.CalibratedClock(FreshSamples()).samples
    assert [(s.observed_ns, s.reference_ns, s.temperature_c) for s in got] == [
        (i * 10**9, i * 10**9 + 1000, float(i)) for i in range(4)]


@pytest.mark.parametrize(
    "arg, error, text",
    [
        ([], ValueError, "calibrated clock requires at least one true time observation"),
        ("ab", TypeError, "argument 'samples': "),
        (5, TypeError, "argument 'samples': 'int' object is not an instance of 'Sequence'"),
        ([vn.ClockCalibrationSample(0, 0), 1], TypeError,
         "argument 'samples': 'int' object is not an instance of 'ClockCalibrationSample'"),
    ],
)
def test_calibrated_clock_construction_errors(arg, error, text):
    with pytest.raises(error) as info:
        vn.CalibratedClock(arg)
    assert str(info.value).startswith(text)


# --- NtpTimeProvider construction -------------------------------------------------------------------------------


def test_ntp_provider_keeps_its_settings():
    p = vn.NtpTimeProvider(" pool ", port=1230, timeout_ms=2**64 - 1)
    assert (p.server, p.port, p.timeout_ms) == (" pool ", 1230, 2**64 - 1)
    d = vn.NtpTimeProvider("x")
    assert (d.port, d.timeout_ms) == (123, 1000)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (("  ",), {"port": 0}, ValueError, "ntp server must be a non-empty string"),
        (("x",), {"port": 0}, ValueError, "ntp port must be positive"),
        (("x",), {"timeout_ms": 0}, ValueError, "ntp timeout_ms must be positive"),
        (("  ",), {"port": 65536}, OverflowError, "out of range integral type conversion attempted"),
        ((b"x",), {}, TypeError, "argument 'server': 'bytes' object is not an instance of 'str'"),
        (("x", 123), {}, TypeError, "NtpTimeProvider.__new__() takes 1 positional arguments but 2 were given"),
    ],
)
def test_ntp_provider_construction_errors(args, kwargs, error, text):
    with raises_exactly(error, text):
        vn.NtpTimeProvider(*args, **kwargs)


# --- SNTP against a fake server in another process ----------------------------------------------------------------
#
# The client keeps the interpreter lock for the whole exchange, so the server cannot be a thread of this process.

SERVER = r"""
import json, socket, sys, time
plan = json.loads(sys.argv[1])
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 0))
decoy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
decoy.bind(("127.0.0.1", 0))
server.settimeout(30)
print(server.getsockname()[1], flush=True)
for step in plan:
    data, client = server.recvfrom(4096)
    print(data.hex(), flush=True)
    for who, payload, delay in step:
        time.sleep(delay)
        (server if who == "server" else decoy).sendto(bytes.fromhex(payload), client)
"""


def reply(seconds, fraction=0, head=b"\x24\x02\x03\xe8", length=48):
    """A server reply: transmit timestamp at bytes 40..47; the other bytes are arbitrary."""
    body = head + bytes(range(36)) + struct.pack(">II", seconds, fraction)
    return (body + b"\xee" * 64)[:length].hex()


@contextlib.contextmanager
def sntp_server(plan):
    proc = subprocess.Popen(
        [sys.executable, "-c", SERVER, json.dumps(plan)], stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(proc.stdout.readline())
        requests = []
        yield port, requests
        requests.extend(line.strip() for line in proc.stdout)
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        proc.wait()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_sntp_good_replies_give_exact_nanoseconds():
    cases = [
        (reply(NTP_UNIX_OFFSET), 0),
        (reply(NTP_UNIX_OFFSET, 2**31), 500_000_000),
        (reply(NTP_UNIX_OFFSET, 2**32 - 1), 999_999_999),
        (reply(NTP_UNIX_OFFSET + 1_700_000_000, 2**30), 1_700_000_000_250_000_000),
        (reply(2**32 - 1, 1), (2**32 - 1 - NTP_UNIX_OFFSET) * 10**9),
        # Leap indicator 3, version 0, mode 0, stratum 0: nothing but the transmit time is looked at.
        (reply(NTP_UNIX_OFFSET + 5, head=b"\xc0\x00\x00\x00"), 5 * 10**9),
        # A longer datagram is cut to its first 48 bytes.
        (reply(NTP_UNIX_OFFSET + 7, length=80), 7 * 10**9),
    ]
    with sntp_server([[("server", r, 0)] for r, _ in cases]) as (port, requests):
        provider = vn.NtpTimeProvider("127.0.0.1", port=port, timeout_ms=5000)
        got = [provider.now_ns() for _ in cases]
    assert got == [ns for _, ns in cases]
    # Every reading sends its own request: one 48-byte client packet, nothing cached.
    assert requests == [REQUEST_HEX] * len(cases)


def test_sntp_takes_only_the_reply_from_the_server_address():
    plan = [[("decoy", reply(NTP_UNIX_OFFSET + 99), 0), ("decoy", "00", 0), ("server", reply(NTP_UNIX_OFFSET + 1), 0.05)]]
    with sntp_server(plan) as (port, _):
        assert vn.NtpTimeProvider("localhost", port=port, timeout_ms=5000).now_ns() == 10**9


@pytest.mark.parametrize(
    "payload, text",
    [
        ("", "NTP response was shorter than 48 bytes"),
        (reply(NTP_UNIX_OFFSET, length=47), "NTP response was shorter than 48 bytes"),
        ("00" * 48, "NTP response predates Unix epoch"),
        (reply(NTP_UNIX_OFFSET - 1, 2**32 - 1), "NTP response predates Unix epoch"),
    ],
)
def test_sntp_bad_replies(payload, text):
    before = open_fds()
    with sntp_server([[("server", payload, 0)]]) as (port, _):
        with raises_exactly(RuntimeError, text):
            vn.NtpTimeProvider("127.0.0.1", port=port, timeout_ms=5000).now_ns()
    assert open_fds() == before  # the socket is closed on the failure path


@pytest.mark.parametrize(
    "step",
    [
        [("server", reply(NTP_UNIX_OFFSET), 2.0)],  # the server answers only well after the time-out
        [("decoy", reply(NTP_UNIX_OFFSET), 0.1)] * 20,  # another sender keeps the socket busy for 2 s
    ],
    ids=["silent", "decoys"],
)
def test_sntp_wait_is_bounded_by_the_time_out(step):
    before = open_fds()
    with sntp_server([step]) as (port, _):
        provider = vn.NtpTimeProvider("127.0.0.1", port=port, timeout_ms=400)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^failed to receive NTP response: "):
            provider.now_ns()
        elapsed = time.monotonic() - start
    assert 0.35 <= elapsed < 1.6  # generous for a busy machine, yet short of the 2 s the late senders take
    assert open_fds() == before


@pytest.mark.parametrize("server", [
    "::1",  # an IPv6 literal: the IPv4 socket has no address to send to
    "127.0.0.1\x00elsewhere",  # a resolver would stop at the NUL and quietly ask for another host
])
def test_sntp_address_that_cannot_be_sent_to(server):
    before = open_fds()
    with pytest.raises(RuntimeError, match="^failed to send NTP request: ."):
        vn.NtpTimeProvider(server, port=123, timeout_ms=200).now_ns()
    assert open_fds() == before


def test_sntp_huge_time_out_is_still_served():
    with sntp_server([[("server", reply(NTP_UNIX_OFFSET + 3), 0)]]) as (port, _):
        assert vn.NtpTimeProvider("127.0.0.1", port=port, timeout_ms=2**64 - 1).now_ns() == 3 * 10**9


def test_a_reading_keeps_the_interpreter_lock_until_its_time_out():
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes the request and never answers
    silent.bind(("127.0.0.1", 0))
    stamps, stop = [], threading.Event()

    def ticker():  # a Python thread that runs whenever it can have the interpreter lock
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^failed to receive NTP response: "):
            vn.NtpTimeProvider("127.0.0.1", port=silent.getsockname()[1], timeout_ms=300).now_ns()
        ended = time.monotonic()
    finally:
        stop.set()
        t.join()
        silent.close()
    assert ended - started >= 0.25 and stamps[0] < started
    assert [s for s in stamps if started + 0.02 < s < ended - 0.02] == []


INTERRUPTED_READING = r"""
import os, signal, socket, sys, threading, time
import velmora._velmora_native as vn
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C raises even when started with SIGINT ignored
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes the request and never answers
silent.bind(("127.0.0.1", 0))
provider = vn.NtpTimeProvider("127.0.0.1", port=silent.getsockname()[1], timeout_ms=10000)
if sys.argv[1] == "main":  # the signal comes to the reading thread
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    signal.signal(signal.SIGALRM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt("alarm")))
else:  # Ctrl-C delivered to another thread, which the poll of the reading thread never notices
    import subprocess
    threading.Thread(target=threading.Event().wait, daemon=True).start()  # SIGINT stays unblocked there
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
    subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
started = time.monotonic()
try:
    provider.now_ns()
except KeyboardInterrupt:
    elapsed = time.monotonic() - started
    assert elapsed < 3, elapsed
    print("ok")
"""


@pytest.mark.parametrize("where", ["main", "other thread"])
def test_a_reading_wait_ends_with_the_interrupt_of_a_signal_handler(where):
    done = run_python("-c", INTERRUPTED_READING, where, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr

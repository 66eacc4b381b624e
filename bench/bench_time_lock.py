"""Clock reading and named-lock costs beside plain-Python equivalents of the same work.

1. SystemTimeProvider.now_ns() beside time.time_ns().
2. An uncontended take(blocking=False) + release() beside the same system calls made from Python on a file in the
   same directory (open, flock, ftruncate, lseek, write, fsync, unlock, close), the same calls without the fsync,
   and a bare flock pair on an open descriptor: the metadata sync's cost shows on its own line.
3. The contended hand-off between two processes (one releases, the other's blocking take returns), p50 and p99
   over 600 hand-offs (three blocks of 200, the protocols taking turns), beside the same protocol on a plain
   blocking fcntl.flock, alone and followed by the same metadata calls (ftruncate, lseek, write, fsync) that a
   take makes before it returns.
"""

import fcntl
import os
import shutil
import statistics
import sys
import tempfile
import time

# The lock files of this run go to a private directory, removed at the end.
WORK = tempfile.mkdtemp(prefix="velmora-bench-")
os.environ["TMPDIR"] = WORK

import velmora._velmora_native as vn  # noqa: E402

HANDOFFS = 200


def per_op_ns(fn, n, repeat=5):
    """Best of `repeat` runs of n calls, in ns per call."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        fn(n)
        best = min(best, (time.perf_counter_ns() - start) / n)
    return best


def row(label, ns, base=None):
    ratio = f"{ns / base:7.3f}x" if base else "        "
    print(f"  {label:<68} {ns:12.1f} ns/op  {ratio}")


# --- 1. clocks ---------------------------------------------------------------------------------------------------


def bench_clocks():
    provider = vn.SystemTimeProvider()
    now = provider.now_ns
    stdlib = time.time_ns

    def ours(n):
        for _ in range(n):
            now()

    def theirs(n):
        for _ in range(n):
            stdlib()

    base = per_op_ns(theirs, 200_000)
    print("wall clock")
    row("time.time_ns()", base)
    row("SystemTimeProvider.now_ns()", per_op_ns(ours, 200_000), base)


# --- 2. uncontended take + release ----------------------------------------------------------------------------------


def bench_uncontended():
    lock = vn.VelmoraLock("bench-uncontended")
    lock.take(blocking=False).release()  # makes the directory and the file
    plain_path = os.path.join(os.path.dirname(lock.path), "plain.lock")
    meta = (
        f"name=bench-uncontended\nowner=thread:ThreadId(1)\npid={os.getpid()}\nthread=ThreadId(1)\n"
        f"acquired_time_ns={time.time_ns()}\n"
    ).encode()
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
    take = lock.take

    def ours(n):
        for _ in range(n):
            take(blocking=False).release()

    def same_calls(n, sync=True):
        for _ in range(n):
            fd = os.open(plain_path, flags, 0o600)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.ftruncate(fd, 0)
            os.lseek(fd, 0, os.SEEK_SET)
            os.write(fd, meta)
            if sync:
                os.fsync(fd)
            fcntl.flock(fd, fcntl.LOCK_UN)
            os.close(fd)

    fd = os.open(plain_path, flags, 0o600)

    def flock_pair(n):
        for _ in range(n):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)

    n = 1000
    base = per_op_ns(same_calls, n)
    print("uncontended take(blocking=False) + release()")
    row("Python: open, flock, ftruncate, lseek, write, fsync, unlock, close", base)
    row("VelmoraLock.take(blocking=False).release()", per_op_ns(ours, n), base)
    row("Python: the same calls without fsync", per_op_ns(lambda k: same_calls(k, sync=False), n), base)
    row("Python: bare flock pair on an open descriptor", per_op_ns(flock_pair, 100_000), base)
    os.close(fd)


# --- 3. contended hand-off between two processes -------------------------------------------------------------------


def velmora_player(name):
    lock = vn.VelmoraLock(name)
    return lambda: lock.take(), lambda lease: lease.release()


def flock_player(name, metadata=False):
    path = os.path.join(WORK, name + ".plain")
    meta = b"x" * 100

    def take():
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        if metadata:
            os.ftruncate(fd, 0)
            os.lseek(fd, 0, os.SEEK_SET)
            os.write(fd, meta)
            os.fsync(fd)
        return fd

    def release(fd):
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)

    return take, release


def play(make, name, first, rd, wr, rounds, out):
    """Alternating holder and waiter. The holder gives the waiter 2 ms to block, notes the time and releases; the
    waiter's take returns and it sends back the time it did. Both clocks are CLOCK_MONOTONIC, shared by processes."""
    take, release = make(name)
    held = None
    if first:
        held = take()
        os.write(wr, b"0".ljust(20))
    else:
        os.read(rd, 20)
    latencies = []
    for _ in range(rounds):
        if held is not None:
            time.sleep(0.002)
            start = time.monotonic_ns()
            release(held)
            held = None
            latencies.append(int(os.read(rd, 20)) - start)
        else:
            held = take()
            os.write(wr, str(time.monotonic_ns()).encode().ljust(20))
    if held is not None:
        release(held)
    os.write(out, (" ".join(map(str, latencies)) + "\n").encode())


def handoff(make, name):
    a_to_b, b_to_a = os.pipe(), os.pipe()
    results_r, results_w = os.pipe()
    pids = []
    for first, rd, wr in ((True, b_to_a[0], a_to_b[1]), (False, a_to_b[0], b_to_a[1])):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                play(make, name, first, rd, wr, HANDOFFS, results_w)
            except BaseException:
                code = 1
            os._exit(code)
        pids.append(pid)
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            sys.exit("a hand-off process failed")
    os.close(results_w)
    data = b""
    while chunk := os.read(results_r, 1 << 16):
        data += chunk
    return [int(x) for x in data.split()]


def stats(latencies):
    lat = sorted(latencies)
    return statistics.median(lat), lat[min(len(lat) - 1, int(len(lat) * 0.99))], len(lat)


# The three protocols take turns, block after block, so that a change in the machine's load (the metadata sync
# goes to a disk other processes use too) falls on all of them alike; each figure pools its blocks.
HANDOFF_BLOCKS = 3


def bench_handoff():
    print(f"contended hand-off between two processes ({HANDOFF_BLOCKS} blocks of {HANDOFFS} rounds, taking turns)")
    bare, base, ours = [], [], []
    for _ in range(HANDOFF_BLOCKS):
        bare += handoff(flock_player, "bench-bare")
        base += handoff(lambda n: flock_player(n, metadata=True), "bench-plain")
        ours += handoff(velmora_player, "bench-handoff")
    bare50, bare99, _ = stats(bare)
    base50, base99, _ = stats(base)
    p50, p99, count = stats(ours)
    print(f"  {'Python: blocking fcntl.flock alone':<68} p50 {bare50 / 1e3:8.1f} us   p99 {bare99 / 1e3:8.1f} us")
    print(f"  {'Python: blocking fcntl.flock, then the metadata calls':<68} p50 {base50 / 1e3:8.1f} us   "
          f"p99 {base99 / 1e3:8.1f} us")
    print(f"  {'VelmoraLock.take() (blocking)':<68} p50 {p50 / 1e3:8.1f} us   p99 {p99 / 1e3:8.1f} us"
          f"   ({p50 / base50:.2f}x, {p99 / base99:.2f}x; {count} hand-offs)")
    print(f"  target: p99 within 1.2x of the same calls from Python: {p99 / base99:.2f}x "
          + ("met" if p99 <= 1.2 * base99 else "MISSED"))


if __name__ == "__main__":
    try:
        bench_clocks()
        bench_uncontended()
        bench_handoff()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)

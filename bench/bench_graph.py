"""The cost of emitting into a graph, side by side with a C-level copy of the same bytes and with a plain-Python
model of the same bookkeeping; and the memory a retained envelope costs beside a deque of tuples."""
import collections
import ctypes
import os
import subprocess
import sys
import time

from _timing import ns_per_call, ns_per_call_interleaved, print_table

import velmora._velmora_native as vn

SIZES = [("0 B", 0), ("64 B", 64), ("4 KiB", 4096), ("1 MiB", 1 << 20)]
PAGE = os.sysconf("SC_PAGESIZE")


def route(stream, owner="dev-1"):
    ns = vn.NamespaceRef(vn.Plane.Read, vn.Layer.Raw, owner)
    return vn.RouteRef(ns, "motor", stream, vn.Variant.Payload, vn.SchemaRef("motor", 1))


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / (1 << 20)


def calls_for(size):
    """Fewer calls for large payloads, so every row takes about the same time."""
    return max(200, min(200_000, 50_000_000 // max(size, 1)))


def emit_rows():
    rows = []
    for label, size in SIZES:
        g = vn.Graph()
        env = {"g": g, "r": route("a"), "p": b"\xab" * size}
        n = calls_for(size)
        floor, drop, emit = ns_per_call_interleaved(
            ["bytearray(p)", "g.emit_single_if_unrouted_drop(r, p)", "g.emit(r, p)"], env, number=n // 2, repeat=14)
        rows.append((label, floor, drop, emit))
    ints = list(range(64))
    env = {"g": vn.Graph(), "r": route("a"), "p": ints}
    rows.append(("list of 64 ints", *ns_per_call_interleaved(
        ["bytes(p)", "g.emit_single_if_unrouted_drop(r, p)", "g.emit(r, p)"], env, number=50_000, repeat=14)))
    return rows


def print_emit_rows(rows):
    print("\nemit on an unrouted route: ns per call, and the ratio to a C-level copy of the same bytes")
    print(f"  {'payload':<16} {'copy floor':>11} {'emit_..._drop':>14} {'x floor':>8} {'emit':>10} {'x floor':>8}")
    for label, floor, drop, emit in rows:
        print(f"  {label:<16} {floor:>11.1f} {drop:>14.1f} {drop / floor:>8.2f} {emit:>10.1f} {emit / floor:>8.2f}")
    print("  (floor: bytearray(payload) for byte payloads, bytes(list) for the list of ints)")
    _, floor, drop, emit = next(r for r in rows if r[0] == "64 B")
    print(f"  target, 64 B: emit within 2.5x of the floor: {emit / floor:.2f}x "
          f"{verdict(emit / floor <= 2.5)}; emit_single_if_unrouted_drop within 2x: {drop / floor:.2f}x "
          f"{verdict(drop / floor <= 2.0)}")


def verdict(met):
    return "met" if met else "MISSED"


class PyEnvelope:
    """The envelope record of the model: the fields a ClosedEnvelope carries."""
    __slots__ = ("route", "producer", "emitter", "clock_domain", "credit_class", "taints", "guards", "codec_id",
                 "logical_length_bytes", "control_epoch", "seq_source", "event_time_ms", "ingest_time_ms", "payload")

    def __init__(self, route, producer, seq, now, control_epoch, payload):
        self.route = route
        self.producer = producer
        self.emitter = "runtime:in_memory"
        self.clock_domain = "monotonic"
        self.credit_class = "default"
        self.taints = ()
        self.guards = ()
        self.codec_id = "identity"
        self.logical_length_bytes = len(payload)
        self.control_epoch = control_epoch
        self.seq_source = seq
        self.event_time_ms = now
        self.ingest_time_ms = now
        self.payload = payload


class PyGraphModel:
    """The bookkeeping of an emit on an unrouted route in plain Python: a dict of per-route state, a sequence
    number, a latest envelope, a bounded history deque, a payload store keyed by sequence number and one audit
    entry per producer; the envelope is an object with the fields of ours."""

    def __init__(self):
        self.routes = {}

    def emit(self, route, payload, producer=None, control_epoch=None):
        st = self.routes.get(route)
        if st is None:
            st = self.routes[route] = {"seq": 0, "latest": None, "history": collections.deque(), "payloads": {},
                                       "audit": {}, "cap": 8, "display": route.display()}
        seq = st["seq"] + 1
        st["seq"] = seq
        now = time.time_ns() // 1_000_000
        block = bytes(payload)
        who = producer if producer is not None else "python"
        envelope = PyEnvelope(route, who, seq, now, control_epoch, block)
        st["payloads"][seq] = block
        st["latest"] = envelope
        history = st["history"]
        history.append(envelope)
        st["audit"][who] = seq
        while len(history) > st["cap"]:
            del st["payloads"][history.popleft().seq_source]
        return [envelope]


class PyFullEnvelope:
    """Every field a ClosedEnvelope has, as the full model fills them."""
    __slots__ = ("route", "producer", "emitter", "clock_domain", "lineage_parent_id", "correlation_id",
                 "causality_id", "trace_id", "taints", "guards", "payload_ref", "credit_class", "capabilities",
                 "control_epoch", "seq_source", "event_time_ms", "ingest_time_ms")


class PyFullGraphModel:
    """The same emit written out in plain Python step by step, as our engine does it: the argument checks
    (route class, payload forms, producer class, epoch range), the sequence number from the latest envelope,
    the payload id text ("display:" and 20 digits) that keys the payload store, the causality id of an epoch,
    the route's taint marks, the envelope with all its fields, the audit list of (seq, route, action, payload
    id, actor) entries with its prune, and the trim that keeps a payload while the latest envelope or the
    history still names it."""

    def __init__(self):
        self.routes = {}

    def _state(self, route):
        st = self.routes.get(route)
        if st is None:
            display = route.display()
            st = self.routes[route] = {"latest": None, "history": collections.deque(), "payloads": {},
                                       "audit": [], "cap": 8, "display": display, "marks": ((), ()),
                                       "clock_domain": "monotonic", "credit_class": "default",
                                       "capabilities": ("read",)}
        return st

    def _release(self, st, gone):
        gone_id = gone.payload_ref[0]
        latest = st["latest"]
        if latest is not None and latest.payload_ref[0] == gone_id:
            return
        if any(h.payload_ref[0] == gone_id for h in st["history"]):
            return
        st["payloads"].pop(gone_id, None)

    def _prune_audit(self, st):
        history, latest = st["history"], st["latest"]
        oldest = history[0].seq_source if history else None
        newest = latest.seq_source if latest is not None else None
        st["audit"] = [a for a in st["audit"]
                       if a[0] is None or a[0] == newest or (oldest is not None and a[0] >= oldest)]

    def emit(self, route, payload, producer=None, control_epoch=None):
        if not isinstance(route, vn.RouteRef):
            raise TypeError("argument 'route': expected RouteRef")
        if isinstance(payload, (bytes, bytearray)):
            block = bytes(payload)
        elif isinstance(payload, (list, tuple)):
            block = bytes(payload)
        else:
            raise TypeError("argument 'payload': expected a byte sequence")
        if producer is not None and not isinstance(producer, vn.ProducerRef):
            raise TypeError("argument 'producer': expected ProducerRef")
        if control_epoch is not None and (type(control_epoch) is bool or not isinstance(control_epoch, int)
                                          or not 0 <= control_epoch < 1 << 64):
            raise ValueError("control_epoch must be a non-negative integer or None")
        st = self._state(route)
        latest = st["latest"]
        seq = latest.seq_source + 1 if latest is not None else 1
        if seq >= 1 << 64:
            raise RuntimeError("route sequence overflowed u64")
        payload_id = f"{st['display']}:{seq:020d}"
        e = PyFullEnvelope()
        e.route = route
        e.producer = producer if producer is not None else ("python", "application")
        e.emitter = "runtime:in_memory"
        e.clock_domain = st["clock_domain"]
        e.lineage_parent_id = e.correlation_id = e.trace_id = None
        e.causality_id = f"control-epoch-{control_epoch:020d}" if control_epoch is not None else None
        e.taints = st["marks"][control_epoch is not None]
        e.guards = ()
        e.payload_ref = (payload_id, len(block), "identity", b"")
        e.credit_class = st["credit_class"]
        e.capabilities = st["capabilities"]
        e.control_epoch = control_epoch
        e.seq_source = seq
        e.event_time_ms = e.ingest_time_ms = time.time_ns() // 1_000_000
        st["payloads"][payload_id] = block
        st["latest"] = e
        st["history"].append(e)
        actor = e.producer[0]
        audit = st["audit"]
        for entry in audit:
            if entry[2] == "write" and entry[4] == actor:
                entry[0], entry[3] = seq, None
                break
        else:
            audit.append([seq, route, "write", None, actor])
        if len(audit) >= 2:
            self._prune_audit(st)
        history = st["history"]
        while len(history) > st["cap"]:
            self._release(st, history.popleft())
        if len(st["audit"]) >= 2:
            self._prune_audit(st)
        if latest is not None:
            self._release(st, latest)
        return [e]


def model_row():
    env = {"g": vn.Graph(), "m": PyGraphModel(), "f": PyFullGraphModel(), "r": route("a"), "p": b"\xab" * 64}
    ours, lean, full = ns_per_call_interleaved(["g.emit(r, p)", "m.emit(r, p)", "f.emit(r, p)"], env, number=50_000,
                                               repeat=14)
    print("\nemit of 64 B beside plain-Python models (dict, deque, envelope object)")
    print(f"  Graph.emit {ours:.1f} ns")
    print(f"  full model, every step of our emit written out: {full:.1f} ns, {full / ours:.1f}x slower than ours "
          f"(target at least 10x: {verdict(full / ours >= 10)})")
    print(f"  lean model (no argument checks, payload ids, audit list or retain check): {lean:.1f} ns, "
          f"{lean / ours:.1f}x")


def fan_out_rows():
    rows = []
    for sinks in (0, 1, 8, 64):
        g = vn.Graph()
        source = route("source")
        for i in range(sinks):
            g.connect(source, route(f"sink{i}"))
        env = {"g": g, "r": source, "p": b"\xab" * 64}
        rows.append((f"emit, 64 B, source with {sinks} sinks", ns_per_call("g.emit(r, p)", env, number=20_000)))
    print_table("fan-out along connections (ratios against no sink)", rows)
    base = rows[0][1]
    print("  marginal cost per sink: " + ", ".join(
        f"{(ns - base) / n:.1f} ns at {n}" for (label, ns), n in zip(rows[1:], (1, 8, 64))))


def soak(cap, emits=1_000_000, block=10_000, size=64):
    g = vn.Graph()
    r = route("soak")
    if cap is not None:
        g.configure_retention(r, "bounded_history", "memory", f"last_{cap}", "separate_store", cap)
    emit, p = g.emit, b"\xab" * size
    per_emit, rss = [], []
    start_rss = rss_mib()
    for done in range(0, emits, block):
        t0 = time.perf_counter_ns()
        for _ in range(block):
            emit(r, p)
        per_emit.append((time.perf_counter_ns() - t0) / block)
        if done % (emits // 5) == 0:
            rss.append(rss_mib() - start_rss)
    per_emit.sort()
    first, last = per_emit[0], per_emit[-1]
    p50, p99 = per_emit[len(per_emit) // 2], per_emit[int(len(per_emit) * 0.99)]
    return p50, p99, first, last, rss, rss_mib() - start_rss


def soak_rows():
    print(f"\n10^6 emits of 64 B on one route, timed in blocks of 10^4 (ns per emit over the blocks)")
    print(f"  {'retention':<22} {'p50':>8} {'p99':>8} {'min':>8} {'max':>8}   RSS growth (MiB) at 0, 20, 40, 60, 80, 100%")
    for label, cap in (("cap 8", 8), ("cap 10^5", 100_000)):
        p50, p99, lo, hi, rss, end = soak(cap)
        growth = ", ".join(f"{x:.1f}" for x in rss + [end])
        print(f"  {label:<22} {p50:>8.1f} {p99:>8.1f} {lo:>8.1f} {hi:>8.1f}   {growth}")


def round_robin_rows():
    g = vn.Graph()
    routes = [route(f"s{i}", owner=f"dev-{i % 97}") for i in range(10_000)]
    one = route("one")
    p = b"\xab" * 64
    emit = g.emit
    for r in routes:
        emit(r, p)

    def run(targets, rounds):
        t0 = time.perf_counter_ns()
        for _ in range(rounds):
            for r in targets:
                emit(r, p)
        return (time.perf_counter_ns() - t0) / (rounds * len(targets))

    same = min(run([one] * 10_000, 5) for _ in range(3))
    spread = min(run(routes, 5) for _ in range(3))
    print_table("emit of 64 B round robin over 10^4 routes (Python loop included; ratio against one route)",
                [("one route, 5 x 10^4 emits", same), ("10^4 routes, 5 rounds", spread)])


# --- memory per retained envelope ---------------------------------------------------------------------------
# Counted by the C allocator itself (glibc's mallinfo2: bytes in use, chunk headers included) in a child process
# that routes Python's own allocations through malloc too, so both sides are counted the same way.

RETAINED = 100_000


def malloc_in_use():
    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def retained_bytes_child():
    p = b"\xab" * 64
    g = vn.Graph()
    r = route("retained")
    g.configure_retention(r, "bounded_history", "memory", f"last_{RETAINED}", "separate_store", RETAINED)
    emit = g.emit_single_if_unrouted_drop
    emit(r, p)
    before = malloc_in_use()
    for _ in range(RETAINED):
        emit(r, p)
    ours = (malloc_in_use() - before) / RETAINED
    history = collections.deque(maxlen=RETAINED)
    before = malloc_in_use()
    for i in range(RETAINED):
        history.append((bytes(bytearray(p)), 10**6 + i, 1_700_000_000_000 + i))
    theirs = (malloc_in_use() - before) / RETAINED
    print(f"{ours} {theirs}")


def memory_row():
    child = subprocess.run([sys.executable, __file__, "--retained-bytes"], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONMALLOC="malloc"), check=True)
    ours, theirs = (float(x) for x in child.stdout.split())
    print(f"\nmemory per retained 64-byte envelope (cap 10^5, 10^5 envelopes; bytes in use by the allocator)")
    print(f"  Graph history: {ours:.0f} B; Python deque of (bytes, int, int) tuples: {theirs:.0f} B "
          f"({ours / theirs:.2f}x); target at most 200 B: {verdict(ours <= 200)}")


# --- the rows a change must keep, side by side with another build -----------------------------------------
# Each row is a graph made ready and the call it times. `--against DIR` times every row in child processes, in
# interleaved rounds (this build, then the other, then the other way round), each round on a fresh graph, and
# prints the medians and their ratio: DIR is the directory that holds the other build's `velmora` package.

def hot_graph(name):
    """The graph of a row, and its call (a function of nothing)."""
    g, p = vn.Graph(), b"\xab" * 64
    if name == "emit unrouted":
        r = route("a")
        return lambda: g.emit(r, p)
    if name.startswith("emit, sinks "):
        r = route("a")
        for i in range(int(name.rsplit(" ", 1)[1])):
            g.connect(r, route(f"s{i}"))
        return lambda: g.emit(r, p)
    if name == "mailbox chain of 3":
        boxes = [g.mailbox(f"c{i}", vn.MailboxDescriptor(8)) for i in range(3)]
        for a, b in zip(boxes, boxes[1:]):
            g.connect(a, b)
        g.connect(boxes[-1], route("end"))
        write = boxes[0].ingress.write
        return lambda: write(p)
    if name == "WritablePort.write":
        write = g.writable_port(route("a")).write
        return lambda: write(p)
    if name == "connect":
        source, sinks = route("a"), iter([route(f"k{i}") for i in range(HOT_CALLS["connect"] * 12)])
        return lambda: g.connect(source, next(sinks))
    raise KeyError(name)


HOT_CALLS = {"emit unrouted": 40_000, "emit, sinks 1": 20_000, "emit, sinks 8": 5_000, "mailbox chain of 3": 5_000,
             "WritablePort.write": 30_000, "connect": 5_000}
HOT_LIMITS = {"emit unrouted": 1.05}  # every other row: 1.10


def hot_row_child(name):
    call, calls = hot_graph(name), HOT_CALLS[name]
    for _ in range(1000):
        call()
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            call()
        best = min(best, (time.perf_counter_ns() - t0) / calls)
    print(best)


def side_by_side(other, rounds=8):
    import statistics
    ours_dir = os.path.dirname(os.path.dirname(os.path.abspath(vn.__file__)))
    print(f"\nside by side with the build in {other}: median ns per call over {rounds} interleaved rounds")
    print(f"  {'row':<22} {'other':>9} {'this':>9} {'ratio':>7}")
    for name in HOT_CALLS:
        times = {"this": [], "other": []}
        for i in range(rounds):
            for who in (("this", "other") if i % 2 == 0 else ("other", "this")):
                path = ours_dir if who == "this" else other
                out = subprocess.run([sys.executable, __file__, "--hot-row", name], capture_output=True, text=True,
                                     env=dict(os.environ, PYTHONPATH=path), check=True)
                times[who].append(float(out.stdout))
        a, b = statistics.median(times["other"]), statistics.median(times["this"])
        limit = HOT_LIMITS.get(name, 1.10)
        print(f"  {name:<22} {a:>9.1f} {b:>9.1f} {b / a:>7.3f}  within {limit:.2f}x: {verdict(b / a <= limit)}")


def main():
    print_emit_rows(emit_rows())
    model_row()
    memory_row()
    fan_out_rows()
    print_table("the calls that propagate (ratios against the unrouted emit)",
                [(name, ns_per_call("call()", {"call": hot_graph(name)}, number=HOT_CALLS[name] // 5))
                 for name in HOT_CALLS])
    soak_rows()
    round_robin_rows()


if __name__ == "__main__":
    if sys.argv[1:] == ["--retained-bytes"]:
        retained_bytes_child()
    elif sys.argv[1:2] == ["--hot-row"]:
        hot_row_child(sys.argv[2])
    elif sys.argv[1:2] == ["--against"]:
        side_by_side(sys.argv[2])
    else:
        main()

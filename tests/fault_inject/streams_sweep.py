"""Every call of the broker, the pub-sub runtime, the stream processor and observability, tried with each of
its allocations failing in turn; and random sequences of calls with random failures against a twin that
never fails.

Run in a child process with the failing-allocation injector (fail_alloc.c) preloaded and PYTHONMALLOC=malloc:

- `python streams_sweep.py sweep NAME` sweeps the call NAME of CALLS: for n = 0, 1, ... it builds a fresh
  world, arms the injector to fail the call's allocation n, makes the call, disarms, and compares the world
  with one that never made the call ("before") and one that made it without a failure ("done"), until the
  call runs through without reaching n. A NAME of SIZED ("call@size") sets the backlog; from LARGE_SIZES on,
  only allocations of at least LARGE bytes are counted (the growth of a large container: the ring, the ring
  read's list, the list of records), so a backlog of thousands of messages is swept in a few tries.
- `python streams_sweep.py random SEED STEPS` makes random calls on one world, each with an allocation failing
  at random, and the same calls on a twin without failures; a call that raised MemoryError is made on the
  twin only if the world shows it done. The two must answer alike all along.

Each prints one JSON line. A state is what the objects show to a caller: their reads, then what their
consuming calls (poll, drain) hand out, which also proves that nothing waiting was lost or doubled.
"""

import ctypes
import gc
import itertools
import json
import random
import sys

import velmora._velmora_native as vn

sys.path.insert(0, __file__.rsplit("/", 2)[0])  # tests/: the FlatBuffer writer
from _flatbuffer_writer import build, scalar, string  # noqa: E402
from graph_common import described  # noqa: E402  (beside this file)

TABLE = [("a", 0, "int32"), ("s", 1, "string")]


def payload(i):
    """A FlatBuffer of pad "p": a = i, s = "s<i>"."""
    return build([scalar("i", i), string(b"s%d" % i)])


class World:
    """Each object in a state that its calls read or change: subscriptions with messages waiting, a runtime
    with synced rows and a backlog (with and without pads, keys and event times), stored rows, records.
    `size` is the number of messages waiting; objects are made when first used."""

    def __init__(self, size=5):
        self.size = size
        self._made = {}

    def _make(self, name, fn):
        if name not in self._made:
            self._made[name] = fn()
        return self._made[name]

    @property
    def broker(self):
        def make():
            b = vn.InMemoryPubSub(retained_messages=max(8, self.size + 2))
            b.subscribe("*", name="all")
            b.subscribe("a", name="only-a")
            b.subscribe("b", name="drained")
            for i in range(self.size):
                b.publish("a" if i % 3 else "b", b"m%d" % i)
            b.poll("drained")
            return b
        return self._make("broker", make)

    @property
    def rt(self):
        def make():
            rt = vn.PubSubRuntime(name="rt", retained_messages=max(16, self.size + 4))
            rt.register_flatbuffer_pad("p", vn.FlatBufferTable("T", [vn.FlatBufferField(*f) for f in TABLE]))
            rt.publish("t", payload(100), pad_name="p", key="k")
            rt.drain()  # a row on the board already
            for i in range(self.size):
                if i % 2 and i < 64:
                    rt.publish("t", payload(i), pad_name="p", event_time=1000 + i, key="k%d" % i)
                else:
                    rt.publish("u", b"plain%d" % i)
            return rt
        return self._make("rt", make)

    @property
    def dp(self):
        def make():
            dp = vn.DataStreamProcessor(retained_messages=max(16, self.size + 4))
            dp.ingest(vn.PubSubMessage("t", b"x", 1), key="k")
            dp.ingest(vn.PubSubMessage("u", b"y", 2), event_time=-5)
            return dp
        return self._make("dp", make)

    @property
    def obs(self):
        def make():
            o = vn.ObservabilityRuntime(retained_records=max(4, self.size))
            for i in range(self.size):
                o.record_log("INFO", "lg", "body%d" % i, timestamp_ns=i)
                o.record_histogram("h", 0.002 * i, timestamp_ns=i)
            return o
        return self._make("obs", make)

    @property
    def messages(self):
        return self._make("messages", lambda: [vn.PubSubMessage("m", b"p%d" % i, 10 + i) for i in range(self.size)])


def record_view(r):
    return None if r is None else (r.pad_name, r.topic, r.payload, r.offset, r.process_sequence, r.event_time,
                                   r.key, r.seq_source)


def message_view(m):
    return None if m is None else (m.topic, m.payload, m.offset)


def rows(obj):
    return [tuple(r.values()) for r in obj.query("SELECT * FROM stream_messages ORDER BY offset, topic")]


def log_view(records):
    return [(r.severity_text, r.logger_name, r.body, r.file_path, r.line_number, r.attributes_json) for r in records]


def metric_view(records):
    return [(r.name, r.unit, r.count, r.sum, r.min, r.max, r.explicit_bounds_json, r.bucket_counts_json,
             r.attributes_json) for r in records]


def snapshot(w):
    """What each object made so far shows, read side first, then what its consuming calls hand out and what
    a write after them gets (its offset or sequence number continues where the state left it)."""
    out = {}
    if "broker" in w._made:
        b = w.broker
        out["broker"] = (b.topic_offsets(), b.message_count, b.subscriber_count, message_view(b.latest()),
                         {name: polled(b, name) for name in SUBSCRIPTIONS}, b.publish("probe", b"p").offset,
                         b.subscribe("*").name)
    if "rt" in w._made:
        rt = w.rt
        out["rt"] = (log_view(rt.observability_logs()), metric_view(rt.observability_metrics()),
                     [record_view(r) for r in rt.drain()], rows(rt), record_view(rt.latest("t")),
                     rt.publish("probe", b"p").offset, [record_view(r) for r in rt.drain()])
    if "dp" in w._made:
        dp = w.dp
        out["dp"] = (rows(dp), record_view(dp.latest("t")),
                     record_view(dp.ingest(vn.PubSubMessage("probe", b"p", 99))))
    if "obs" in w._made:
        o = w.obs
        out["obs"] = (log_view(o.logs()), metric_view(o.metrics()),
                      metric_view([o.record_histogram("probe", 0.3, timestamp_ns=0)]))
    return out


SUBSCRIPTIONS = ("all", "only-a", "drained", "new", "subscription-1")


def polled(b, name):
    """What a subscription has waiting, or None for a name not subscribed."""
    try:
        return [message_view(m) for m in b.poll(name)]
    except ValueError:
        return None


def state_of(w):
    """The world's state, or "poisoned"."""
    try:
        return snapshot(w)
    except RuntimeError as error:
        if str(error).endswith("mutex poisoned"):
            return "poisoned"
        raise


def c(fn, *args, **kwargs):
    return fn, args, kwargs


FB = vn.FlatBufferTable("T2", [vn.FlatBufferField("c", 0, "float64")])

# Every method of the four classes, as the callable and its arguments; `size` sets the backlog of the world.

CALLS = {
    # InMemoryPubSub
    "broker.publish": lambda w: c(w.broker.publish, "a", b"new"),
    "broker.publish_new_topic": lambda w: c(w.broker.publish, "fresh-topic", b"new"),
    "broker.subscribe": lambda w: c(w.broker.subscribe, "a", name="new", replay_from_beginning=True),
    "broker.subscribe_generated": lambda w: c(w.broker.subscribe, "*"),
    "broker.unsubscribe": lambda w: c(w.broker.unsubscribe, "only-a"),
    "broker.poll": lambda w: c(w.broker.poll, "all"),
    "broker.poll_some": lambda w: c(w.broker.poll, "only-a", max_messages=2),
    "broker.latest": lambda w: c(w.broker.latest, "a"),
    "broker.topic_offsets": lambda w: c(w.broker.topic_offsets,),
    "broker.retained_messages": lambda w: c(getattr, w.broker, "retained_messages"),
    "broker.message_count": lambda w: c(getattr, w.broker, "message_count"),
    "broker.subscriber_count": lambda w: c(getattr, w.broker, "subscriber_count"),
    # PubSubRuntime
    "rt.publish": lambda w: c(w.rt.publish, "t", payload(7), pad_name="p", event_time=5, key="key"),
    "rt.publish_plain": lambda w: c(w.rt.publish, "t", b"plain"),
    "rt.drain": lambda w: c(w.rt.drain,),
    "rt.query": lambda w: c(w.rt.query, "SELECT offset, a, s FROM stream_messages WHERE topic = :t", {"t": "t"}),
    "rt.query_one": lambda w: c(w.rt.query_one, "SELECT count(*) AS n FROM stream_messages"),
    "rt.latest": lambda w: c(w.rt.latest, "t"),
    "rt.register_flatbuffer_pad": lambda w: c(w.rt.register_flatbuffer_pad, "q", FB),
    "rt.observability_logs": lambda w: c(w.rt.observability_logs,),
    "rt.observability_metrics": lambda w: c(w.rt.observability_metrics,),
    # DataStreamProcessor
    "dp.ingest": lambda w: c(w.dp.ingest, vn.PubSubMessage("t", b"z", 3), event_time=7, key="k2"),
    "dp.ingest_many": lambda w: c(w.dp.ingest_many, w.messages),
    "dp.query": lambda w: c(w.dp.query, "SELECT * FROM stream_messages"),
    "dp.query_one": lambda w: c(w.dp.query_one, "SELECT topic FROM stream_messages WHERE offset = 1"),
    "dp.latest": lambda w: c(w.dp.latest, "t"),
    # ObservabilityRuntime
    "obs.record_log": lambda w: c(w.obs.record_log, "WARN", "lg", "b", file_path="f", line_number=3,
                                 attributes_json='{"k":1}', timestamp_ns=9),
    "obs.record_histogram": lambda w: c(w.obs.record_histogram, "h", 0.07, unit="s", timestamp_ns=9),
    "obs.set_buckets": lambda w: c(w.obs.set_buckets, [0.1, 1.0, 10.0]),
    "obs.logs": lambda w: c(w.obs.logs,),
    "obs.metrics": lambda w: c(w.obs.metrics,),
}

# The sizes where containers grow: a first element, the blocks of a deque of envelopes (21 per block), list
# doubling, and the ring read's steps. Calls of a backlog: each allocation of a small one, then only the
# large allocations (at least LARGE bytes) of long ones.
SMALL_SIZES = (1, 21, 42, 63)
LARGE_SIZES = (4096, 8192, 20000)
LARGE = 64 << 10
BACKLOG_CALLS = ("broker.poll", "broker.publish", "rt.drain", "rt.publish", "rt.query", "dp.ingest_many",
                 "obs.record_log")
SIZED = {f"{name}@{size}": (name, size) for name in BACKLOG_CALLS for size in SMALL_SIZES + LARGE_SIZES}


def outcome(fn, args, kwargs):
    """What fn(*args, **kwargs) raised, or None; the call goes straight into the extension."""
    try:
        fn(*args, **kwargs)
        return None
    except BaseException as error:  # reported, not swallowed: the parent fails on what it does not expect
        return error


def sweep(name, arm, disarm):
    base, size = SIZED.get(name, (name, 5))
    least = LARGE if size >= LARGE_SIZES[0] else 0
    clean = World(size)
    fn, args, kwargs = CALLS[base](clean)
    answer = described(outcome(fn, args, kwargs))
    done = state_of(clean)
    before = state_of(_touched(World(size), base))
    attempts = []
    for n in itertools.count():
        w = World(size)
        fn, args, kwargs = CALLS[base](w)
        arm(n, least)
        error = outcome(fn, args, kwargs)
        fired = disarm()
        del fn, args, kwargs
        raised, error = described(error), None
        if not fired:
            return {"call": name, "answer": answer, "changes": done != before, "attempts": attempts,
                    "last": [raised, state_of(w) == done]}
        left = state_of(w)
        attempts.append([n, raised, left if left == "poisoned" else
                         "before" if left == before else "done" if left == done else
                         "partial" if partial(left, before) else "other"])
        if n > 20000:
            raise SystemExit("the sweep does not end")


def partial(left, before):
    """Whether a board sync stored part of the backlog and no more: the same state as before, except that
    the backlog a sync then finds is the rest of the one before (nothing lost, nothing stored twice: the rows
    and their sequence numbers are the same)."""
    if not isinstance(left, dict) or left.keys() != before.keys() or "rt" not in left:
        return False
    if any(left[k] != before[k] for k in left if k != "rt"):
        return False
    mine, theirs = left["rt"], before["rt"]
    rest, whole = mine[2], theirs[2]
    return (all(mine[i] == theirs[i] for i in range(len(mine)) if i != 2) and 0 < len(rest) < len(whole)
            and rest == whole[len(whole) - len(rest):])


def _touched(w, name):
    """Makes the objects the call uses, without calling it."""
    CALLS[name](w)
    return w


def random_run(seed, steps, arm, disarm):
    """Random calls with random failures on one world, the same calls on a twin."""
    rng = random.Random(seed)
    w, twin = World(6), World(6)
    names = list(CALLS)
    for name in names:  # every object exists in both
        CALLS[name](w)
        CALLS[name](twin)
    log = []
    for step in range(steps):
        name = rng.choice(names)
        fn, args, kwargs = CALLS[name](w)
        n = rng.randrange(0, 60)
        arm(n, 0)
        error = outcome(fn, args, kwargs)
        fired = disarm()
        del fn, args, kwargs
        raised, error = described(error), None
        if not fired or raised is None:
            twin_fn, twin_args, twin_kwargs = CALLS[name](twin)
            outcome(twin_fn, twin_args, twin_kwargs)
            log.append([step, name, raised, "same"])
            continue
        if raised != "MemoryError":
            log.append([step, name, raised, "unexpected"])
            continue
        # The world is as the twin is now, or as the twin after the call; the twin follows it.
        here = _reads(w)
        if here == "poisoned":
            log.append([step, name, raised, "poisoned"])
            break
        if here == _reads(twin):
            log.append([step, name, raised, "before"])
            continue
        twin_fn, twin_args, twin_kwargs = CALLS[name](twin)
        outcome(twin_fn, twin_args, twin_kwargs)
        log.append([step, name, raised, "done" if here == _reads(twin) else "other"])
    final = state_of(w) == state_of(twin)
    return {"seed": seed, "log": log, "same_at_end": final}


def _reads(w):
    """The read side of every object: what a caller sees without consuming anything."""
    try:
        b, rt, dp, o = w.broker, w.rt, w.dp, w.obs
        return (b.topic_offsets(), b.message_count, b.subscriber_count, message_view(b.latest()),
                log_view(rt.observability_logs()), metric_view(rt.observability_metrics()),
                rows(rt), rows(dp), log_view(o.logs()), metric_view(o.metrics()))
    except RuntimeError as error:
        if str(error).endswith("mutex poisoned"):
            return "poisoned"
        raise


def main():
    injector = ctypes.CDLL(None)  # the preloaded injector's functions
    arm_at_least, disarm = injector.fail_alloc_arm_at_least, injector.fail_alloc_disarm
    arm_at_least.argtypes, arm_at_least.restype = [ctypes.c_long, ctypes.c_size_t], None
    disarm.argtypes, disarm.restype = [], ctypes.c_int
    gc.disable()  # no collection inside an armed call: the sweep must not depend on when one runs
    if sys.argv[1] == "sweep":
        print(json.dumps(sweep(sys.argv[2], arm_at_least, disarm)))
    else:
        print(json.dumps(random_run(int(sys.argv[2]), int(sys.argv[3]), arm_at_least, disarm)))


if __name__ == "__main__":
    main()

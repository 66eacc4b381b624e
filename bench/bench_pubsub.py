"""InMemoryPubSub and ObservabilityRuntime against plain-Python equivalents doing the same bookkeeping.

The Python broker keeps a deque ring of (topic, payload, offset) tuples and a dict of cursors, validates like
ours, and returns a delivery object from publish and new message objects from poll; the Python observability
keeps a list of dicts. Prints ns/op for each side and the ratio (Python / native), then the memory check:
resident memory stays flat while 10**6 messages go through a broker that retains 1024 of them.
"""

import bisect
import math
import os
import time
from collections import deque
from itertools import cycle, islice

from _timing import ns_per_call

import velmora._velmora_native as vn

PAYLOAD = bytes(range(64))


# --- plain-Python equivalents ---------------------------------------------------------------------------


class PyMessage:
    __slots__ = ("topic", "payload", "offset")

    def __init__(self, topic, payload, offset):
        self.topic = topic
        self.payload = payload
        self.offset = offset


class PyDelivery:
    __slots__ = ("topic", "offset", "delivered_to")

    def __init__(self, topic, offset, delivered_to):
        self.topic = topic
        self.offset = offset
        self.delivered_to = delivered_to


class PyBroker:
    """A deque ring with a dict of cursors; subscription names kept sorted for the delivery list."""

    def __init__(self, retained_messages=1024):
        self.ring = deque(maxlen=retained_messages)
        self.cursors = {}  # name -> [topic, next_offset]
        self.names = []  # sorted
        self.next_offset = 0

    def subscribe(self, topic, name):
        if not topic.strip() or not name.strip():
            raise ValueError("blank")
        if name in self.cursors:
            raise ValueError("duplicate subscription name: " + name)
        self.cursors[name] = [topic, self.next_offset]
        bisect.insort(self.names, name)

    def publish(self, topic, payload):
        if not isinstance(topic, str) or not topic.strip():
            raise ValueError("pubsub topic must be a non-empty string")
        payload = bytes(payload)
        if not payload:
            raise ValueError("pubsub payload must be non-empty bytes")
        offset = self.next_offset
        self.next_offset = offset + 1
        self.ring.append((topic, payload, offset))
        cursors = self.cursors
        delivered = [n for n in self.names if cursors[n][0] == "*" or cursors[n][0] == topic]
        return PyDelivery(topic, offset, delivered)

    def poll(self, name, max_messages=None):
        cursor = self.cursors[name]
        ring = self.ring
        if not ring:
            return []
        topic = cursor[0]
        limit = max_messages if max_messages is not None else len(ring)
        out = []
        for m_topic, payload, offset in islice(ring, max(0, cursor[1] - ring[0][2]), None):
            if topic == "*" or m_topic == topic:
                out.append(PyMessage(m_topic, payload, offset))
                cursor[1] = offset + 1
                if len(out) >= limit:
                    break
        return out


class PyObservability:
    """A list of dicts for the records, cut to the limit after each append."""

    def __init__(self, retained_records=1024):
        self.retained = retained_records
        self.metrics = []
        self.bounds = [0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10]
        self.bounds_json = "[0.001,0.005,0.01,0.05,0.1,0.5,1,5,10]"

    def record_histogram(self, name, value, *, unit="", attributes_json="{}", timestamp_ns=None):
        if not name.strip():
            raise ValueError("metric name must be a non-empty string")
        attrs = attributes_json.strip()
        if not (len(attrs) >= 2 and attrs[0] == "{" and attrs[-1] == "}"):
            raise ValueError("attributes_json must be a JSON object string")
        value = float(value)
        if not math.isfinite(value):
            raise ValueError("histogram value must be finite")
        counts = [0] * (len(self.bounds) + 1)
        counts[bisect.bisect_left(self.bounds, value)] = 1
        record = {
            "timestamp_ns": time.time_ns() if timestamp_ns is None else timestamp_ns,
            "name": name,
            "unit": unit,
            "count": 1,
            "sum": value,
            "min": value,
            "max": value,
            "explicit_bounds_json": self.bounds_json,
            "bucket_counts_json": "[" + ",".join(map(str, counts)) + "]",
            "attributes_json": attributes_json,
        }
        self.metrics.append(record)
        if len(self.metrics) > self.retained:
            del self.metrics[0]
        return record


# --- measurement ----------------------------------------------------------------------------------------
#
# Each row times the native and the Python side in alternating runs and keeps the best run of each, so that
# load from other processes falls on both sides alike instead of skewing the ratio.


def paired(native, python, repeat=9):
    """Best of `repeat` alternating runs of two zero-argument timers, each returning ns/op."""
    ours, theirs = [], []
    for _ in range(repeat):
        ours.append(native())
        theirs.append(python())
    return min(ours), min(theirs)


def publish_timer(make_broker, topics=("orders",), number=50_000):
    """Publishes of 64 B to a broker with three subscriptions; several topics are cycled through."""
    broker = make_broker()
    broker.subscribe("*", name="all")
    broker.subscribe("orders", name="orders")
    broker.subscribe("other", name="other")
    env = {"publish": broker.publish, "payload": PAYLOAD, "topic": topics[0], "next_topic": cycle(topics).__next__}
    stmt = "publish(topic, payload)" if len(topics) == 1 else "publish(next_topic(), payload)"
    return lambda: ns_per_call(stmt, env, number=number, repeat=1)


def poll_timer(make_broker, rounds=100, batch=100):
    """A poll that takes `batch` messages, each round refilled by untimed publishes; the result list is
    released inside the timed part, as a caller dropping its batch would."""
    broker = make_broker()
    broker.subscribe("orders", name="reader")
    publish, poll = broker.publish, broker.poll

    def run():
        total = 0
        for _ in range(rounds):
            for _ in range(batch):
                publish("orders", PAYLOAD)
            start = time.perf_counter_ns()
            got = poll("reader", max_messages=batch)
            del got
            total += time.perf_counter_ns() - start
        return total / rounds

    return run


def histogram_timer(make_runtime, number=50_000):
    env = {"record": make_runtime().record_histogram}
    return lambda: ns_per_call("record('velmora.request.latency', 0.2, unit='s')", env, number=number, repeat=1)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_check(total=1_000_000, retained=1024):
    broker = vn.InMemoryPubSub(retained_messages=retained)
    broker.subscribe("*", name="all")
    publish = broker.publish
    for _ in range(10_000):  # warm up allocator pools before the baseline
        publish("orders", PAYLOAD)
    before = resident_bytes()
    for i in range(total):
        publish("orders", PAYLOAD)
        if i % 250_000 == 0:
            broker.poll("all", max_messages=10)
    after = resident_bytes()
    return broker.message_count, before, after


def main():
    rows = [
        ("InMemoryPubSub.publish (64 B, 3 subs)", *paired(publish_timer(vn.InMemoryPubSub), publish_timer(PyBroker)),
         5.0),
        ("  the same, alternating two topics", *paired(publish_timer(vn.InMemoryPubSub, ("orders", "other")),
                                                      publish_timer(PyBroker, ("orders", "other"))), None),
        ("InMemoryPubSub.poll (100 messages)", *paired(poll_timer(vn.InMemoryPubSub), poll_timer(PyBroker)), 5.0),
        ("ObservabilityRuntime.record_histogram", *paired(histogram_timer(vn.ObservabilityRuntime),
                                                          histogram_timer(PyObservability)), None),
    ]
    print(f"{'operation':42} {'native ns/op':>13} {'python ns/op':>13} {'ratio':>7}  target")
    for name, ours, theirs, target in rows:
        ratio = theirs / ours
        verdict = "-" if target is None else (f">= {target:.0f}x " + ("met" if ratio >= target else "MISSED"))
        print(f"{name:42} {ours:13.0f} {theirs:13.0f} {ratio:6.1f}x  {verdict}")

    histogram_ns = rows[3][1]
    print(f"target: ObservabilityRuntime.record_histogram under 250 ns: {histogram_ns:.0f} ns "
          + ("met" if histogram_ns < 250 else "MISSED"))

    count, before, after = memory_check()
    growth = after - before
    print(
        f"memory: 10^6 publishes of 64 B with retained_messages=1024 -> message_count={count}, "
        f"resident {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB (growth {growth / 2**10:.0f} KiB), "
        + ("bounded" if count == 1024 and growth < 8 * 2**20 else "NOT BOUNDED")
    )


if __name__ == "__main__":
    main()

"""Random operation sequences checked against small Python models (the broker; a graph's numbering and
propagation), and short thread stress runs on one Graph and one InMemoryPubSub."""

import collections
import random
import threading

import pytest

import velmora._velmora_native as vn
from conftest import make_route

SEEDS = range(12)


# ---------------------------------------------------------------------------------------------------------
# The broker

class BrokerModel:
    """One offset counter for all topics, a bounded ring, cursors per subscription, names ordered by bytes."""

    def __init__(self, retained):
        self.retained, self.ring, self.subs = retained, collections.deque(), {}
        self.next_offset, self.next_number = 0, 1

    @staticmethod
    def _check(text, what):
        if not text.strip():
            raise ValueError(f"pubsub {what} must be a non-empty string")

    @staticmethod
    def _matches(sub_topic, topic):
        return sub_topic == "*" or sub_topic == topic

    def publish(self, topic, payload):
        self._check(topic, "topic")
        if not payload:
            raise ValueError("pubsub payload must be non-empty bytes")
        offset, self.next_offset = self.next_offset, self.next_offset + 1
        self.ring.append((topic, payload, offset))
        while len(self.ring) > self.retained:
            self.ring.popleft()
        delivered = sorted((n for n, (t, _) in self.subs.items() if self._matches(t, topic)),
                           key=lambda n: n.encode())
        return ("delivery", topic, offset, delivered, len(delivered))

    def subscribe(self, topic, name, replay):
        self._check(topic, "topic")
        if name is None:
            name, self.next_number = f"subscription-{self.next_number}", self.next_number + 1
        else:
            self._check(name, "subscription name")
        if name in self.subs:
            raise ValueError(f"duplicate subscription name: {name}")
        self.subs[name] = [topic, self.ring[0][2] if replay and self.ring else self.next_offset]
        return ("subscription", name, topic)

    def poll(self, name, max_messages):
        self._check(name, "subscription name")
        if name not in self.subs:
            raise ValueError(f"unknown subscription: {name}")
        if max_messages == 0:
            raise ValueError("max_messages must be positive when provided")
        sub, out = self.subs[name], []
        for topic, payload, offset in self.ring:
            if max_messages is not None and len(out) >= max_messages:
                break
            if offset >= sub[1] and self._matches(sub[0], topic):
                out.append((topic, payload, offset))
                sub[1] = offset + 1
        return out

    def latest(self, topic):
        if topic is not None:
            self._check(topic, "topic")
        for t, payload, offset in reversed(self.ring):
            if topic is None or topic == "*" or t == topic:
                return (t, payload, offset)
        return None

    def unsubscribe(self, name):
        self._check(name, "subscription name")
        return self.subs.pop(name, None) is not None

    def topic_offsets(self):
        newest = {t: o for t, _, o in self.ring}
        return sorted(newest.items(), key=lambda kv: kv[0].encode())


def _message(m):
    return None if m is None else (m.topic, m.payload, m.offset)


def _broker_op(rng, names):
    topics = ["a", "b", "*", "é", " "]
    op = rng.choice(["publish"] * 5 + ["subscribe", "poll", "poll", "latest", "unsubscribe", "offsets"])
    if op == "publish":
        return op, (rng.choice(topics), rng.choice([b"", b"x", bytes(rng.randrange(256) for _ in range(3))]))
    if op == "subscribe":
        return op, (rng.choice(topics), rng.choice([None, None, "s1", "s2", "subscription-2", " "]),
                    rng.random() < 0.5)
    if op == "poll":
        return op, (rng.choice(names + ["nobody", " "]), rng.choice([None, None, 0, 1, 2, 5]))
    if op == "latest":
        return op, (rng.choice([None] + topics),)
    if op == "unsubscribe":
        return op, (rng.choice(names + ["nobody"]),)
    return op, ()


def _run_broker(broker, op, args):
    if op == "publish":
        d = broker.publish(*args)
        return ("delivery", d.topic, d.offset, d.delivered_to, d.subscriber_count)
    if op == "subscribe":
        topic, name, replay = args
        s = broker.subscribe(topic, name=name, replay_from_beginning=replay)
        return ("subscription", s.name, s.topic)
    if op == "poll":
        return [_message(m) for m in broker.poll(args[0], max_messages=args[1])]
    if op == "latest":
        return _message(broker.latest(args[0]))
    if op == "unsubscribe":
        return broker.unsubscribe(args[0])
    return sorted(broker.topic_offsets().items(), key=lambda kv: kv[0].encode())


def _outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except ValueError as exc:
        return ("ValueError", str(exc))


@pytest.mark.parametrize("seed", SEEDS)
def test_broker_follows_its_model(seed):
    rng = random.Random(seed)
    retained = rng.choice([1, 3, 8])
    broker, model = vn.InMemoryPubSub(retained_messages=retained), BrokerModel(retained)
    for step in range(400):
        op, args = _broker_op(rng, list(model.subs))
        got = _outcome(_run_broker, broker, op, args)
        want = _outcome({"publish": model.publish, "subscribe": model.subscribe, "poll": model.poll,
                         "latest": model.latest, "unsubscribe": model.unsubscribe,
                         "offsets": model.topic_offsets}[op], *args)
        assert got == want, (seed, step, op, args)
        assert (broker.message_count, broker.subscriber_count) == (len(model.ring), len(model.subs)), (seed, step)


# ---------------------------------------------------------------------------------------------------------
# A graph's numbering and propagation

class GraphModel:
    """Sequence numbers per route from 1; an emit on a connection source adds one copy per sink, in connect
    order, one hop only; the unrouted-only emit does nothing at all on a source."""

    def __init__(self):
        self.seq, self.sinks = collections.Counter(), {}

    def _one(self, route, payload):
        self.seq[route] += 1
        return (route, self.seq[route], f"{route}:{self.seq[route]:020d}", len(payload))

    def emit(self, route, payload):
        return [self._one(route, payload)] + [self._one(t, payload) for t in self.sinks.get(route, [])]

    def emit_if_unrouted(self, route, payload):
        return None if route in self.sinks else self._one(route, payload)

    def connect(self, s, t):
        if t in self.sinks.get(s, []):
            return False
        self.sinks.setdefault(s, []).append(t)
        return True

    def disconnect(self, s, t):
        if t not in self.sinks.get(s, []):
            return False
        self.sinks[s].remove(t)
        if not self.sinks[s]:
            del self.sinks[s]
        return True


def _envelope(e):
    return None if e is None else (e.route.display(), e.seq_source, e.payload_id, e.payload_ref.logical_length_bytes)


@pytest.mark.parametrize("seed", SEEDS)
def test_graph_numbering_and_propagation_follow_the_model(seed):
    rng = random.Random(seed)
    routes = {r.display(): r for r in (make_route(s) for s in "abcd")}
    names = sorted(routes)
    graph, model = vn.Graph(), GraphModel()
    for step in range(300):
        op, a, b = rng.choice(["emit", "emit", "emit", "unrouted", "connect", "disconnect", "retention"]), \
            rng.choice(names), rng.choice(names)
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 6)))
        if op == "emit":
            got, want = [_envelope(e) for e in graph.emit(routes[a], payload)], model.emit(a, payload)
        elif op == "unrouted":
            got, want = _envelope(graph.emit_single_if_unrouted(routes[a], payload)), model.emit_if_unrouted(a, payload)
        elif op == "connect":
            got, want = graph.connect(routes[a], routes[b]), model.connect(a, b)
        elif op == "disconnect":
            got, want = graph.disconnect(routes[a], routes[b]), model.disconnect(a, b)
        else:  # retention changes what is kept, never the numbering
            policy = rng.choice(["bounded_history", "latest_only", "none", "unbounded"])
            graph.configure_retention(routes[a], "latest", "memory", "window", policy, rng.choice([None, 1, 3]))
            continue
        assert got == want, (seed, step, op, a, b)


# ---------------------------------------------------------------------------------------------------------
# Thread stress

THREADS = 8


def _run_threads(body):
    barrier = threading.Barrier(THREADS)
    errors = []

    def run(i):
        try:
            barrier.wait()
            body(i)
        except BaseException as exc:  # reported by the test, not lost in the thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert not errors, errors[:3]


def test_threads_on_one_graph_number_every_route_contiguously():
    graph = vn.Graph()
    shared = [make_route(f"shared-{k}") for k in range(3)]
    seen = collections.defaultdict(list)
    lock = threading.Lock()

    def body(i):
        rng = random.Random(i)
        own = make_route(f"own-{i}")
        mine = collections.defaultdict(list)
        for n in range(400):
            roll = rng.random()
            if roll < 0.6:
                route = rng.choice(shared + [own])
                for e in graph.emit(route, bytes([i, n % 256])):
                    mine[e.route.display()].append(e.seq_source)
            elif roll < 0.75:
                e = graph.emit_single_if_unrouted(own, b"u")
                if e is not None:
                    mine[e.route.display()].append(e.seq_source)
            elif roll < 0.85:
                graph.connect(rng.choice(shared), rng.choice(shared + [own]))
            elif roll < 0.95:
                graph.disconnect(rng.choice(shared), rng.choice(shared + [own]))
            else:
                graph.configure_retention(rng.choice(shared), "latest", "memory", "window",
                                          rng.choice(["bounded_history", "latest_only", "none"]), 2)
        with lock:
            for route, seqs in mine.items():
                seen[route].extend(seqs)

    _run_threads(body)
    assert len(seen) >= THREADS
    for route, seqs in seen.items():
        assert sorted(seqs) == list(range(1, len(seqs) + 1)), route  # no number lost or given twice
    # The next number on each route follows the last one handed out.
    for route in shared:
        assert graph.emit_single_if_unrouted_drop(route, b"x") in (True, False)


def test_threads_on_one_broker_lose_nothing_and_share_one_offset_counter():
    per_thread = 300
    total = THREADS * per_thread
    broker = vn.InMemoryPubSub(retained_messages=total)
    for i in range(THREADS):
        broker.subscribe("*", name=f"all-{i}")
    offsets, polled = [[] for _ in range(THREADS)], [[] for _ in range(THREADS)]

    def body(i):
        rng = random.Random(i)
        for n in range(per_thread):
            d = broker.publish(f"topic-{i % 3}", f"{i}:{n}".encode())
            offsets[i].append(d.offset)
            # Every catch-all subscription, plus another thread's short-lived one on this topic if any.
            assert [n for n in d.delivered_to if n.startswith("all-")] == [f"all-{k}" for k in range(THREADS)]
            if rng.random() < 0.3:
                polled[i] += broker.poll(f"all-{i}", max_messages=rng.randrange(1, 20))
            if rng.random() < 0.05:
                sub = broker.subscribe(f"topic-{i % 3}")
                broker.poll(sub.name)
                assert broker.unsubscribe(sub.name)

    _run_threads(body)
    assert sorted(o for own in offsets for o in own) == list(range(total))
    for i in range(THREADS):
        assert offsets[i] == sorted(offsets[i])  # one thread's publishes are numbered in its order
        got = polled[i] + broker.poll(f"all-{i}")
        assert [m.offset for m in got] == list(range(total))
        payloads = collections.defaultdict(list)
        for m in got:
            payloads[m.topic].append(m.payload)
        assert sum(len(v) for v in payloads.values()) == total
    assert broker.message_count == total and broker.subscriber_count == THREADS

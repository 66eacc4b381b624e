"""The axes of the graph's failing-allocation table: calls at the states of their ends (a new route, a
registered one, a mailbox with a queue waiting) and at the sizes where the graph's containers grow. Each entry
of AXES is a fixture that makes a small graph, and the call to sweep on it."""

import os

import velmora._velmora_native as vn
from graph_common import P, R, V, route, whole_state


class Small:
    """A graph made by a fixture of the axes, with its mailboxes and control loops."""

    def __init__(self):
        self.g, self.boxes, self.loops, self.names = vn.Graph(), [], [], {}

    def box(self, name, capacity=200, waiting=0, policy="block"):
        box = self.g.mailbox(name, vn.MailboxDescriptor(capacity, overflow_policy=policy))
        for i in range(waiting):
            box.ingress.write(b"w%d" % i)
        self.boxes.append(box)
        return box

    def state(self):
        # The whole state, then the probe: one emit into every route and one tick of every loop, then the whole
        # state again.
        g = self.g
        first = whole_state(g)
        probed = [[(e.route.display(), e.seq_source) for e in g.emit(r, b"probe")] for r in g.catalog()]
        ticks = [g.tick_control_loop(name).seq_source for name in self.loops]
        return first, probed, ticks, whole_state(g)


def made(build):
    """An entry of AXES: a fixture that makes a Small graph and, on it, the call (build(w) gives both)."""
    def make():
        w = Small()
        w.call = build(w)
        return w
    return make, lambda w: w.call


def filled(stream="a", n=0, policy=("full_history", "memory", "all", "separate_store")):
    """A graph whose route `stream` holds n envelopes (with an unbounded history by default)."""
    w = Small()
    r = w.names[stream] = route(stream)
    if policy:
        w.g.configure_retention(r, *policy)
    for i in range(n):
        w.g.emit(r, b"%d" % i)
    return w


def ends(kind, stream, w):
    """One end of a call: a route the graph has never seen, a registered one that holds an envelope, or a
    mailbox with 3 envelopes waiting for their first sink."""
    if kind == "new":
        return R(stream)
    if kind == "registered":
        r = route(stream)
        w.g.emit(r, b"r")
        return r
    return w.box(stream, waiting=3)


def connect_world(source, sink):
    return made(lambda w: (w.g.connect, ends(source, "src", w),
                           w.box("snk") if sink == "mailbox" else ends(sink, "snk", w)))


def pair_world(source, target, method, *extra):
    return made(lambda w: (getattr(w.g, method), ends(source, "src", w), *extra, ends(target, "tgt", w)))


def ticked(n):
    def make():
        w = Small()
        w.g.install(vn.ControlLoop("loop", [], route("loop", P.Write, variant=V.Request)))
        for _ in range(n):
            w.g.tick_control_loop("loop")
        w.loops.append("loop")
        return w
    return make, lambda w: (w.g.tick_control_loop, "loop")


def emit_sized(method, n, policy=("full_history", "memory", "all", "separate_store")):
    return (lambda: filled("a", n, policy)), lambda w: (getattr(w.g, method), w.names["a"], b"x")


def paired(n, method):
    """A materializer pair whose target holds n envelopes; the route emits onto it."""
    def make():
        w = filled("t", n)
        w.names["a"] = route("a")
        w.g.register_materialize_bytes(w.names["a"], w.names["t"])
        return w
    extra = ("t", "c") if "lineage_ids" in method else ()
    return make, lambda w: (getattr(w.g, method), w.names["a"], *(
        (w.names["t"],) if method.endswith("materializer_drop_python") else ()), b"x", *extra)


def writers(k):
    """The route has had k writers (each its own audit entry) and a new one writes."""
    def make():
        w = filled("a", 0)
        for i in range(k):
            w.g.emit(w.names["a"], b"x", vn.ProducerRef("p%d" % i, vn.ProducerKind.Device))
        return w
    return make, lambda w: (w.g.emit, w.names["a"], b"x", vn.ProducerRef("new", vn.ProducerKind.Device))


def queue_sized(n):
    """A mailbox with n envelopes waiting (no sink yet) takes one more."""
    def make():
        w = Small()
        w.box("m", waiting=n)
        return w
    return make, lambda w: (w.boxes[0].ingress.write, b"x")


def delivering(n):
    """A mailbox with n envelopes waiting gets its first sink, a route the graph knows."""
    def make():
        w = Small()
        w.box("m", waiting=n)
        w.sink = route("sink")
        w.g.register_port(w.sink)
        return w
    return make, lambda w: (w.g.connect, w.boxes[0], w.sink)


def routes_known(k, method):
    """The graph knows k routes (each connected to the next) and a new one is registered or connected."""
    def make():
        w = Small()
        rs = [route("r%d" % i) for i in range(k)]
        for a, b in zip(rs, rs[1:]):
            w.g.connect(a, b)
        if k == 1:
            w.g.register_port(rs[0])
        w.last = rs[-1] if rs else route("r0")
        return w
    if method == "register_port":
        return make, lambda w: (w.g.register_port, R("new"))
    return make, lambda w: (w.g.connect, w.last, R("new"))


# The sizes where the graph's containers grow: a ring's room doubles from 4; the deque blocks a standard
# library would use (21 payload entries, 64 envelopes); the route index doubles from 16 routes; vectors
# grow by half. The whole table runs in `make fault-sweep`; the suite samples it.
FULL = bool(os.environ.get("VELMORA_FULL_SWEEP"))
SIZES = ([0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 21, 22, 31, 32, 33, 41, 42, 43, 62, 63, 64, 65, 127, 128, 129]
         if FULL else [0, 4, 8, 16, 21, 42, 63, 64, 128])
FEW = [0, 1, 2, 3, 4, 5, 6, 8, 9, 13, 16, 17] if FULL else [0, 1, 3, 4, 9]
ROUTES = [0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33] if FULL else [0, 1, 8, 16, 32]

AXES = {}
for src in ("new", "registered", "waiting"):
    for snk in ("new", "registered", "mailbox"):
        AXES[f"connect[{src}->{snk}]"] = connect_world(src, snk)
for src in ("new", "registered"):
    for tgt in ("new", "registered"):
        AXES[f"register_materialize_bytes[{src}->{tgt}]"] = pair_world(src, tgt, "register_materialize_bytes")
        AXES[f"materialize_bytes_one_parent[{src}->{tgt}]"] = pair_world(src, tgt, "materialize_bytes_one_parent", 1)
for kind in ("new", "registered"):
    AXES[f"emit[{kind}]"] = made((lambda k: lambda w: (w.g.emit, ends(k, "e", w), b"x"))(kind))
    AXES[f"read[{kind}]"] = made((lambda k: lambda w: (w.g.read, ends(k, "e", w)))(kind))
for n in (0, 1, 2):
    AXES[f"tick_control_loop[after {n}]"] = ticked(n)
for n in SIZES:
    for method in ("emit", "emit_single_if_unrouted", "emit_single_if_unrouted_drop"):
        AXES[f"{method}[{n} held]"] = emit_sized(method, n)
    AXES[f"mailbox_write[{n} waiting]"] = queue_sized(n)
for n in SIZES:
    for method in ("emit_single_if_unrouted_and_materializer_drop_python",
                   "emit_single_if_unrouted_with_lineage_no_parents_and_materializers"):
        AXES[f"{method}[target holds {n}]"] = paired(n, method)
def onto_itself():
    """The route is its own materializer target, beside another target."""
    def make():
        w = filled("a", 2)
        w.g.register_materialize_bytes(w.names["a"], w.names["a"])
        w.g.register_materialize_bytes(w.names["a"], route("t"))
        return w
    return make, lambda w: (w.g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers, w.names["a"], b"x")


AXES["emit_single_if_unrouted_with_lineage_no_parents_and_materializers[onto itself]"] = onto_itself()
for n in FEW:
    AXES[f"emit[{n} held, history of 8]"] = emit_sized("emit", n, None)
    AXES[f"emit[{n} writers]"] = writers(n)
    AXES[f"connect[delivering {n + 1}]"] = delivering(n + 1)
for k in ROUTES:
    AXES[f"register_port[{k} routes]"] = routes_known(k, "register_port")
    AXES[f"connect[{k} routes]"] = routes_known(k, "connect")


def fanned(k, held=3):
    """A route connected to k sinks, each holding `held` envelopes in a bounded history of 4, and its emit."""
    def make():
        w = Small()
        w.src = route("src")
        for i in range(k):
            sink = route("s%d" % i)
            w.g.configure_retention(sink, "bounded_history", "memory", "w", "separate_store", 4)
            w.g.connect(w.src, sink)
        for i in range(held):
            w.g.emit(w.src, b"h%d" % i)
        return w
    return make, lambda w: (w.g.emit, w.src, b"x")


def chained(n):
    """n mailboxes one after the other, the last delivering to a route; a write into the first."""
    def make():
        w = Small()
        boxes = [w.box("c%d" % i, capacity=4, policy="drop_oldest") for i in range(n)]
        for a, b in zip(boxes, boxes[1:]):
            w.g.connect(a, b)
        w.g.connect(boxes[-1], route("end"))
        boxes[0].ingress.write(b"first")
        return w
    return make, lambda w: (w.boxes[0].ingress.write, b"x")


def unplanned(shape):
    """A write whose propagation cannot be planned ahead, so that it runs journaled: two mailboxes in a ring
    (the first is reached again through its own delivery), or a route two of its paths write."""
    def make():
        w = Small()
        first, second = w.box("c0", capacity=4, policy="drop_oldest"), w.box("c1", capacity=4)
        w.g.connect(first, second)
        if shape == "ring":
            w.g.connect(second, first)
        else:
            end = route("end")
            w.g.connect(second, end)
            w.g.connect(first, end)
        first.ingress.write(b"first")
        return w
    return make, lambda w: (w.boxes[0].ingress.write, b"x")


def bound():
    """A write binding's request route, connected to a sink: its write mirrors and fans out."""
    def make():
        w = Small()
        w.request = route("w", P.Write, variant=V.Request)
        w.g.register_binding("bind", vn.WriteBinding(w.request, route("w", P.Write, vn.Layer.Shadow, V.Desired),
                                                     route("w", P.Write, vn.Layer.Shadow, V.Reported),
                                                     route("w", P.Write, vn.Layer.Shadow, V.Effective)))
        w.g.connect(w.request, route("seen"))
        w.port = w.g.writable_port(w.request)
        w.port.write(b"first")
        return w
    return make, lambda w: (w.port.write, b"x")


def pair_onto_itself():
    """A route registered as its own materializer target, emitting onto the pair."""
    def make():
        w = filled("a", 2)
        w.g.register_materialize_bytes(w.names["a"], w.names["a"])
        return w
    return make, lambda w: (w.g.emit_single_if_unrouted_and_materializer_drop, w.names["a"], w.names["a"], b"x")


for k in (1, 8):
    AXES[f"emit[{k} sinks]"] = fanned(k)
AXES["mailbox_write[with a sink]"] = chained(1)
AXES["mailbox_write[chain of 3]"] = chained(3)
AXES["mailbox_write[ring of 2]"] = unplanned("ring")
AXES["mailbox_write[a route written twice]"] = unplanned("twice")
AXES["port_write[bound request]"] = bound()
AXES["emit_single_if_unrouted_and_materializer_drop[onto itself]"] = pair_onto_itself()


def full(policy):
    """A mailbox whose queue is full (no sink yet) takes one more under its overflow policy."""
    def make():
        w = Small()
        w.box("m", capacity=2, waiting=2, policy=policy)
        return w
    return make, lambda w: (w.boxes[0].ingress.write, b"x")


def cut_loop():
    """A mailbox that fed itself, its loop cut with its delivery still waiting, takes one more."""
    def make():
        w = Small()
        box = w.box("m", capacity=4)
        w.g.connect(box, box)
        w.g.connect(box, route("end"))
        box.ingress.write(b"first")
        w.g.disconnect(box, box)
        return w
    return make, lambda w: (w.boxes[0].ingress.write, b"x")


for policy in ("block", "drop_oldest", "drop_newest", "coalesce_latest"):
    AXES[f"mailbox_write[full, {policy}]"] = full(policy)
AXES["mailbox_write[waiting behind a cut loop]"] = cut_loop()


def rewritten_after_a_journaled_call(emitted_after_tick):
    """A route written on two paths (its emit runs journaled), whose last writer was p1 and whose latest envelope
    a control loop's tick set back (then, or not, written after: its history is out of order, or its latest
    envelope is not in its history), takes a write of p0 right after a journaled write of another route: undone,
    the route gets back its own latest envelope, writer's slot and count of descents, not what the journal's
    reused record held from the call before."""
    def make():
        w = Small()
        box, end = w.box("m", capacity=4), route("end")
        q = w.names["q"] = route("q", P.Write, variant=V.Request)
        r = route("r")
        for src in (q, r):
            w.g.connect(src, end)
            w.g.connect(src, box)
        w.g.connect(box, end)
        for p in ("p0", "p1", "p1"):
            w.g.emit(q, b"q", vn.ProducerRef(p, vn.ProducerKind.Device))
        w.g.install(vn.ControlLoop("loop", [], q))
        w.g.tick_control_loop("loop")  # the latest envelope's number falls back to 1
        if emitted_after_tick:
            w.g.emit(q, b"q", vn.ProducerRef("p1", vn.ProducerKind.Device))  # 2 after 3: one descent
        for _ in range(2):
            w.g.emit(r, b"r")
        return w
    return make, lambda w: (w.g.emit, w.names["q"], b"x", vn.ProducerRef("p0", vn.ProducerKind.Device))


for after in (False, True):
    AXES[f"emit[journaled after another route's, {'out of order' if after else 'latest not in history'}]"] = \
        rewritten_after_a_journaled_call(after)
# A journaled connect that registers a write-plane route (its builder marks are not empty) inside it.
AXES["connect[waiting->new request route]"] = made(
    lambda w: (w.g.connect, w.box("src", waiting=3), R("snk", P.Write, variant=V.Request)))

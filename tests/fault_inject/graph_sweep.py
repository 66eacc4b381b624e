"""Every call of a graph and of its ports and mailboxes, tried with each of its allocations failing in turn.

Run in a child process with the failing-allocation injector (fail_alloc.c) preloaded and PYTHONMALLOC=malloc.
`python graph_sweep.py NAME` sweeps the call NAME of CALLS (or of AXES: the calls at the states of their ends
and at the sizes where the graph's containers grow) and prints one JSON line. For n = 0, 1, ... it builds a
fresh graph, snapshots its read side, arms the injector to fail the call's allocation n, makes the call,
disarms, and snapshots again; the sweep ends at the first n the call runs through without reaching. Each
attempt reports what the call raised and what the graph was left as: "before" (as it was), "done" (as a run
without a failure leaves it), "poisoned", or "other" (anything else: half a change shown); and, when it was
left as it was, whether calling again then left it exactly as one clean call does (no duplicate, nothing
lost). `python graph_sweep.py --random SEED STEPS` runs a random sequence of calls beside a twin graph that
never sees a failure (see `random_run`).
"""

import ctypes
import gc
import itertools
import json
import os
import random
import sys

import velmora._velmora_native as vn

P, L, V = vn.Plane, vn.Layer, vn.Variant


def route(stream, plane=P.Read, layer=L.Raw, variant=V.Payload, schema="motor"):
    return vn.RouteRef(vn.NamespaceRef(plane, layer, "dev-1"), "motor", stream, variant, vn.SchemaRef(schema, 1))


def shadow(variant):
    return route("w", P.Write, L.Shadow, variant)


class World:
    """A small graph that uses every kind of state the calls read or change, and the handles on it."""

    def __init__(self):
        g = self.g = vn.Graph()
        self.a, self.b, self.c, self.fan = route("a"), route("b"), route("c"), route("fan")
        self.request = route("w", P.Write, L.Raw, V.Request)
        self.unknown = route("never-seen")
        self.routes = [self.a, self.b, self.c, self.fan, self.request, self.unknown]
        g.configure_retention(self.a, "bounded_history", "memory", "w", "separate_store", 3)
        for i in range(5):
            g.emit(self.a, b"a%d" % i)
        g.register_materialize_bytes(self.a, self.b)
        g.connect(self.fan, self.c)
        g.emit(self.fan, b"f")
        self.box = g.mailbox("box", vn.MailboxDescriptor(2, overflow_policy="drop_oldest"))
        self.ingress = self.box.ingress
        g.connect(self.box, self.c)
        for i in range(3):
            self.ingress.write(b"m%d" % i)
        self.waiting = g.mailbox("waiting", vn.MailboxDescriptor(4))  # no sink yet: its writes wait
        for i in range(2):
            self.waiting.ingress.write(b"q%d" % i)
        self.binding = vn.WriteBinding(self.request, shadow(V.Desired), shadow(V.Reported), shadow(V.Effective))
        g.register_binding("bind", self.binding)
        self.loop = vn.ControlLoop("loop", [self.a], route("loop", P.Write, variant=V.Request))
        g.install(self.loop)
        self.port = g.read(self.a)
        self.port.open()  # its audit entry is in place: the next open updates it
        self.writer = g.writable_port(self.fan)
        self.profile = g.compile_no_lineage_materializer_drop_profile(self.a, self.b)
        self.latest_id = g.latest(self.a).payload_id


def envelope_view(e):
    return None if e is None else (e.route.display(), e.seq_source, e.payload_id)


def snapshot(w):
    """Everything the read side shows of the world's graph."""
    g, out = w.g, {}
    out["catalog"] = [r.display() for r in g.catalog()]
    out["topology"] = g.topology()
    out["validate"] = g.validate_graph()
    out["violations"] = g.retention_violations()
    out["credit"] = [(c.route_display, c.credit_class, c.available, c.blocked_senders, c.dropped_messages,
                      c.largest_queue_depth) for c in g.credit_snapshot()]
    out["retention"] = [(s.route_display, s.latest_seq_source, s.replay_count, s.payload_count, s.history_limit)
                        for s in g.retention_snapshot()]
    for r in w.routes:
        d = g.describe_route(r)
        out[r.display()] = (envelope_view(g.latest(r)), [envelope_view(e) for e in g.replay(r)],
                            g.retained_payload_count(r), d.route_display, d.payload_open_policy, d.backpressure_policy)
    out["payload"] = g.payload_by_id(w.latest_id)
    for box in (w.box, w.waiting):
        out[box.name()] = (box.depth(), box.available_credit(), box.blocked_writes(), box.dropped_messages(),
                           box.coalesced_messages(), box.delivered_messages())
    return out


def probe(w):
    """What the next emit gives: the sequence numbers continue where the graph's state left them."""
    return [(e.route.display(), e.seq_source) for e in w.g.emit(w.fan, b"probe")]


R = route  # a fresh route object, so that no call reuses a key the graph already holds
G = "emit_single_if_unrouted"  # the start of most emit methods' names

# Every call of Graph, ReadablePort, WritablePort and Mailbox, as the callable and its arguments; a call of a
# route the graph has not seen comes with one of a route it knows where the two take different paths.
CALLS = {
    # Graph: the read side
    "catalog": lambda w: (w.g.catalog,),
    "describe_route": lambda w: (w.g.describe_route, w.a),
    "describe_route_unknown": lambda w: (w.g.describe_route, R("new")),
    "latest": lambda w: (w.g.latest, w.a),
    "replay": lambda w: (w.g.replay, w.a),
    "retained_payload_count": lambda w: (w.g.retained_payload_count, w.a),
    "payload_by_id": lambda w: (w.g.payload_by_id, w.latest_id),
    "retention_snapshot": lambda w: (w.g.retention_snapshot,),
    "retention_snapshot_route": lambda w: (w.g.retention_snapshot, w.a),
    "retention_violations": lambda w: (w.g.retention_violations,),
    "lineage_intern_value_count": lambda w: (w.g.lineage_intern_value_count,),
    "topology": lambda w: (w.g.topology,),
    "validate_graph": lambda w: (w.g.validate_graph,),
    "credit_snapshot": lambda w: (w.g.credit_snapshot,),
    "compile_profile": lambda w: (w.g.compile_no_lineage_materializer_drop_profile, w.a, w.b),
    # Graph: handles and structure
    "read": lambda w: (w.g.read, w.a),
    "read_unknown": lambda w: (w.g.read, R("new")),
    "writable_port": lambda w: (w.g.writable_port, w.a),
    "writable_port_unknown": lambda w: (w.g.writable_port, R("new")),
    "register_port": lambda w: (w.g.register_port, w.a),
    "register_port_unknown": lambda w: (w.g.register_port, R("new")),
    "configure_retention": lambda w: (w.g.configure_retention, w.a, "bounded_history", "memory", "w",
                                      "separate_store", 2),
    "configure_retention_unknown": lambda w: (w.g.configure_retention, R("new"), "latest_only", "memory", "w",
                                              "separate_store"),
    "mailbox": lambda w: (w.g.mailbox, "other", vn.MailboxDescriptor(4)),
    "mailbox_existing": lambda w: (w.g.mailbox, "box"),
    "connect": lambda w: (w.g.connect, w.a, R("c")),
    "connect_known": lambda w: (w.g.connect, w.fan, R("c")),
    "connect_mailbox": lambda w: (w.g.connect, w.box, R("new")),
    "connect_delivering": lambda w: (w.g.connect, w.waiting, R("new")),
    "disconnect": lambda w: (w.g.disconnect, w.fan, R("c")),
    "register_binding": lambda w: (w.g.register_binding, "other", w.binding),
    "install": lambda w: (w.g.install, vn.ControlLoop("other", [], route("other", P.Write, variant=V.Request))),
    "tick_control_loop": lambda w: (w.g.tick_control_loop, "loop"),
    "register_materialize_bytes": lambda w: (w.g.register_materialize_bytes, w.a, R("c")),
    "unregister_materialize_bytes": lambda w: (w.g.unregister_materialize_bytes, w.a, R("b")),
    "release_profile": lambda w: (w.g.release_no_lineage_materializer_drop_profile, w.profile),
    # Graph: emits
    "emit": lambda w: (w.g.emit, w.a, b"x"),
    "emit_routed": lambda w: (w.g.emit, w.fan, b"x"),
    "emit_unknown": lambda w: (w.g.emit, R("new"), b"x"),
    "emit_single_if_unrouted": lambda w: (getattr(w.g, G), w.a, b"x"),
    "emit_single_if_unrouted_drop": lambda w: (getattr(w.g, G + "_drop"), w.a, b"x"),
    "emit_single_if_unrouted_and_materializer_drop":
        lambda w: (getattr(w.g, G + "_and_materializer_drop"), w.a, w.b, b"x"),
    "emit_single_if_unrouted_and_materializer_drop_python":
        lambda w: (getattr(w.g, G + "_and_materializer_drop_python"), w.a, w.b, b"x"),
    "emit_single_if_unrouted_with_lineage_no_parents":
        lambda w: (getattr(w.g, G + "_with_lineage_no_parents"), w.a, b"x"),
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers":
        lambda w: (getattr(w.g, G + "_with_lineage_no_parents_and_materializers"), w.a, b"x"),
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop":
        lambda w: (getattr(w.g, G + "_with_lineage_no_parents_and_materializers_drop"), w.a, b"x"),
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python":
        lambda w: (getattr(w.g, G + "_with_lineage_no_parents_and_materializers_drop_python"), w.a, b"x"),
    "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python":
        lambda w: (getattr(w.g, G + "_with_lineage_ids_no_parents_and_materializers_drop_python"), w.a, b"x",
                   "t", "c"),
    "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python":
        lambda w: (getattr(w.g, G + "_with_lineage_ids_no_parents_and_materializer_drop_python"), w.a, w.b,
                   b"x", "t", "c"),
    "emit_profile": lambda w: (w.g.emit_no_lineage_materializer_drop_profile_python, w.profile, b"x"),
    "materialize_bytes_one_parent": lambda w: (w.g.materialize_bytes_one_parent, w.a, 5, R("c")),
    # ReadablePort
    "port_meta": lambda w: (w.port.meta,),
    "port_latest": lambda w: (w.port.latest,),
    "port_open": lambda w: (w.port.open,),
    "port_open_first": lambda w: (w.g.read(w.fan).open,),  # no "payload_open" entry yet: one is added
    "port_describe": lambda w: (w.port.describe,),
    # WritablePort
    "port_write": lambda w: (w.writer.write, b"x"),
    "port_write_mailbox": lambda w: (w.ingress.write, b"x"),
    "writable_describe": lambda w: (w.writer.describe,),
    # Mailbox
    "mailbox_name": lambda w: (w.box.name,),
    "mailbox_depth": lambda w: (w.box.depth,),
    "mailbox_available_credit": lambda w: (w.box.available_credit,),
    "mailbox_blocked_writes": lambda w: (w.box.blocked_writes,),
    "mailbox_dropped_messages": lambda w: (w.box.dropped_messages,),
    "mailbox_coalesced_messages": lambda w: (w.box.coalesced_messages,),
    "mailbox_delivered_messages": lambda w: (w.box.delivered_messages,),
    "mailbox_egress": lambda w: (getattr, w.box, "egress"),
    "mailbox_ingress": lambda w: (getattr, w.box, "ingress"),
}


# ---------------------------------------------------------------------------------------------------------
# The axes: calls at the states of their ends and at the sizes where the graph's containers grow

def read_side(g, boxes):
    """Everything the read side shows of any graph, and of the mailboxes named."""
    out = {"catalog": [r.display() for r in g.catalog()], "topology": g.topology(), "validate": g.validate_graph(),
           "violations": g.retention_violations()}
    out["credit"] = [(c.route_display, c.credit_class, c.available, c.blocked_senders, c.dropped_messages,
                      c.largest_queue_depth) for c in g.credit_snapshot()]
    out["retention"] = [(s.route_display, s.latest_seq_source, s.replay_count, s.payload_count, s.history_limit)
                        for s in g.retention_snapshot()]
    out["routes"] = [(envelope_view(g.latest(r)), [envelope_view(e) for e in g.replay(r)],
                      [g.payload_by_id(e.payload_id) for e in g.replay(r)], g.retained_payload_count(r),
                      g.describe_route(r).payload_open_policy) for r in g.catalog()]
    out["boxes"] = [(b.name(), b.depth(), b.available_credit(), b.blocked_writes(), b.dropped_messages(),
                     b.coalesced_messages(), b.delivered_messages()) for b in boxes]
    return out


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
        # The probe: one emit into every route and one tick of every loop, then the read side again.
        g = self.g
        probed = [[(e.route.display(), e.seq_source) for e in g.emit(r, b"probe")] for r in g.catalog()]
        ticks = [g.tick_control_loop(name).seq_source for name in self.loops]
        return read_side(g, self.boxes), probed, ticks, read_side(g, self.boxes)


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


# ---------------------------------------------------------------------------------------------------------
# Random sequences of calls beside a twin

# The calls of the random sequences that may poison the graph: each can fail after its first change, part way
# through a propagation (a routed emit, a write into a mailbox that delivers, a connection that delivers a
# waiting queue), or between the emits onto materializer targets when a target is the route itself.
RANDOM_MAY_POISON = {"emit", "write", "connect", "emit_pair", "emit_with_materializers"}
SELF_PAIRED_ONLY = {"emit_pair", "emit_with_materializers"}


class Twin:
    """One of the two graphs a random sequence drives: the same routes, mailboxes, binding and loop."""

    ROUTES = [route(s) for s in ("a", "b", "c", "d")] + [route("w", P.Write, L.Raw, V.Request)]

    def __init__(self):
        g = self.g = vn.Graph()
        g.configure_retention(self.ROUTES[3], "full_history", "memory", "all", "separate_store")
        self.boxes = [g.mailbox("m1", vn.MailboxDescriptor(4, overflow_policy="drop_oldest")),
                      g.mailbox("m2", vn.MailboxDescriptor(3)),
                      g.mailbox("m3", vn.MailboxDescriptor(5, overflow_policy="coalesce_latest"))]
        g.register_binding("bind", vn.WriteBinding(self.ROUTES[4], shadow(V.Desired), shadow(V.Reported),
                                                   shadow(V.Effective)))
        g.install(vn.ControlLoop("loop", [], route("loop", P.Write, variant=V.Request)))

    def end(self, i):
        """A connection end: a route, a new route, or a mailbox."""
        if i < len(self.ROUTES):
            return self.ROUTES[i]
        if i < len(self.ROUTES) + len(self.boxes):
            return self.boxes[i - len(self.ROUTES)]
        return route("n%d" % i)

    def read_side(self):
        return read_side(self.g, self.boxes)

    def counted(self):
        """Where every envelope written into a mailbox went: each offer is queued, delivered, dropped, refused
        or coalesced, and each delivery is one envelope on the egress route."""
        retention = {s.route_display: s.latest_seq_source or 0 for s in self.g.retention_snapshot()}
        out = []
        for b in self.boxes:
            offered = retention.get(b.ingress.describe().route_display, 0)
            accounted = b.depth() + b.delivered_messages() + b.dropped_messages() + b.blocked_writes() + \
                b.coalesced_messages()
            out.append((b.name(), offered == accounted,
                        retention.get(b.egress.describe().route_display, 0) == b.delivered_messages()))
        return out


def random_call(rng):
    """A call of the random sequence, as its name and a function of a Twin giving the callable and arguments."""
    pick = rng.randrange
    r, r2, payload = pick(5), pick(5), b"p%d" % pick(1000)
    e1, e2, seq = pick(10), pick(10), pick(6)  # drawn once: both graphs get the same call
    table = [
        ("emit", lambda t: (t.g.emit, t.ROUTES[r], payload)),
        ("emit_single", lambda t: (t.g.emit_single_if_unrouted, t.ROUTES[r], payload)),
        ("emit_drop", lambda t: (t.g.emit_single_if_unrouted_drop, t.ROUTES[r], payload)),
        ("emit_pair", lambda t: (t.g.emit_single_if_unrouted_and_materializer_drop, t.ROUTES[r], t.ROUTES[r2],
                                 payload)),
        ("emit_with_materializers",
         lambda t: (t.g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers, t.ROUTES[r], payload)),
        ("write", lambda t: (t.boxes[r % 3].ingress.write, payload)),
        ("connect", lambda t: (t.g.connect, t.end(e1), t.end(e2))),
        ("disconnect", lambda t: (t.g.disconnect, t.end(e1), t.end(e2))),
        ("register_materialize_bytes", lambda t: (t.g.register_materialize_bytes, t.ROUTES[r], t.end(e2))),
        ("unregister_materialize_bytes", lambda t: (t.g.unregister_materialize_bytes, t.ROUTES[r], t.end(e2))),
        ("materialize_bytes_one_parent", lambda t: (t.g.materialize_bytes_one_parent, t.ROUTES[r], seq, t.end(e2))),
        ("configure_retention", lambda t: (t.g.configure_retention, t.ROUTES[r], "bounded_history", "memory",
                                           "w", "separate_store", 1 + r2)),
        ("tick_control_loop", lambda t: (t.g.tick_control_loop, "loop")),
        ("open", lambda t: (t.g.read(t.ROUTES[r]).open,)),
        ("register_port", lambda t: (t.g.register_port, t.end(e2))),
        ("replay", lambda t: (t.g.replay, t.end(e1) if e1 < 5 else t.ROUTES[r])),
        ("credit_snapshot", lambda t: (t.g.credit_snapshot,)),
        ("retention_violations", lambda t: (t.g.retention_violations,)),
        ("depth", lambda t: (t.boxes[r % 3].depth,)),
    ]
    return table[pick(len(table))]


def random_run(seed, steps, arm, disarm):
    """Drives two graphs with the same random calls; the first sees a failing allocation now and then. After a
    failure it must read as its twin before the call, or as its twin after the call (which the twin then makes),
    or be poisoned by a call of RANDOM_MAY_POISON (both graphs then start again). Calls that did not fail must
    answer as the twin's do; at the end the two must answer a probe alike, and every envelope written into a
    mailbox must be accounted for."""
    rng = random.Random(seed)
    real, twin = Twin(), Twin()
    report = {"seed": seed, "failures": 0, "before": 0, "after": 0, "poisoned": [], "bad": None}
    for step in range(steps):
        name, make = random_call(rng)
        n = rng.randrange(40) if rng.random() < 0.5 else None
        fn, args = split(make(real))
        twin_call = split(make(twin))
        if n is not None:
            arm(n)
        error = outcome(fn, args)
        fired = disarm() if n is not None else 0
        del fn, args
        raised = described(error)
        if not fired:
            answer = described(outcome(*twin_call))
            if raised != answer or real.read_side() != twin.read_side():
                report["bad"] = [step, name, "answered", raised, answer]
                return report
            continue
        report["failures"] += 1
        try:
            left = real.read_side()
        except RuntimeError as error:
            if str(error) != "graph mutex poisoned":
                raise
            report["poisoned"].append(name)
            if name not in RANDOM_MAY_POISON or (name in SELF_PAIRED_ONLY and not self_paired(twin, twin_call)):
                report["bad"] = [step, name, "poisoned"]
                return report
            real, twin = Twin(), Twin()
            continue
        if left == twin.read_side():
            report["before"] += 1
            continue
        outcome(*twin_call)
        if left != twin.read_side():
            report["bad"] = [step, name, "half a change", raised]
            return report
        report["after"] += 1
    report["counted"] = real.counted()
    probes = []
    for t in (real, twin):
        probes.append([[(e.route.display(), e.seq_source) for e in t.g.emit(r, b"probe")] for r in t.g.catalog()])
    if probes[0] != probes[1] or real.read_side() != twin.read_side():
        report["bad"] = ["end", "probe"]
    return report


def state_of(w):
    """The world's read side and what its next emit gives, or "poisoned"."""
    try:
        return w.state() if hasattr(w, "state") else (snapshot(w), probe(w))
    except RuntimeError as error:
        if str(error) == "graph mutex poisoned":
            return "poisoned"
        raise


def outcome(fn, args):
    """What fn(*args) raised, or None. The call goes straight into the extension, through no Python frame of
    its own: CPython may lose an error when memory runs out while it clears a frame that raised."""
    try:
        fn(*args)
        return None
    except BaseException as error:  # reported, not swallowed: the parent fails on what it does not expect
        return error


def split(prepared):
    """The callable and the tuple of its arguments."""
    return prepared[0], tuple(prepared[1:])


def described(error):
    """An outcome as a text ("MemoryError", or the type and text of anything else), made once disarmed."""
    if error is None:
        return None
    if type(error) is MemoryError:
        return "MemoryError"
    return f"{type(error).__name__}: {error}"


def retried(world, call, n, arm, disarm, done):
    """Whether the call failed at allocation n, then made again with nothing failing, leaves a fresh world
    exactly as one clean call does: no duplicate, nothing lost."""
    w = world()
    fn, args = split(call(w))
    arm(n)
    outcome(fn, args)
    disarm()
    del fn, args
    outcome(*split(call(w)))
    return state_of(w) == done


def sweep(name, arm, disarm):
    world, call = (World, CALLS[name]) if name in CALLS else AXES[name]
    clean = world()
    answer = described(outcome(*split(call(clean))))  # what the call does when nothing fails
    done = state_of(clean)
    before = state_of(world())
    attempts = []
    for n in itertools.count():
        w = world()
        fn, args = split(call(w))  # the callable and its arguments are made before the injector is armed
        arm(n)
        error = outcome(fn, args)
        fired = disarm()
        del fn, args
        raised, error = described(error), None
        if not fired:
            return {"call": name, "answer": answer, "changes": done != before, "attempts": attempts,
                    "last": [raised, state_of(w) == done]}
        left = state_of(w)
        left = left if left == "poisoned" else "before" if left == before else "done" if left == done else "other"
        again = retried(world, call, n, arm, disarm, done) if left == "before" else None
        attempts.append([n, raised, left, again])
        if n > 5000:
            raise SystemExit("the sweep does not end")


def self_paired(twin, call):
    """Whether the call's route is its own materializer target in the twin (read before the twin makes it)."""
    try:
        twin.g.compile_no_lineage_materializer_drop_profile(call[1][0], call[1][0])
        return True
    except RuntimeError:
        return False


def main():
    injector = ctypes.CDLL(None)  # the preloaded injector's functions
    arm, disarm = injector.fail_alloc_arm, injector.fail_alloc_disarm
    arm.argtypes, arm.restype = [ctypes.c_long], None
    disarm.argtypes, disarm.restype = [], ctypes.c_int
    gc.disable()  # no collection inside an armed call: the sweep must not depend on when one runs
    if sys.argv[1] == "--random":
        print(json.dumps(random_run(int(sys.argv[2]), int(sys.argv[3]), arm, disarm)))
    else:
        print(json.dumps(sweep(sys.argv[1], arm, disarm)))


if __name__ == "__main__":
    main()

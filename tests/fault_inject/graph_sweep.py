"""Every call of a graph and of its ports and mailboxes, tried with each of its allocations failing in turn.

Run in a child process with the failing-allocation injector (fail_alloc.c) preloaded and PYTHONMALLOC=malloc.
`python graph_sweep.py NAME` sweeps the call NAME of CALLS (or of AXES: the calls at the states of their ends
and at the sizes where the graph's containers grow) and prints one JSON line. For n = 0, 1, ... it builds a
fresh graph, dumps its whole state, arms the injector to fail the call's allocation n, makes the call,
disarms, and dumps it again; the sweep ends at the first n the call runs through without reaching. Each
attempt reports what the call raised and what the graph was left as: "before" (as it was), "done" (as a run
without a failure leaves it), "poisoned", or "other" (anything else: half a change shown); and, when it was
left as it was, whether calling again then left it exactly as one clean call does (no duplicate, nothing
lost). The test allows only "before" after a raise and "done" after a failure the call absorbed. `python graph_sweep.py --random SEED STEPS` runs a random sequence of calls beside a twin graph that
never sees a failure (see `random_run`).
"""

import ctypes
import gc
import itertools
import json
import sys

import velmora._velmora_native as vn
from graph_axes import AXES, FULL  # noqa: F401 (the test module reads both from here)
from graph_common import L, P, R, V, described, outcome, route, shadow, split, whole_state  # noqa: F401
from graph_random import random_run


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


def probe(w):
    """What the next emit gives: the sequence numbers continue where the graph's state left them."""
    return [(e.route.display(), e.seq_source) for e in w.g.emit(w.fan, b"probe")]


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


def state_of(w):
    """The world's whole state and what its next emit gives, or "poisoned"."""
    try:
        return w.state() if hasattr(w, "state") else (whole_state(w.g), probe(w))
    except RuntimeError as error:
        if str(error) == "graph mutex poisoned":
            return "poisoned"
        raise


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

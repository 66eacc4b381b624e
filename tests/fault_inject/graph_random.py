"""Random sequences of calls on a graph and its handles, beside a twin graph that never sees a failure."""

import random

import velmora._velmora_native as vn
from graph_common import L, P, V, described, difference, outcome, route, shadow, split, whole_state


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

    def state(self):
        return whole_state(self.g)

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
    failure that raised it must read as its twin before the call; after one the call absorbed, it must answer as
    the twin's call does and read as the twin after it. A poisoned graph is a failure. Calls that did not fail
    must answer as the twin's do; at the end the two must answer a probe alike, and every envelope written into
    a mailbox must be accounted for. A sequence holds several failures, each beside the clean twin."""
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
            if raised != answer or real.state() != twin.state():
                report["bad"] = [step, name, "answered", raised, answer]
                return report
            continue
        report["failures"] += 1
        try:
            left = real.state()
        except RuntimeError as error:
            if str(error) != "graph mutex poisoned":
                raise
            report["bad"] = [step, name, "poisoned", raised]
            return report
        if raised is not None:  # a raise, whatever it was, means nothing changed
            if left != twin.state():
                report["bad"] = [step, name, "raised after a change", difference(left, twin.state())]
                return report
            report["before"] += 1
            continue
        answer = described(outcome(*twin_call))
        if raised != answer or left != twin.state():
            report["bad"] = [step, name, "absorbed but differs", raised, answer, difference(left, twin.state())]
            return report
        report["after"] += 1
    report["counted"] = real.counted()
    probes = []
    for t in (real, twin):
        probes.append([[(e.route.display(), e.seq_source) for e in t.g.emit(r, b"probe")] for r in t.g.catalog()])
    if probes[0] != probes[1] or real.state() != twin.state():
        report["bad"] = ["end", "probe"]
    return report


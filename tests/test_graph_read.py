"""Graph read side: catalog, describe_route, latest, replay, topology, validate_graph, retention and credit
snapshots, retained payloads, payload_by_id and retention violations. None of them changes the graph, and one
that runs out of memory leaves it usable."""

import os
import textwrap

import pytest

import velmora._velmora_native as vn
from conftest import assert_cannot_be_instantiated, make_route, raises_exactly, run_python

P, L, V = vn.Plane, vn.Layer, vn.Variant
U64_MAX = 2**64 - 1


route = make_route


def displays(routes):
    return [r.display() for r in routes]


def retention(s):
    return (s.route_display, s.latest_seq_source, s.metadata_event_count, s.replay_count, s.payload_count,
            s.lineage_count, s.trace_index_count, s.causality_index_count, s.correlation_index_count, s.history_limit)


def credit(c):
    return (c.route_display, c.credit_class, c.available, c.blocked_senders, c.dropped_messages,
            c.largest_queue_depth)


def describe(d):
    return (d.route_display, d.human_description, d.payload_open_policy, d.backpressure_policy, d.debug_enabled)


def envelope_view(e):
    return None if e is None else (e.route.display(), e.seq_source, e.payload_id, e.control_epoch,
                                   e.producer.producer_id, [(t.value_id, t.origin_id) for t in e.taints])


@pytest.fixture
def g():
    return vn.Graph()


# --- An empty graph and routes it has never seen ------------------------------------------------------------


def test_an_empty_graph_gives_empty_lists(g):
    assert g.catalog() == [] and g.topology() == [] and g.validate_graph() == []
    assert g.retention_violations() == [] and g.credit_snapshot() == [] and g.retention_snapshot() == []
    assert g.retention_snapshot(None) == []


@pytest.mark.parametrize("layer, cap", [(L.Raw, 8), (L.Logical, 8), (L.Bulk, 8), (L.Internal, 1), (L.Ephemeral, 0)])
def test_a_route_never_seen_gets_defaults_and_stays_unregistered(g, layer, cap):
    r = route("never", layer=layer)
    d = g.describe_route(r)
    assert d.route_display == r.display() and d.human_description == "Velmora port for " + r.display()
    assert g.latest(r) is None and g.replay(r) == [] and g.retained_payload_count(r) == 0
    [s] = g.retention_snapshot(r)
    assert retention(s) == (r.display(), None, 0, 0, 0, 0, 0, 0, 0, cap)
    assert g.catalog() == [] and g.credit_snapshot() == [] and g.retention_snapshot() == []
    assert g.emit(r, b"x")[0].seq_source == 1


def test_describe_route_of_a_registered_route_follows_configure_retention(g):
    r = route("b", layer=L.Bulk)
    assert describe(g.describe_route(r)) == (r.display(), "Velmora port for " + r.display(), "lazy_external",
                                             "propagate", True)
    g.configure_retention(r, "latest_only", "memory", "latest", "separate_store")
    assert g.describe_route(r).route_display == r.display() and g.catalog() == [r]
    assert g.describe_route(route("i", layer=L.Internal)).payload_open_policy == "owner_only"


# --- Latest, replay and the snapshots of one route ----------------------------------------------------------


def test_ten_emits_on_a_cap_8_route(g):
    r = route()
    for i in range(10):
        g.emit(r, bytes([i]))
    assert [e.seq_source for e in g.replay(r)] == list(range(3, 11))
    assert g.latest(r).seq_source == 10 and g.retained_payload_count(r) == 8
    assert [retention(s) for s in g.retention_snapshot(r)] == [(r.display(), 10, 10, 8, 8, 0, 0, 0, 0, 8)]
    assert [credit(c) for c in g.credit_snapshot()] == [(r.display(), "default", U64_MAX, 0, 0, 8)]
    assert [g.payload_by_id(e.payload_id) for e in g.replay(r)] == [bytes([i]) for i in range(2, 10)]


@pytest.mark.parametrize("policy, limit, cap, kept", [
    ("bounded_history", None, 8, 8),
    ("bounded_history", 3, 3, 3),
    ("bounded_history", 0, 0, 0),
    ("latest_only", 5, 1, 1),
    ("none", 5, 0, 0),
    ("Bounded_history", 2, None, 10),  # a text the cap rule does not know: unbounded
    (" bounded_history", 2, None, 10),
])
def test_history_limit_is_the_cap_the_policy_gives(g, policy, limit, cap, kept):
    r = route()
    g.configure_retention(r, policy, "memory", "w", "separate_store", limit)
    for _ in range(10):
        g.emit(r, b"x")
    [s] = g.retention_snapshot(r)
    assert (s.history_limit, s.replay_count, len(g.replay(r))) == (cap, kept, kept)
    # the latest payload always stays, whatever the cap
    assert s.payload_count == g.retained_payload_count(r) == max(kept, 1)
    assert g.retention_violations() == []


@pytest.mark.parametrize("plane, layer, variant, credit_class", [
    (P.Read, L.Raw, V.Payload, "default"),
    (P.Write, L.Raw, V.Request, "control"),
    (P.Read, L.Bulk, V.Payload, "bulk_payload"),
    (P.Write, L.Bulk, V.Request, "bulk_payload"),
])
def test_credit_class_comes_from_the_descriptor(g, plane, layer, variant, credit_class):
    r = route(plane=plane, layer=layer, variant=variant)
    g.emit(r, b"x")
    assert [credit(c) for c in g.credit_snapshot()] == [(r.display(), credit_class, U64_MAX, 0, 0, 1)]


def test_an_ephemeral_route_retains_only_its_latest_payload(g):
    r = route(layer=L.Ephemeral)
    for _ in range(3):
        g.emit(r, b"x")
    assert g.replay(r) == [] and g.latest(r).seq_source == 3
    assert retention(g.retention_snapshot(r)[0])[1:5] == (3, 3, 0, 1)
    assert g.retained_payload_count(r) == 1
    assert [credit(c)[5] for c in g.credit_snapshot()] == [0]


def test_replay_and_latest_are_copies(g):
    r = route()
    g.emit(r, b"a")
    latest, history = g.latest(r), g.replay(r)
    for _ in range(9):
        g.emit(r, b"b")
    assert latest.seq_source == 1 and [e.seq_source for e in history] == [1]
    assert g.latest(r) is not g.latest(r)


# --- Orders ------------------------------------------------------------------------------------------------


def test_lists_sort_bytewise_on_the_display_text(g):
    # "v10" before "v9", upper case before lower case, a prefix before the longer text, and non-ASCII texts
    # by their UTF-8 bytes (which is the code point order Python's sorted() uses).
    routes = [route("s", version=9), route("s", version=10), route("b"), route("B"), route("ab"), route("a"),
              route("é"), route("z"), route("日本"), route("a", owner="dev-10"), route("a", owner="dev-1.x")]
    for r in reversed(routes):
        g.emit(r, b"x")
    expected = sorted(r.display() for r in routes)
    assert displays(g.catalog()) == expected
    assert [s.route_display for s in g.retention_snapshot()] == expected
    assert [c.route_display for c in g.credit_snapshot()] == expected
    assert expected.index(route("s", version=10).display()) < expected.index(route("s", version=9).display())
    assert [retention(s) for s in g.retention_snapshot()] == [retention(g.retention_snapshot(r)[0])
                                                              for r in sorted(routes, key=lambda r: r.display())]


def test_topology_sorts_by_source_then_sink_whatever_the_connect_order(g):
    p, q, r = route("p"), route("q"), route("r")
    for source, sink in [(q, r), (p, r), (p, q)]:
        g.connect(source, sink)
    assert g.topology() == [(p.display(), q.display()), (p.display(), r.display()), (q.display(), r.display())]
    assert all(type(pair) is tuple and all(type(x) is str for x in pair) for pair in g.topology())
    g.disconnect(p, r)
    assert g.topology() == [(p.display(), q.display()), (q.display(), r.display())]
    g.connect(r, p)  # as many connections as before, not the same ones
    assert g.topology() == [(p.display(), q.display()), (q.display(), r.display()), (r.display(), p.display())]


def test_validate_graph_reports_schema_mismatches_sorted_by_source(g):
    first, second, third = route("z1"), route("m2", version=2), route("a3")
    g.connect(second, third)  # connected before, sorted after
    g.connect(first, second)
    g.connect(first, third)   # same schema: no issue
    g.connect(route("x", schema="other"), route("x"))  # routes differing only in schema id
    x = route("x").display()
    assert g.validate_graph() == [f"Schema mismatch: {second.display()} -> {third.display()}",
                                  f"Schema mismatch: {x} -> {x}",
                                  f"Schema mismatch: {first.display()} -> {second.display()}"]


# --- Payloads ----------------------------------------------------------------------------------------------


def test_payload_by_id(g):
    r = route()
    e = g.emit(r, b"\x00abc")[0]
    assert g.payload_by_id(e.payload_id) == b"\x00abc"
    assert g.payload_by_id(" " + e.payload_id) is None and g.payload_by_id(e.payload_id + " ") is None
    assert g.payload_by_id("no-such-id") is None and g.payload_by_id(e.payload_id[:-1] + "2") is None


@pytest.mark.parametrize("payload_id, error, text", [
    ("", ValueError, "payload_id must be a non-empty string"),
    (" \t\u3000", ValueError, "payload_id must be a non-empty string"),
    (b"id", TypeError, "argument 'payload_id': "),
    (None, TypeError, "argument 'payload_id': "),
])
def test_payload_by_id_refusals(g, payload_id, error, text):
    with raises_exactly(error) as info:
        g.payload_by_id(payload_id)
    assert str(info.value).startswith(text)


def test_routes_sharing_a_display_text(g):
    # Two schema ids, one display text: the payload ids collide, but each route keeps its own payloads.
    one, two = route("s", schema="schema.one"), route("s", schema="schema.two")
    for _ in range(9):
        g.emit(one, b"one")
    g.emit(two, b"two")
    assert g.latest(one).payload_id == g.latest(two).payload_id.replace("1".zfill(20), "9".zfill(20))
    assert g.payload_by_id(g.latest(two).payload_id) == b"two"  # the newest of the two entries
    assert (g.retained_payload_count(one), g.retained_payload_count(two)) == (8, 1)
    assert g.retention_violations() == [] and g.topology() == []
    assert displays(g.catalog()) == [one.display()] * 2 and set(g.catalog()) == {one, two}
    assert sorted(credit(c)[5] for c in g.credit_snapshot()) == [1, 8]
    g.connect(one, two)
    assert g.validate_graph() == [f"Schema mismatch: {one.display()} -> {one.display()}"]



def test_routes_sharing_a_display_text_share_only_their_payload_ids(g):
    # The lookup by id gives the payload stored last under the id, whichever route stored it; opening a route
    # and delivering it down its connections give the route's own payload.
    a, b = route("s", schema="schema.a"), route("s", schema="schema.b")
    out_a, out_b = route("out-a", schema="schema.a"), route("out-b", schema="schema.b")
    g.connect(a, out_a)
    g.connect(b, out_b)
    from_a, from_b = g.emit(a, b"from a")[0], g.emit(b, b"from b")[0]
    assert from_a.payload_id == from_b.payload_id
    assert g.payload_by_id(from_a.payload_id) == b"from b"
    assert [o.payload for o in g.read(a).open()] == [b"from a"]
    assert [o.payload for o in g.read(b).open()] == [b"from b"]
    assert g.payload_by_id(g.latest(out_a).payload_id) == b"from a"
    assert g.payload_by_id(g.latest(out_b).payload_id) == b"from b"
    g.emit(a, b"a again")  # stored under a new id; the shared one still names b's payload
    assert g.payload_by_id(from_a.payload_id) == b"from b" and g.retained_payload_count(a) == 2

# --- Mailboxes, bindings and ticks as the read side sees them -----------------------------------------------


def mailbox_displays(name):
    return f"write.internal.{name}.mailbox.{name}.request.v1", f"read.internal.{name}.mailbox.{name}.meta.v1"


@pytest.mark.parametrize("policy, writes, before, after", [
    # (available, blocked_senders, dropped_messages, largest_queue_depth) before and after a sink drains it
    ("block", 6, (0, 2, 0, 4), (4, 2, 0, 4)),
    ("drop_newest", 6, (0, 0, 2, 4), (4, 0, 2, 4)),
    ("coalesce_latest", 6, (0, 0, 0, 4), (4, 0, 0, 4)),
    ("drop_oldest", 3, (1, 0, 0, 3), (4, 0, 0, 3)),
])
def test_credit_of_mailbox_routes(g, policy, writes, before, after):
    source = route("src")
    m = g.mailbox("m", vn.MailboxDescriptor(4, overflow_policy=policy))
    g.connect(source, m)
    for _ in range(writes):
        g.emit(source, b"x")
    into, out = mailbox_displays("m")

    def figures():
        return {c.route_display: credit(c)[1:] for c in g.credit_snapshot()}

    assert figures() == {source.display(): ("default", U64_MAX, 0, 0, writes), into: ("control", *before),
                         out: ("default", *before)}
    g.connect(m, route("z"))  # the queue is delivered
    assert figures()[into] == ("control", *after) and figures()[out] == ("default", *after)


def test_credit_reports_the_first_mailbox_by_name(g):
    # The egress of "a" feeds the ingress of "b": b's ingress route reports b, a's egress route reports a; a
    # route that is both is only possible through the engine (tested there).
    a, b = g.mailbox("a", vn.MailboxDescriptor(2)), g.mailbox("b", vn.MailboxDescriptor(3))
    g.connect(a, b)
    into_a, out_a = mailbox_displays("a")
    into_b, out_b = mailbox_displays("b")
    avail = {c.route_display: c.available for c in g.credit_snapshot()}
    assert avail == {into_a: 2, out_a: 2, into_b: 3, out_b: 3}
    assert [c.route_display for c in g.credit_snapshot()] == sorted(avail)
    assert g.topology() == [(out_a, into_b)]
    assert g.validate_graph() == [f"Schema mismatch: {out_a} -> {into_b}"]  # MailboxEgress -> MailboxIngress


def test_a_write_binding_is_not_a_connection(g):
    req = route("speed", P.Write, L.Raw, V.Request, schema="motor.speed")
    desired, reported, effective, ack = shadow = [route("speed", P.Write, L.Shadow, v, schema="motor.speed")
                                                  for v in (V.Desired, V.Reported, V.Effective, V.Ack)]
    g.register_binding("b", vn.WriteBinding(req, *shadow))
    g.emit(req, b"set")
    assert g.topology() == [] and g.validate_graph() == []
    assert displays(g.catalog()) == sorted([req.display()] + [r.display() for r in shadow])
    assert {c.route_display: (c.credit_class, c.largest_queue_depth) for c in g.credit_snapshot()} == {
        req.display(): ("control", 1), desired.display(): ("control", 1), reported.display(): ("control", 0),
        effective.display(): ("control", 0), ack.display(): ("control", 0)}
    assert g.payload_by_id(g.latest(desired).payload_id) == b"set"


def test_a_tick_rewinds_the_numbering(g):
    r = route("w", P.Write, L.Raw, V.Request)
    g.install(vn.ControlLoop("L", [], r))
    for i in range(5):
        g.emit(r, bytes([i]))
    tick = g.tick_control_loop("L")
    assert retention(g.retention_snapshot(r)[0])[1:6] == (1, 1, 5, 5, 0)  # the tick's own id is never stored
    assert g.latest(r).payload_id == tick.payload_id and [e.seq_source for e in g.replay(r)] == [1, 2, 3, 4, 5]
    again = g.emit(r, b"again")[0]
    assert again.seq_source == 2 and again.payload_id == g.replay(r)[1].payload_id
    assert [e.seq_source for e in g.replay(r)] == [1, 2, 3, 4, 5, 2]
    assert g.payload_by_id(again.payload_id) == b"again"  # the newest block under the id
    assert g.retained_payload_count(r) == 5 and g.retention_snapshot(r)[0].payload_count == 5
    assert g.retention_violations() == []
    for _ in range(4):
        g.emit(r, b"more")
    assert [e.seq_source for e in g.replay(r)] == [3, 4, 5, 2, 3, 4, 5, 6]
    assert g.retained_payload_count(r) == 5 and g.retention_violations() == []


# --- Violations --------------------------------------------------------------------------------------------


def test_no_violations_after_ordinary_use(g):
    a, b, t = route("a"), route("b", layer=L.Ephemeral), route("t")
    g.connect(a, b)
    g.register_materialize_bytes(a, t)
    for i in range(12):
        g.emit(a, b"x", vn.ProducerRef(f"p{i % 3}", vn.ProducerKind.Device))
        g.emit_single_if_unrouted_and_materializer_drop(b, t, b"y")
        g.emit_single_if_unrouted_drop(t, b"z")
    assert g.retention_violations() == []


def test_a_shared_payload_emit_leaves_an_expired_audit_entry(g):
    # On a cap-0 route, the second producer's write is recorded while the first producer's envelope is still
    # the latest, so the first producer's entry outlives its window.
    r = route(layer=L.Ephemeral)
    g.emit_single_if_unrouted_drop(r, b"x", vn.ProducerRef("p", vn.ProducerKind.Device))
    g.emit_single_if_unrouted_drop(r, b"x", vn.ProducerRef("q", vn.ProducerKind.Device))
    assert g.retention_violations() == [r.display() + " audit retained expired seq_source 1"]
    fresh = vn.Graph()
    fresh.emit(r, b"x", vn.ProducerRef("p", vn.ProducerKind.Device))
    fresh.emit(r, b"x", vn.ProducerRef("q", vn.ProducerKind.Device))
    assert fresh.retention_violations() == []


# --- Reading changes nothing -------------------------------------------------------------------------------


def whole_read_side(g, routes):
    """Everything the read side can say about the graph and the given routes."""
    ids = [e.payload_id for r in routes for e in g.replay(r) + [g.latest(r)] if e is not None]
    return dict(
        catalog=displays(g.catalog()), topology=g.topology(), validate=g.validate_graph(),
        violations=g.retention_violations(), credit=[credit(c) for c in g.credit_snapshot()],
        retention=[retention(s) for s in g.retention_snapshot()],
        per_route=[(describe(g.describe_route(r)), envelope_view(g.latest(r)),
                    [envelope_view(e) for e in g.replay(r)], g.retained_payload_count(r),
                    [retention(s) for s in g.retention_snapshot(r)]) for r in routes],
        payloads=[g.payload_by_id(i) for i in ids],
    )


def test_no_read_call_changes_anything(g):
    a, b, c = route("a"), route("b", version=2), route("c", layer=L.Ephemeral)
    req = route("req", P.Write, L.Ephemeral, V.Request)  # cap 0: alternating producers leave a violation
    unknown = [route("unknown"), route("unknown", layer=L.Internal), route("a", schema="twin")]
    g.connect(a, b)
    g.register_materialize_bytes(c, a)
    for i in range(10):
        g.emit(a, bytes([i]), vn.ProducerRef(f"p{i % 2}", vn.ProducerKind.Device))
        g.emit_single_if_unrouted_and_materializer_drop(c, a, b"m", None, i)
        g.emit_single_if_unrouted_drop(req, b"r", vn.ProducerRef(f"q{i % 2}", vn.ProducerKind.Device))
    g.configure_retention(b, "latest_only", "memory", "latest", "separate_store")
    box = g.mailbox("box", vn.MailboxDescriptor(2, overflow_policy="drop_oldest"))
    g.connect(a, box)  # a's next emits queue in the box, whose egress has no sink
    g.emit(a, b"queued"), g.emit(a, b"queued"), g.emit(a, b"queued")
    bound = route("bound", P.Write, L.Raw, V.Request)
    shadow = [route("bound", P.Write, L.Shadow, v) for v in (V.Desired, V.Reported, V.Effective)]
    g.register_binding("binding", vn.WriteBinding(bound, *shadow))
    g.emit(bound, b"set")
    g.install(vn.ControlLoop("loop", [a], b))
    g.tick_control_loop("loop")
    mailbox_routes = [route("box", plane, L.Internal, variant, owner="box", family="mailbox", schema=schema)
                      for plane, variant, schema in ((P.Write, V.Request, "MailboxIngress"),
                                                     (P.Read, V.Meta, "MailboxEgress"))]
    everything = [a, b, c, req, bound] + shadow + mailbox_routes + unknown
    seqs = [g.latest(r).seq_source for r in (b, c, a)]
    before = whole_read_side(g, everything)
    assert before["violations"] and before["payloads"]  # a graph with something to say
    for _ in range(2):
        for r in everything:
            g.describe_route(r), g.latest(r), g.replay(r), g.retained_payload_count(r), g.retention_snapshot(r)
            g.payload_by_id(r.display() + ":" + "1".zfill(20))
        g.catalog(), g.topology(), g.validate_graph(), g.retention_violations(), g.credit_snapshot()
        g.retention_snapshot()
    assert whole_read_side(g, everything) == before
    assert (box.depth(), box.dropped_messages(), box.delivered_messages()) == (2, 1, 0)
    # the unknown routes are still unregistered and start at sequence number 1
    assert [g.emit(r, b"")[0].seq_source for r in unknown] == [1, 1, 1]
    assert [g.emit(r, b"")[0].seq_source for r in (b, c, a)] == [s + 1 for s in seqs]


# --- A read that runs out of memory ------------------------------------------------------------------------


OUT_OF_MEMORY = textwrap.dedent("""
    import resource, sys
    import velmora._velmora_native as vn
    P, L, V = vn.Plane, vn.Layer, vn.Variant

    def route(stream):
        return vn.RouteRef(vn.NamespaceRef(P.Read, L.Raw, "dev-1"), "motor", stream, V.Payload,
                           vn.SchemaRef("motor", 1))

    g = vn.Graph()
    long = route("long")
    g.configure_retention(long, "bounded_history", "memory", "w", "separate_store", 10**6)
    for _ in range(100_000):
        g.emit(long, b"")
    ring = [route(f"r{i:05d}") for i in range(50_000)]  # many routes and connections to list
    for a, b in zip(ring, ring[1:] + ring[:1]):
        g.connect(a, b)
    names = sorted(r.display() for r in [long] + ring)
    pairs = sorted((a.display(), b.display()) for a, b in zip(ring, ring[1:] + ring[:1]))
    read, view, expected = {
        "replay": (lambda: g.replay(long), lambda x: [e.seq_source for e in x], list(range(1, 100_001))),
        "catalog": (g.catalog, lambda x: [r.display() for r in x], names),
        "topology": (g.topology, list, pairs),
        "validate_graph": (g.validate_graph, list, []),
        "credit_snapshot": (g.credit_snapshot, lambda x: [c.route_display for c in x], names),
        "retention_snapshot": (g.retention_snapshot, lambda x: [(s.route_display, s.replay_count) for s in x],
                               [(n, 100_000 if n == long.display() else 0) for n in names]),
    }[sys.argv[1]]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    kept, failed = [], False
    resource.setrlimit(resource.RLIMIT_AS, (in_use, hard))  # no room for any new mapping
    try:
        while len(kept) < 100:  # the answers kept use up what room the allocator still had
            kept.append(read())
    except MemoryError:
        failed = True
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert failed, "the reads found room under the limit"
    del kept
    assert view(read()) == expected
    own = g.emit(long, b"after")[0]
    assert own.seq_source == 100_001 and g.latest(long).seq_source == 100_001
    assert g.replay(long)[-1].payload_id == own.payload_id and g.payload_by_id(own.payload_id) == b"after"
    print("ok")
""")


@pytest.mark.skipif(bool(os.environ.get("VELMORA_UNDER_ASAN")),
                    reason="the sanitizer reserves more address space than any limit the test could set")
@pytest.mark.parametrize("read", ["replay", "catalog", "topology", "validate_graph", "credit_snapshot",
                                  "retention_snapshot"])
def test_a_read_that_runs_out_of_memory_leaves_the_graph_usable(read):
    done = run_python("-c", OUT_OF_MEMORY, read)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr[-3000:]


# --- Conversions, records ----------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["describe_route", "latest", "replay", "retained_payload_count",
                                    "retention_snapshot"])
@pytest.mark.parametrize("value", ["route", 1, vn.Plane.Read])
def test_route_arguments_must_be_routes(g, method, value):
    with pytest.raises(TypeError, match=r"^argument 'route': "):
        getattr(g, method)(value)


@pytest.mark.parametrize("method", ["catalog", "topology", "validate_graph", "retention_violations",
                                    "credit_snapshot"])
def test_methods_without_arguments_refuse_arguments(g, method):
    with pytest.raises(TypeError):
        getattr(g, method)(1)


@pytest.mark.parametrize("cls", [vn.RetentionSnapshot, vn.CreditSnapshot, vn.PortDescriptor])
def test_records_cannot_be_made_from_python(cls):
    assert_cannot_be_instantiated(cls)
    assert cls.__text_signature__ is None


def test_record_getters_read_their_own_copy(g):
    r = route()
    g.emit(r, b"x")
    s, c, d = g.retention_snapshot(r)[0], g.credit_snapshot()[0], g.describe_route(r)
    for _ in range(3):
        g.emit(r, b"x")
    assert (s.latest_seq_source, s.replay_count, c.largest_queue_depth) == (1, 1, 1)
    assert d.route_display == r.display()
    assert [n for n in dir(s) if not n.startswith("_")] == sorted(
        ["route_display", "latest_seq_source", "metadata_event_count", "replay_count", "payload_count",
         "lineage_count", "trace_index_count", "causality_index_count", "correlation_index_count",
         "history_limit"])
    assert [n for n in dir(c) if not n.startswith("_")] == sorted(
        ["route_display", "credit_class", "available", "blocked_senders", "dropped_messages",
         "largest_queue_depth"])
    with pytest.raises(AttributeError):
        s.replay_count = 5

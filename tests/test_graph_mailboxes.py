"""Mailboxes, write bindings and control loops through Graph: the result order of emit over small graphs,
each overflow policy, drains on connect, the structure methods' errors, and the faults a literal reading
would have (mailbox cycles, lost payloads of waiting envelopes, a tick's orphaned payload)."""

import os
import textwrap

import pytest

import velmora._velmora_native as vn
from conftest import make_route, raises_exactly, run_python

P, L, V = vn.Plane, vn.Layer, vn.Variant


route = make_route


def binding_for(request, schema="motor"):
    ns = request.namespace
    parts = dict(owner=ns.owner, family=request.family, stream=request.stream, schema=schema)
    return vn.WriteBinding(request, route(plane=P.Write, layer=L.Shadow, variant=V.Desired, **parts),
                           route(plane=P.Write, layer=L.Shadow, variant=V.Reported, **parts),
                           route(plane=P.Write, layer=L.Shadow, variant=V.Effective, **parts))


def tags(envelopes):
    return [f"{e.route.display()}#{e.seq_source}" for e in envelopes]


def t(r, seq=1):
    return f"{r.display()}#{seq}"


def mailbox_routes(name):
    """The ingress and egress routes of the mailbox of that name, built as Graph.mailbox builds them."""
    def one(plane, variant, schema):
        return route(name, plane, L.Internal, variant, owner=name, family="mailbox", schema=schema)
    return one(P.Write, V.Request, "MailboxIngress"), one(P.Read, V.Meta, "MailboxEgress")


def ingress(name):
    return f"write.internal.{name}.mailbox.{name}.request.v1"


def egress(name):
    return f"read.internal.{name}.mailbox.{name}.meta.v1"


@pytest.fixture
def g():
    return vn.Graph()


# --- The result order of emit ---------------------------------------------------------------------------------


def plain(g):
    a = route("a")
    return a, [t(a)]


def two_sinks(g, a):
    s1, s2 = route("s1"), route("s2")
    g.connect(a, s1), g.connect(a, s2)
    return [t(a), t(s1), t(s2)]


def bound_request_with_sink(g):
    req, s = route("req", P.Write, variant=V.Request), route("s")
    b = binding_for(req)
    g.register_binding("b", b)
    g.connect(req, s)
    return req, [t(req), t(b.desired), t(s)]


def sink_mailbox_before_next_sink(g, a):
    s1, s2, after = route("s1"), route("s2"), route("after")
    m = g.mailbox("m")
    g.connect(a, s1), g.connect(a, m), g.connect(a, s2), g.connect(m, after)
    return [t(a), t(s1), f"{ingress('m')}#1", f"{egress('m')}#1", t(after), t(s2)]


def own_mailbox_delivers_last(g):
    # A mailbox ingress that is also a bound request route with a sink: own, mirror, sink, own deliveries.
    m, (into, _) = g.mailbox("m"), mailbox_routes("m")
    g.register_binding("b", binding_for(into, schema="MailboxIngress"))
    x, y = route("x"), route("y")
    g.connect(into, x), g.connect(m, y)
    return into, [t(into), "write.shadow.m.mailbox.m.desired.v1#1", t(x), f"{egress('m')}#1", t(y)]


def mailbox_without_sink_queues(g):
    g.mailbox("m")
    return mailbox_routes("m")[0], [f"{ingress('m')}#1"]


def chain_of_mailboxes(g):
    one, two, end = g.mailbox("one"), g.mailbox("two"), route("end")
    g.connect(one, two), g.connect(two, end)
    return mailbox_routes("one")[0], [f"{ingress('one')}#1", f"{egress('one')}#1", f"{ingress('two')}#1",
                                      f"{egress('two')}#1", t(end)]


def sinks_go_one_hop(g, a):
    b, c = route("b"), route("c")
    g.connect(a, b), g.connect(b, c), g.connect(b, a)
    return [t(a), t(b)]


def self_connection(g, a):
    g.connect(a, a)
    return [t(a, 1), t(a, 2)]


def emit_tags(g, r):
    return tags(g.emit(r, b"payload", vn.ProducerRef("P", vn.ProducerKind.Device), 5))


@pytest.mark.parametrize("build", [plain, bound_request_with_sink, own_mailbox_delivers_last,
                                   mailbox_without_sink_queues, chain_of_mailboxes])
def test_emit_result_order(g, build):
    r, expected = build(g)
    assert emit_tags(g, r) == expected


# A mailbox delivery fans out by its own copy of the writer's rule (kept for speed): the same graph around a
# mailbox's egress route must give the same order after the queued envelope as around a route written to.
# (An egress route is never bound nor a mailbox's ingress: those cases happen only to a writer's route.)
@pytest.mark.parametrize("through", ["writer", "delivery"])
@pytest.mark.parametrize("build", [two_sinks, sink_mailbox_before_next_sink, sinks_go_one_hop, self_connection])
def test_emit_result_order_around_a_route(g, build, through):
    if through == "writer":
        written = a = route("a")
    else:
        g.mailbox("feed")
        written, a = mailbox_routes("feed")
    expected = build(g, a)
    assert emit_tags(g, written) == ([] if through == "writer" else [t(written)]) + expected


def test_mirror_and_delivery_contents(g):
    req = route("req", P.Write, variant=V.Request)
    b = binding_for(req)
    assert g.register_binding("", b).desired == b.desired
    m, x = g.mailbox("m"), route("x")
    g.connect(req, m), g.connect(m, x)
    own, mirror, into, delivery, copy = g.emit(req, [1, 2, 3], vn.ProducerRef("P", vn.ProducerKind.Device), 7)
    assert (mirror.producer.producer_id, mirror.producer.kind) == (req.display(), vn.ProducerKind.Reconciler)
    for e in (mirror, into, delivery, copy):
        assert e.control_epoch == 7 and g.payload_by_id(e.payload_id) == b"\x01\x02\x03"
    for e in (into, delivery, copy):
        assert (e.producer.producer_id, e.producer.kind) == ("P", vn.ProducerKind.Device)
    # A write through a port returns only the route's own envelope; the rest still happens.
    assert g.writable_port(req).write(b"z").route == req
    assert g.latest(x).seq_source == 2 and g.latest(b.desired).seq_source == 2


def test_bindings_under_one_name_and_one_request(g):
    r1, r2 = route("r1", P.Write, variant=V.Request), route("r2", P.Write, variant=V.Request)
    g.register_binding("same", binding_for(r1))
    g.register_binding("same", binding_for(r2))  # replaced by name, still mirroring r1
    assert len(g.emit(r1, b"")) == 2 and len(g.emit(r2, b"")) == 2
    assert g.emit_single_if_unrouted(r1, b"") is None  # a request route is routed for good
    g.connect(r1, route("x")), g.disconnect(r1, route("x"))
    assert g.emit_single_if_unrouted_drop(r1, b"") is False
    # A later binding on the same request route replaces it as the mirror.
    g.register_binding("other", binding_for(r1, schema="motor"))
    assert len(g.emit(r1, b"")) == 2


# --- Overflow policies ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("policy, queued, counters", [
    ("block", [b"1", b"2"], (1, 0, 0)),
    ("reject_write", [b"1", b"2"], (1, 0, 0)),
    ("drop_oldest", [b"2", b"3"], (0, 1, 0)),
    ("drop_newest", [b"1", b"2"], (0, 1, 0)),
    ("deadline_drop", [b"1", b"2"], (0, 1, 0)),
    ("spill_to_store", [b"1", b"2"], (0, 1, 0)),
    ("coalesce_latest", [b"1", b"3"], (0, 0, 1)),
])
def test_overflow_policies_then_delivery_on_connect(g, policy, queued, counters):
    m = g.mailbox("m", vn.MailboxDescriptor(2, overflow_policy=policy))
    port = m.ingress
    for i, payload in enumerate((b"1", b"2", b"3")):
        own = port.write(payload, vn.ProducerRef(f"p{i}", vn.ProducerKind.Transform), control_epoch=i)
        assert own.payload_id.endswith(f":{i + 1:020d}")  # the writer is never held up
    assert (m.depth(), m.available_credit()) == (2, 0)
    assert (m.blocked_writes(), m.dropped_messages(), m.coalesced_messages()) == counters
    # The older queued payloads have left the store (the ingress keeps one envelope) but not the queue.
    assert g.payload_by_id(f"{ingress('m')}:{1:020d}") is None
    x = route("x")
    assert g.connect(m, x) is True
    assert (m.depth(), m.delivered_messages(), m.available_credit()) == (0, 2, 2)
    delivered = g.replay(x)
    assert [g.payload_by_id(e.payload_id) for e in delivered] == queued
    origin = [int(q.decode()) - 1 for q in queued]
    assert [(e.producer.producer_id, e.control_epoch) for e in delivered] == [(f"p{i}", i) for i in origin]


@pytest.mark.parametrize("length", [70, 1000])
def test_a_line_of_mailboxes_delivers_every_envelope_within_the_emit(g, length):
    line = [g.mailbox(f"m{i:04d}", vn.MailboxDescriptor(4)) for i in range(length)]
    for a, b in zip(line, line[1:]):
        g.connect(a, b)
    sink = route("sink")
    g.connect(line[-1], sink)
    into = mailbox_routes(line[0].name())[0]
    hops = [d for m in line for d in (ingress(m.name()), egress(m.name()))]
    for i in range(1, 11):
        out = g.emit(into, bytes([i]))
        assert tags(out) == [f"{d}#{i}" for d in hops] + [t(sink, i)]
        assert g.payload_by_id(g.latest(sink).payload_id) == bytes([i])
    assert [g.payload_by_id(e.payload_id) for e in g.replay(sink)] == [bytes([i]) for i in range(3, 11)]
    assert {(m.depth(), m.delivered_messages(), m.blocked_writes()) for m in line} == {(0, 10, 0)}


def test_a_ring_of_mailboxes_keeps_what_comes_back_queued(g):
    one, two, x = g.mailbox("one"), g.mailbox("two"), route("x")
    g.connect(one, two), g.connect(two, one), g.connect(two, x)
    into = mailbox_routes("one")[0]
    # The delivery that comes back to "one" while it drains is queued there, and goes round on the next emit.
    assert tags(g.emit(into, b"a")) == [f"{ingress('one')}#1", f"{egress('one')}#1", f"{ingress('two')}#1",
                                        f"{egress('two')}#1", f"{ingress('one')}#2", t(x)]
    assert (one.depth(), two.depth()) == (1, 0)
    assert len(g.emit(into, b"b")) == 1 + 2 * 5
    assert (one.depth(), one.delivered_messages(), two.delivered_messages()) == (2, 3, 3)


def test_a_draining_mailbox_holds_at_most_one(g):
    m, x = g.mailbox("m", vn.MailboxDescriptor(4)), route("x")
    g.connect(m, x)
    for _ in range(10):
        g.emit(mailbox_routes("m")[0], b"p")
        assert m.depth() == 0
    assert m.delivered_messages() == 10 and m.blocked_writes() == 0
    assert [c.largest_queue_depth for c in g.credit_snapshot() if c.route_display == ingress("m")] == [1]


def test_a_write_waits_behind_what_a_cut_loop_left_queued(g):
    # A mailbox that fed itself kept its delivery queued; once the loop is cut, a write delivers what waited
    # first, then its own envelope: none overtakes another.
    m, x = g.mailbox("m", vn.MailboxDescriptor(4)), route("x")
    into, out = mailbox_routes("m")
    g.connect(m, m), g.connect(m, x)
    g.emit(into, b"a")
    assert m.depth() == 1
    g.disconnect(m, m)
    assert tags(g.emit(into, b"b")) == [t(into, 3), t(out, 2), t(x, 2), t(out, 3), t(x, 3)]
    assert [g.payload_by_id(e.payload_id) for e in g.replay(x)] == [b"a", b"a", b"b"]
    assert (m.depth(), m.delivered_messages()) == (0, 3)


def test_a_route_feeding_a_mailbox_and_its_egress_writes_the_egress_twice(g):
    # The egress route is written as the route's sink, then again by the mailbox's delivery, which fans out.
    m, a, x = g.mailbox("m"), route("a"), route("x")
    into, out = mailbox_routes("m")
    g.connect(m, x), g.connect(a, out), g.connect(a, m)
    for i in (1, 2):
        assert tags(g.emit(a, b"%d" % i)) == [t(a, i), t(out, 2 * i - 1), t(into, i), t(out, 2 * i), t(x, i)]
    assert [g.payload_by_id(e.payload_id) for e in g.replay(x)] == [b"1", b"2"]


def test_ordering_and_delivery_codes_change_nothing(g):
    views = []
    for name, order, mode in (("a", "fifo", "mpsc_serial"), ("b", "unordered", "key_affine")):
        m = g.mailbox(name, vn.MailboxDescriptor(2, mode, order, "drop_oldest"))
        for payload in (b"1", b"2", b"3"):
            m.ingress.write(payload)
        x = route(f"x-{name}")
        g.connect(m, x)
        views.append(([g.payload_by_id(e.payload_id) for e in g.replay(x)], m.dropped_messages(), m.depth()))
    assert views[0] == views[1] == ([b"2", b"3"], 1, 0)


def test_unrouted_and_materializer_emits_never_reach_a_mailbox(g):
    m = g.mailbox("m")
    into, _ = mailbox_routes("m")
    assert g.emit_single_if_unrouted(into, b"x") is None and g.emit_single_if_unrouted_drop(into, b"x") is False
    source = route("source")
    g.register_materialize_bytes(source, into)
    assert g.emit_single_if_unrouted_and_materializer_drop(source, into, b"x") is True
    assert g.latest(into) is not None and m.depth() == 0


def test_mailbox_counters_exact_over_many_writes(g):
    for policy in ("block", "drop_oldest", "coalesce_latest"):
        m = g.mailbox(policy, vn.MailboxDescriptor(16, overflow_policy=policy))
        port = m.ingress
        for i in range(1000):
            port.write(b"x")
        assert m.depth() == 16
        assert m.blocked_writes() + m.dropped_messages() + m.coalesced_messages() == 1000 - 16


# --- Structure methods ----------------------------------------------------------------------------------------


def test_ports_register_and_describe(g):
    r = route("r")
    assert g.register_port(r) == r and g.register_port(r) is not r
    assert g.catalog() == [r]
    w = route("w", P.Write, variant=V.Request)
    port, reader = g.writable_port(w), g.read(route("q"))
    assert [x.display() for x in g.catalog()] == sorted([r.display(), w.display(), route("q").display()])
    assert port.describe().route_display == w.display()
    assert reader.describe().human_description == "Velmora port for " + route("q").display()
    assert (reader.meta(), reader.latest(), reader.open()) == ([], None, [])
    written = port.write(b"abc", None, 3)
    assert (written.seq_source, written.control_epoch, written.producer.producer_id) == (1, 3, "python")
    r_reader = g.read(w)
    [meta] = r_reader.meta()
    assert meta.payload_id == written.payload_id == r_reader.latest().payload_id
    first, second = r_reader.open(), r_reader.open()
    assert [o.payload for o in first] == [o.payload for o in second] == [b"abc"]


def test_write_refuses_arguments_naming_them(g):
    port = g.writable_port(route())
    with pytest.raises(TypeError, match="^argument 'payload': "):
        port.write("text")
    with pytest.raises(TypeError, match="^argument 'producer': "):
        port.write(b"", 5)
    for bad in (True, -1, 1.5, 2**64):
        with pytest.raises(ValueError, match="^control_epoch must be a non-negative integer or None$"):
            port.write(b"", control_epoch=bad)
    assert g.latest(route()) is None


def test_mailbox_routes_and_defaults(g):
    m = g.mailbox("m")
    assert m.name() == "m" and (m.depth(), m.available_credit()) == (0, 128)
    into = m.ingress.write(b"")
    assert into.route.display() == ingress("m") and into.route.schema.schema_id == "MailboxIngress"
    out = m.egress
    assert out.describe().route_display == egress("m") and out.describe().payload_open_policy == "owner_only"
    assert m.egress is not m.egress and m.ingress is not m.ingress
    assert g.mailbox(" m").ingress.write(b"").route.display() == ingress(" m")


@pytest.mark.parametrize("args, exc, message", [
    (("  ",), ValueError, "mailbox name must be a non-empty string"),
    ((5,), TypeError, "argument 'name': "),
    (("  ", 5), TypeError, "argument 'descriptor': "),
    (("taken",), ValueError, 'mailbox "taken" already exists'),
    (('q"\n',), ValueError, 'mailbox "q\\"\\n" already exists'),
])
def test_mailbox_refusals(g, args, exc, message):
    g.mailbox("taken"), g.mailbox('q"\n')
    with pytest.raises(exc) as err:
        g.mailbox(*args)
    assert type(err.value) is exc and str(err.value).startswith(message)


def test_connect_endpoints(g):
    a, m = route("a"), g.mailbox("m")
    other = vn.Graph()
    with pytest.raises(TypeError) as err:
        g.connect(1, "not looked at")
    assert str(err.value) == "source must be a RouteRef or Mailbox"
    with pytest.raises(TypeError) as err:
        g.disconnect(a, None)
    assert str(err.value) == "sink must be a RouteRef or Mailbox"
    with pytest.raises(KeyError) as err:
        other.connect(m, a)
    assert err.value.args == ("unknown mailbox",)
    with pytest.raises(TypeError, match="^sink must"):
        g.connect(m, 2.0)
    assert other.topology() == [] and g.topology() == []
    assert g.connect(m, a) is True and g.connect(m, a) is False and g.connect(a, m) is True
    assert g.topology() == [(egress("m"), a.display()), (a.display(), ingress("m"))]
    # A Mailbox of another graph resolves by name in the graph called.
    twin = other.mailbox("m")
    assert g.disconnect(twin, a) is True and g.disconnect(twin, a) is False


def test_control_loops_install_and_tick(g):
    w = route("w", P.Write, variant=V.Request)
    loop = vn.ControlLoop("L", [route("r")], w)
    assert g.install(loop) is None
    for again in (loop, vn.ControlLoop("L", [], route("other", P.Write, variant=V.Request))):
        with raises_exactly(ValueError, 'control loop "L" is already installed'):
            g.install(again)
    with pytest.raises(KeyError) as err:
        g.tick_control_loop("M")
    assert err.value.args == ("unknown control loop",)
    ticks = [g.tick_control_loop("L") for _ in range(3)]
    assert [(e.control_epoch, e.seq_source) for e in ticks] == [(1, 1), (2, 2), (3, 3)]
    e = ticks[0]
    assert e.payload_id == "control-loop-" + "0" * 19 + "1" and e.payload_ref.logical_length_bytes == 0
    assert (e.producer.producer_id, e.producer.kind) == ("L", vn.ProducerKind.ControlLoop)
    assert [(m.domain, m.value_id, m.origin_id) for m in e.taints] == [(vn.TaintDomain.Scheduling, "SCHED_GATED", "L")]
    assert [guard.expires_at_epoch for guard in e.guards] == [None]
    assert loop.epoch == 0
    assert g.latest(w).payload_id == ticks[-1].payload_id and g.replay(w) == [] and g.catalog() == []
    assert g.read(w).open() == []
    assert g.emit(w, b"next")[0].seq_source == 4
    fresh = vn.Graph()
    fresh.install(loop)
    assert fresh.tick_control_loop("L").control_epoch == 1


def test_tick_then_emit_leaves_no_orphan_payload(g):
    w = route("w", P.Write, L.Ephemeral, V.Request)  # history cap 0
    g.install(vn.ControlLoop("L", [], w))
    for _ in range(3):
        g.emit(w, b"x")
        g.tick_control_loop("L")
    assert g.retention_violations() == [] and g.retained_payload_count(w) == 0


# --- Handle lifetimes -----------------------------------------------------------------------------------------


def test_handles_keep_the_graph_state_alive():
    g = vn.Graph()
    r = route("r")
    reader, writer, m = g.read(r), g.writable_port(r), g.mailbox("m")
    ingress_port = m.ingress
    del g
    writer.write(b"one")
    assert [o.payload for o in reader.open()] == [b"one"]
    ingress_port.write(b"queued")
    assert m.depth() == 1
    del reader, writer, m
    assert ingress_port.write(b"still").seq_source == 2  # a port from a Mailbox holds the state on its own


# --- Faults a literal reading would have ---------------------------------------------------------------------


CYCLES = textwrap.dedent("""
    import velmora._velmora_native as vn
    g = vn.Graph()
    one, two, three = g.mailbox("one"), g.mailbox("two"), g.mailbox("three", vn.MailboxDescriptor(4))
    one.ingress.write(b"waiting")
    assert g.connect(one, one) is True                   # a connect while an envelope waits
    for i in range(300):
        assert len(g.emit(one.ingress.write(b"").route, bytes([i % 256]))) >= 1
    assert one.depth() <= 128
    g.connect(two, three), g.connect(three, two)         # a ring
    for i in range(300):
        g.emit(two.ingress.write(b"").route, b"r")
    assert two.depth() <= 128 and three.depth() <= 4
    print("ok", one.delivered_messages(), two.delivered_messages())
""")


# A line of mailboxes delivered on a thread with a small stack: the line's length must not set how deep the
# native code recurses.
DEEP_LINE = textwrap.dedent("""
    import sys, threading
    import velmora._velmora_native as vn
    g = vn.Graph()
    line = [g.mailbox(f"c{i:04d}", vn.MailboxDescriptor(4)) for i in range(int(sys.argv[1]))]
    for a, b in zip(line, line[1:]):
        g.connect(a, b)
    end = vn.RouteRef(vn.NamespaceRef(vn.Plane.Read, vn.Layer.Raw, "d"), "f", "end", vn.Variant.Payload,
                      vn.SchemaRef("s", 1))
    g.connect(line[-1], end)
    into = vn.RouteRef(vn.NamespaceRef(vn.Plane.Write, vn.Layer.Internal, "c0000"), "mailbox", "c0000",
                       vn.Variant.Request, vn.SchemaRef("MailboxIngress", 1))
    got = []
    threading.stack_size(int(sys.argv[2]))
    worker = threading.Thread(target=lambda: got.append(len(g.emit(into, b"deep"))))
    worker.start(), worker.join()
    assert got == [2 * len(line) + 1], got
    assert g.latest(end).seq_source == 1 and [m.depth() for m in line] == [0] * len(line)
    print("ok")
""")


def test_mailbox_cycles_end_without_overflowing_the_stack():
    done = run_python("-c", CYCLES)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("ok ")


def test_a_long_line_of_mailboxes_delivers_on_a_small_stack():
    stack = 256 * 1024 if os.environ.get("VELMORA_UNDER_ASAN") else 32 * 1024
    done = run_python("-c", DEEP_LINE, 5000, stack)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr[-3000:]

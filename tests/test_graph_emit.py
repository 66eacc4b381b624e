"""Graph emits: the eleven emit variants, their conversions and errors, propagation and materializers."""

import pytest

import velmora._velmora_native as vn
from conftest import Index, make_route, raises_exactly, raises_starting

EPOCH_MSG = "control_epoch must be a non-negative integer or None"


route = make_route


def request_route(stream="req", layer=vn.Layer.Raw):
    return route(stream, vn.Plane.Write, layer, vn.Variant.Request)


def marks(envelope):
    return [(t.domain.value, t.value_id, t.origin_id) for t in envelope.taints]


def producer_of(envelope):
    return envelope.producer.producer_id, envelope.producer.kind


def next_seq(g, r):
    """The sequence number the route's next envelope takes (emitting it)."""
    return g.emit(r, b"")[0].seq_source


@pytest.fixture
def g():
    return vn.Graph()


# --- The Graph object ---------------------------------------------------------------------------------------


def test_graph_constructor_takes_no_arguments():
    with pytest.raises(TypeError, match=r"^Graph.__new__\(\) takes 0 positional arguments but 1 was given$"):
        vn.Graph(1)
    with pytest.raises(TypeError, match=r"^Graph.__new__\(\) got an unexpected keyword argument 'x'$"):
        vn.Graph(x=1)
    assert vn.Graph.__doc__ == ""
    assert vn.Graph.emit.__text_signature__ == "($self, route, payload, producer=None, control_epoch=None)"


def test_graphs_share_nothing():
    a = route()
    g1, g2 = vn.Graph(), vn.Graph()
    g1.emit(a, b"x")
    g1.emit(a, b"x")
    assert g2.emit(a, b"x")[0].seq_source == 1


def test_lineage_intern_value_count_is_zero(g):
    g.emit(route(), b"x")
    assert g.lineage_intern_value_count() == 0


# --- Envelope contents -------------------------------------------------------------------------------------


def test_first_envelopes_of_a_route():
    g = vn.Graph()
    r = route("speed", vn.Plane.Write, vn.Layer.Shadow, vn.Variant.Desired, schema="motor.speed", version=3)
    first, second = g.emit(r, b"abc")[0], g.emit(r, [])[0]
    assert (first.seq_source, second.seq_source) == (1, 2)
    assert first.payload_id == "write.shadow.dev-1.motor.speed.desired.v3:00000000000000000001"
    ref = first.payload_ref
    assert (ref.payload_id, ref.logical_length_bytes, ref.codec_id, ref.inline_bytes) == (first.payload_id, 3, "identity", b"")
    assert second.payload_ref.logical_length_bytes == 0
    assert (first.has_inline_payload, first.inline_payload) == (False, b"")
    assert first.emitter.runtime_id == "runtime:in_memory"
    assert first.guards == [] and first.taints == []
    assert first.control_epoch is None
    assert first.route == r and hash(first.route) == hash(r)


@pytest.mark.parametrize("kwargs", [{}, {"producer": None}], ids=["omitted", "None"])
def test_default_producer(g, kwargs):
    assert producer_of(g.emit(route(), b"x", **kwargs)[0]) == ("python", vn.ProducerKind.Application)


def test_given_producer_and_epoch(g):
    e = g.emit(route(), b"x", vn.ProducerRef("sensor", vn.ProducerKind.Device), 2**64 - 1)[0]
    assert producer_of(e) == ("sensor", vn.ProducerKind.Device)
    assert e.control_epoch == 2**64 - 1


@pytest.mark.parametrize("r, epoch, expected", [
    (route(), None, []),
    (request_route(), None, [("coherence", "COHERENCE_WRITE_PENDING")]),
    (request_route(layer=vn.Layer.Ephemeral), 7,
     [("coherence", "COHERENCE_WRITE_PENDING"), ("determinism", "DET_NONREPLAYABLE"), ("scheduling", "SCHED_READY")]),
    (route(), 0, [("scheduling", "SCHED_READY")]),
], ids=["plain", "write-request", "ephemeral-request-epoch", "epoch-0"])
def test_taint_marks_in_order(g, r, epoch, expected):
    e = g.emit(r, b"x", control_epoch=epoch)[0]
    assert marks(e) == [(domain, value, r.display()) for domain, value in expected]
    assert e.control_epoch == epoch


# --- Argument conversions ----------------------------------------------------------------------------------


@pytest.mark.parametrize("payload, length", [
    (b"", 0), (bytearray(), 0), ([], 0), ((), 0), ([0, 255], 2), ((1, 2, 3), 3), (bytearray(b"abcd"), 4),
    (memoryview(b"xy"), 2), (range(5), 5), (b"\x00" * 4096, 4096), ([0, 127, 128, 255] * 16, 64), ([True, 2], 2),
])
def test_payload_forms(g, payload, length):
    assert g.emit(route(), payload)[0].payload_ref.logical_length_bytes == length


@pytest.mark.parametrize("payload, error, text", [
    ("abc", TypeError, "argument 'payload': a str is not accepted where a byte sequence is expected"),
    (5, TypeError, "argument 'payload': 'int' object is not an instance of 'Sequence'"),
    (None, TypeError, "argument 'payload': 'None' is not an instance of 'Sequence'"),
    ([1.0], TypeError, "argument 'payload': "),
    ([256], OverflowError, None),
    ([-1], OverflowError, None),
    ((1, 2**70), OverflowError, None),
    ((1, "a"), TypeError, "argument 'payload': "),
])
def test_payload_refusals(g, payload, error, text):
    with raises_starting(error, text):
        g.emit(route(), payload)


@pytest.mark.parametrize("epoch", [True, False, -1, 1.5, "1", 2**64, Index(-3)])
def test_control_epoch_refusals(g, epoch):
    r = route()
    with raises_exactly(ValueError, EPOCH_MSG):
        g.emit(r, b"x", control_epoch=epoch)
    assert next_seq(g, r) == 1  # nothing was emitted


@pytest.mark.parametrize("epoch, value", [(None, None), (0, 0), (Index(5), 5), (2**64 - 1, 2**64 - 1)])
def test_control_epoch_accepted(g, epoch, value):
    assert g.emit(route(), b"x", None, epoch)[0].control_epoch == value


@pytest.mark.parametrize("call, name", [
    (lambda g: g.emit("r", "p"), "route"),
    (lambda g: g.emit(route(), "p", control_epoch=-1), "payload"),
    (lambda g: g.emit(route(), b"", producer="p"), "producer"),
    (lambda g: g.emit_single_if_unrouted_and_materializer_drop(route(), None, "p"), "target_route"),
    (lambda g: g.emit_single_if_unrouted_with_lineage_no_parents(route(), b"", "p", trace_id=5), "producer"),
    (lambda g: g.emit_single_if_unrouted_with_lineage_no_parents(route(), b"", None, None, 5), "trace_id"),
    (lambda g: g.emit_single_if_unrouted_with_lineage_no_parents(route(), b"", correlation_id=b"c"), "correlation_id"),
    (lambda g: g.emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python(
        route(), b"", None, "c"), "trace_id"),
], ids=["route-first", "payload-before-epoch", "producer", "target", "producer-before-ids", "trace", "correlation",
        "required-trace-none"])
def test_first_bad_argument_is_named(g, call, name):
    with raises_starting(TypeError, f"argument '{name}': "):
        call(g)


def test_bad_epoch_is_reported_before_bad_ids(g):
    with pytest.raises(ValueError, match=EPOCH_MSG):
        g.emit_single_if_unrouted_with_lineage_no_parents(route(), b"", None, True, 5)


def test_lineage_ids_binding(g):
    m = g.emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'causality_id'"):
        m(route(), b"", "t")
    assert m(route(), b"", "t", "c") is True
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'producer'"):
        g.emit_single_if_unrouted_and_materializer_drop_python(route(), route("t"), b"", producer=None)


def test_conversion_may_call_back_into_the_same_graph(g):
    # The mutex is taken only after every argument is converted, so Python code run by a conversion can use
    # the graph.
    r = route()
    e = g.emit(r, b"x", None, Index(3, lambda: g.emit(r, b"inner")))[0]
    assert e.seq_source == 2


# --- The eleven variants on unrouted and routed routes ------------------------------------------------------

A, T, S = route("a"), route("t"), route("s")

# (method, arguments after the graph, result when the route is unrouted, result when routed, envelopes on T)
VARIANTS = [
    ("emit", (A, b"x"), lambda r: len(r) == 1, lambda r: len(r) == 2, 0),
    ("emit_single_if_unrouted", (A, b"x"), lambda r: r.seq_source == 1, lambda r: r is None, 0),
    ("emit_single_if_unrouted_drop", (A, b"x"), lambda r: r is True, lambda r: r is False, 0),
    ("emit_single_if_unrouted_and_materializer_drop", (A, T, b"x"), lambda r: r is True, lambda r: r is False, 1),
    ("emit_single_if_unrouted_and_materializer_drop_python", (A, T, b"x"), lambda r: r is True, lambda r: r is False, 1),
    ("emit_single_if_unrouted_with_lineage_no_parents", (A, b"x", None, None, "t", "c", "r"),
     lambda r: r.seq_source == 1, lambda r: r is None, 0),
    ("emit_single_if_unrouted_with_lineage_no_parents_and_materializers", (A, b"x"),
     lambda r: [e.route for e in r] == [A, T], lambda r: r is None, 1),
    ("emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop", (A, b"x"),
     lambda r: r is True, lambda r: r is False, 1),
    ("emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python", (A, b"x"),
     lambda r: r is True, lambda r: r is False, 1),
    ("emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python", (A, b"x", "t", "c"),
     lambda r: r is True, lambda r: r is False, 1),
    ("emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python", (A, T, b"x", "t", "c"),
     lambda r: r is True, lambda r: r is False, 1),
]


@pytest.mark.parametrize("name, args, unrouted, routed, on_target", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_variant_on_unrouted_and_routed_route(name, args, unrouted, routed, on_target):
    g = vn.Graph()
    assert g.register_materialize_bytes(A, T) is True
    assert unrouted(getattr(g, name)(*args))
    assert g.emit_single_if_unrouted(T, b"").seq_source == on_target + 1

    g = vn.Graph()
    g.register_materialize_bytes(A, T)
    g.emit(A, b"before")
    g.connect(A, S)
    assert routed(getattr(g, name)(*args))
    emitted = 1 if name == "emit" else 0
    assert [e.seq_source for e in g.emit(A, b"")] == [2 + emitted, 1 + emitted]  # A, then its sink S
    assert g.emit_single_if_unrouted(T, b"").seq_source == 1


def test_lineage_variant_matches_the_plain_one(g):
    plain = g.emit_single_if_unrouted(route("p"), b"x", vn.ProducerRef("w", vn.ProducerKind.Bridge), 4)
    lineage = g.emit_single_if_unrouted_with_lineage_no_parents(
        route("l"), b"x", vn.ProducerRef("w", vn.ProducerKind.Bridge), 4, "trace", "cause", "corr")
    for e in (plain, lineage):
        assert (e.seq_source, e.control_epoch, producer_of(e)) == (1, 4, ("w", vn.ProducerKind.Bridge))
        assert [m[1] for m in marks(e)] == ["SCHED_READY"]


@pytest.mark.parametrize("keep", ["nothing", "list", "envelope", "changed list"])
def test_emit_answers_held_by_the_caller_never_change(g, keep):
    # A one-envelope answer dropped by its caller is filled again by the next emit; anything still held
    # (the list, its envelope, a list the caller changed) must keep what it had and is never handed out again.
    # A routed emit between them hands back two envelopes.
    r, source = route("a"), route("b")
    g.connect(source, route("c"))
    held = []
    for i in range(8):
        routed = i % 3 == 0
        answer = g.emit(source if routed else r, b"x" * i)
        assert len(answer) == (2 if routed else 1)
        assert answer[0].seq_source == (i // 3 + 1 if routed else i - i // 3)
        assert answer[0].payload_ref.logical_length_bytes == i
        assert all(answer is not h and answer[0] is not h for h in held)
        if keep == "list":
            held.append(answer)
        elif keep == "envelope":
            held.append(answer[0])
        elif keep == "changed list":
            answer.append(answer[0])
            held.append(answer[-1])
    for i, h in enumerate(held):
        assert (h[0] if keep == "list" else h).payload_ref.logical_length_bytes == i


# --- Connections ---------------------------------------------------------------------------------------------


def test_connect_and_disconnect(g):
    a, b, c, d = route("a"), route("b"), route("c"), route("d")
    assert g.connect(a, c) is True
    assert g.connect(a, b) is True
    assert g.connect(a, b) is False
    g.connect(b, d)
    g.connect(b, a)
    out = g.emit(a, b"x", vn.ProducerRef("w", vn.ProducerKind.Bridge), 6)
    # Connect order; one hop (b's own sinks are not followed); each sink envelope built on its own route.
    assert [e.route for e in out] == [a, c, b]
    assert [producer_of(e) for e in out] == [("w", vn.ProducerKind.Bridge)] * 3
    assert [e.control_epoch for e in out] == [6] * 3
    assert [marks(e) for e in out] == [[("scheduling", "SCHED_READY", r.display())] for r in (a, c, b)]
    assert g.disconnect(a, d) is False
    assert g.disconnect(a, c) is True
    assert [e.route for e in g.emit(a, b"x")] == [a, b]
    assert g.disconnect(a, b) is True
    assert g.emit_single_if_unrouted(a, b"x").seq_source == 3


def test_self_connection(g):
    a = route()
    g.connect(a, a)
    assert [e.seq_source for e in g.emit(a, b"x")] == [1, 2]


@pytest.mark.parametrize("source, sink, text", [
    (1, None, "source must be a RouteRef or Mailbox"),
    (A, "s", "sink must be a RouteRef or Mailbox"),
])
@pytest.mark.parametrize("method", ["connect", "disconnect"])
def test_connect_refusals(g, method, source, sink, text):
    with raises_exactly(TypeError, text):
        getattr(g, method)(source, sink)


# --- Materializers -----------------------------------------------------------------------------------------


def test_register_materialize_bytes(g):
    assert g.register_materialize_bytes(A, T) is True
    assert g.register_materialize_bytes(A, T) is False
    with pytest.raises(TypeError, match="^argument 'target_route': "):
        g.register_materialize_bytes(A, "t")


def test_unregistered_pair_emits_nothing(g):
    assert g.emit_single_if_unrouted_and_materializer_drop(A, T, b"x") is False
    assert next_seq(g, A) == 1 and next_seq(g, T) == 1


def test_plain_pair_without_epoch(g):
    g.register_materialize_bytes(A, T)
    out = g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x", vn.ProducerRef("w", vn.ProducerKind.Device))
    assert [producer_of(e) for e in out] == [("w", vn.ProducerKind.Device), ("python", vn.ProducerKind.Application)]
    assert [marks(e) for e in out] == [[], []]
    assert g.emit_single_if_unrouted_and_materializer_drop(A, T, b"y", vn.ProducerRef("w", vn.ProducerKind.Device))
    assert (next_seq(g, A), next_seq(g, T)) == (3, 3)


@pytest.mark.parametrize("target", [route("t"), request_route("t")], ids=["plain-target", "request-target"])
def test_marks_and_epoch_are_inherited(g, target):
    g.register_materialize_bytes(A, target)
    source, copy = g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x", None, 9)
    assert marks(source) == [("scheduling", "SCHED_READY", A.display())]
    assert marks(copy) == marks(source)  # the source's marks, origin included
    assert copy.control_epoch == 9
    assert producer_of(copy) == ("python", vn.ProducerKind.Application)


def test_unmarked_source_leaves_the_target_its_own_marks(g):
    target = request_route("t")
    g.register_materialize_bytes(A, target)
    source, copy = g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x")
    assert marks(source) == []
    assert marks(copy) == [("coherence", "COHERENCE_WRITE_PENDING", target.display())]


def test_python_variants_use_the_default_producer_and_no_epoch(g):
    g.register_materialize_bytes(A, T)
    assert g.emit_single_if_unrouted_and_materializer_drop_python(A, T, b"x")
    assert g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python(A, b"x")
    a, t = g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x")
    assert (a.seq_source, t.seq_source) == (3, 3)


def test_every_target_in_registration_order(g):
    t1, t2 = route("t1"), route("t2")
    assert [e.route for e in g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x")] == [A]
    g.register_materialize_bytes(A, t2)
    g.register_materialize_bytes(A, t1)
    g.connect(t2, S)  # a target is not fanned out
    out = g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(A, b"x")
    assert [e.route for e in out] == [A, t2, t1]
    assert next_seq(g, S) == 1


def test_routes_sharing_a_display_text_keep_their_own_payloads(g):
    # Two routes that differ only in schema id form the same payload ids. Here the copy onto `twin` trims
    # twin's own first envelope, whose id equals the source envelope's; the next target must still get the
    # source's bytes, not an empty payload.
    source, twin, other = route("a", schema="schema.a"), route("a", schema="schema.b"), route("other")
    assert source.display() == twin.display() and source != twin
    for _ in range(8):
        g.emit(twin, b"twin")
    g.register_materialize_bytes(source, twin)
    g.register_materialize_bytes(source, other)
    out = g.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(source, b"payload")
    assert [(e.route, e.seq_source) for e in out] == [(source, 1), (twin, 9), (other, 1)]
    assert out[0].payload_id == route("a", schema="any").display() + ":" + "1".zfill(20)
    assert [e.payload_ref.logical_length_bytes for e in out] == [7, 7, 7]


# --- Envelope objects --------------------------------------------------------------------------------------


@pytest.fixture
def envelope(g):
    return g.emit(request_route(), b"x", None, 3)[0]


def test_getters_build_new_objects(envelope):
    assert envelope.route is not envelope.route
    assert envelope.route == envelope.route and hash(envelope.route) == hash(envelope.route)
    first, second = envelope.taints, envelope.taints
    assert first is not second and first[0] is not second[0]
    assert [m.value_id for m in first] == [m.value_id for m in second]
    first.clear()
    assert len(envelope.taints) == 2


def test_close_and_with_taints(envelope):
    closed = envelope.close()
    assert closed is not envelope and closed != envelope
    assert (closed.seq_source, closed.payload_id, closed.route) == (envelope.seq_source, envelope.payload_id, envelope.route)
    assert envelope.with_taints([]).taints == []
    assert len(envelope.taints) == 2
    mark = vn.TaintMark(vn.TaintDomain.Trust, "UNSIGNED", "gateway")
    changed = envelope.with_taints((mark, mark))
    assert [(m.value_id, m.origin_id) for m in changed.taints] == [("UNSIGNED", "gateway")] * 2
    assert (changed.seq_source, changed.control_epoch, changed.payload_id) == (1, 3, envelope.payload_id)


@pytest.mark.parametrize("taints, text", [
    ("COHERENCE_WRITE_PENDING", "argument 'taints': a str is not accepted where a list is expected"),
    ([vn.TaintMark(vn.TaintDomain.Trust, "v", "o"), 1], "argument 'taints': 'int' object is not an instance of 'TaintMark'"),
    (None, "argument 'taints': 'None' is not an instance of 'Sequence'"),
])
def test_with_taints_refusals(envelope, taints, text):
    with raises_exactly(TypeError, text):
        envelope.with_taints(taints)


@pytest.mark.parametrize("cls", [vn.ClosedEnvelope, vn.OpenedEnvelope])
def test_envelopes_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError):
        cls()


# --- Retention configuration -------------------------------------------------------------------------------


@pytest.mark.parametrize("texts, limit", [
    (("bounded_history", "memory", "latest", "separate_store"), None),
    ((" bounded_history", "memory", "latest", "separate_store"), True),  # stored untrimmed; True is 1
    (("latest_only", "m", "w", "p"), Index(5)),
])
def test_configure_retention_accepts(g, texts, limit):
    assert g.configure_retention(A, *texts, history_limit=limit) is None
    assert next_seq(g, A) == 1  # configuring registers, but emits nothing


@pytest.mark.parametrize("args, error, text", [
    (("bounded_history", " ", "\u3000", "p"), ValueError, "durability_class must be a non-empty string"),
    (("", "m", "w", "p"), ValueError, "latest_replay_policy must be a non-empty string"),
    (("b", "m", "w", "\t"), ValueError, "payload_retention_policy must be a non-empty string"),
    (("b", "m", 5, "p"), TypeError, "argument 'replay_window': 'int' object is not an instance of 'str'"),
    (("", "m", "w", "p", -1), OverflowError, None),
    (("b", "m", "w", "p", 1.5), TypeError, "argument 'history_limit': "),
])
def test_configure_retention_refusals(g, args, error, text):
    with raises_starting(error, text):
        g.configure_retention(A, *args)

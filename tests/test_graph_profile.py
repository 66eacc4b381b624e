"""Materializer pairs removed, one retained envelope replayed onto a target, and the profile that lets an emit
skip the pair lookup while the graph's pairs have not changed."""

import pytest

import velmora._velmora_native as vn
from conftest import assert_cannot_be_instantiated, make_route, raises_exactly, raises_starting

P, L, V = vn.Plane, vn.Layer, vn.Variant
NOT_REGISTERED = "materializer profile route pair is not registered"


route = make_route


A, B, X = route("a"), route("b"), route("x")


def latest_seq(g, r):
    e = g.latest(r)
    return None if e is None else e.seq_source


def marks(e):
    return [(t.value_id, t.origin_id) for t in e.taints]


@pytest.fixture
def g():
    return vn.Graph()


# --- unregister_materialize_bytes ---------------------------------------------------------------------------


def test_unregister_removes_a_registered_pair_once(g):
    assert g.unregister_materialize_bytes(A, B) is False
    assert g.catalog() == []  # a miss registers nothing
    g.register_materialize_bytes(A, B)
    assert g.unregister_materialize_bytes(A, B) is True
    assert g.unregister_materialize_bytes(A, B) is False
    assert g.emit_single_if_unrouted_and_materializer_drop(A, B, b"x") is False
    assert set(g.catalog()) == {A, B}  # the routes stay registered


def test_the_generation_counts_only_changes(g):
    # register, register again (no change), remove, remove again (no change), register: generation 3
    g.register_materialize_bytes(A, B)
    g.register_materialize_bytes(A, B)
    g.unregister_materialize_bytes(A, B)
    g.unregister_materialize_bytes(A, B)
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    other = vn.Graph()
    for target in (route("t1"), route("t2"), route("t3")):
        other.register_materialize_bytes(A, target)
    # a profile is current on any graph standing at its generation: 3 here, not 2
    assert other.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is True
    other.unregister_materialize_bytes(A, route("t3"))
    assert other.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is False


# --- Profiles ------------------------------------------------------------------------------------------------


def test_compile_needs_a_registered_pair(g):
    with raises_exactly(RuntimeError, NOT_REGISTERED):
        g.compile_no_lineage_materializer_drop_profile(A, B)
    assert g.catalog() == []
    g.register_materialize_bytes(A, B)
    with raises_exactly(RuntimeError, NOT_REGISTERED):
        g.compile_no_lineage_materializer_drop_profile(B, A)
    assert type(g.compile_no_lineage_materializer_drop_profile(A, B)) is vn.NoLineageMaterializerDropProfile


def test_a_current_profile_emits_on_both_routes(g):
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    assert g.emit_no_lineage_materializer_drop_profile_python(profile, b"abc") is True
    a, b = g.latest(A), g.latest(B)
    assert (a.seq_source, b.seq_source) == (1, 1)
    assert (a.producer.producer_id, a.producer.kind) == ("python", vn.ProducerKind.Application)
    assert (b.producer.producer_id, b.producer.kind) == ("python", vn.ProducerKind.Application)
    assert g.payload_by_id(a.payload_id) == g.payload_by_id(b.payload_id) == b"abc"
    assert a.control_epoch is None and marks(a) == marks(b) == []
    g.connect(A, X)  # a routed route takes no profile emit
    assert g.emit_no_lineage_materializer_drop_profile_python(profile, b"abc") is False
    assert (latest_seq(g, A), latest_seq(g, B), latest_seq(g, X)) == (1, 1, None)


def test_a_stale_profile_takes_the_tested_path(g):
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    g.register_materialize_bytes(A, X)  # stale from here on
    assert g.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is True
    g.unregister_materialize_bytes(A, B)
    assert g.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is False
    assert (latest_seq(g, A), latest_seq(g, B), latest_seq(g, X)) == (1, 1, None)


def test_a_current_profile_skips_the_pair_test(g):
    # The profile is checked by generation only: a graph at the same generation with another pair emits the
    # profile's pair without having registered it.
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    other = vn.Graph()
    other.register_materialize_bytes(X, A)
    assert other.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is True
    assert (latest_seq(other, A), latest_seq(other, B)) == (1, 1)


def test_a_profile_onto_a_marked_target(g):
    target = route("req", P.Write, L.Raw, V.Request)
    g.register_materialize_bytes(A, target)
    profile = g.compile_no_lineage_materializer_drop_profile(A, target)
    assert g.emit_no_lineage_materializer_drop_profile_python(profile, [1, 2]) is True
    assert marks(g.latest(target)) == [("COHERENCE_WRITE_PENDING", target.display())]
    assert g.payload_by_id(g.latest(target).payload_id) == b"\x01\x02"


def test_release_checks_the_type_and_changes_nothing(g):
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    assert g.release_no_lineage_materializer_drop_profile(profile) is None
    assert g.release_no_lineage_materializer_drop_profile(_profile=profile) is None
    assert g.emit_no_lineage_materializer_drop_profile_python(profile, b"x") is True
    with pytest.raises(TypeError, match="^argument '_profile': "):
        g.release_no_lineage_materializer_drop_profile(A)


@pytest.mark.parametrize("args, name", [
    ((A, b"x"), "profile"),
    ((None, b"x"), "profile"),
    (("profile", "not bytes"), "profile"),
    ((lambda p: p, "text"), "payload"),
    ((lambda p: p, [256]), None),
])
def test_profile_emit_refusals(g, args, name):
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    args = tuple(a(profile) if callable(a) else a for a in args)
    if name is None:
        with pytest.raises(OverflowError):
            g.emit_no_lineage_materializer_drop_profile_python(*args)
    else:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            g.emit_no_lineage_materializer_drop_profile_python(*args)
    assert latest_seq(g, A) is None


def test_profiles_cannot_be_made_and_show_nothing(g):
    assert_cannot_be_instantiated(vn.NoLineageMaterializerDropProfile)
    g.register_materialize_bytes(A, B)
    profile = g.compile_no_lineage_materializer_drop_profile(A, B)
    assert [n for n in dir(profile) if not n.startswith("_")] == []
    assert g.compile_no_lineage_materializer_drop_profile(A, B) is not profile


# --- materialize_bytes_one_parent ----------------------------------------------------------------------------


def test_one_parent_from_the_latest_and_from_the_history(g):
    for i in range(10):
        g.emit(A, bytes([i]))
    for seq, payload in [(10, b"\x09"), (3, b"\x02"), (7, b"\x06")]:
        copy = g.materialize_bytes_one_parent(A, seq, B)
        assert g.payload_by_id(copy.payload_id) == payload
        assert (copy.producer.producer_id, copy.producer.kind) == ("python", vn.ProducerKind.Application)
    assert [e.seq_source for e in g.replay(B)] == [1, 2, 3]
    assert g.materialize_bytes_one_parent(A, 2, B) is None  # trimmed
    assert g.materialize_bytes_one_parent(A, 99, B) is None
    assert g.materialize_bytes_one_parent(A, False, B) is None  # a bool is an integer here
    assert latest_seq(g, B) == 3


def test_one_parent_carries_epoch_marks_and_the_given_producer(g):
    target = route("t", layer=L.Logical)
    g.emit(A, b"x", None, 5)
    copy = g.materialize_bytes_one_parent(A, 1, target, vn.ProducerRef("replayer", vn.ProducerKind.Device))
    assert copy.control_epoch == 5 and marks(copy) == [("SCHED_READY", A.display())]
    assert (copy.producer.producer_id, copy.producer.kind) == ("replayer", vn.ProducerKind.Device)
    assert marks(g.latest(target)) == marks(g.replay(target)[-1]) == marks(copy)


def test_one_parent_ignores_routing_and_pairs(g):
    g.connect(A, X)
    g.emit(A, b"x")
    assert g.materialize_bytes_one_parent(A, 1, B).route == B
    assert latest_seq(g, X) == 1  # the connection carried only the emit itself


def test_one_parent_without_a_parent_still_registers_both_routes(g):
    assert g.materialize_bytes_one_parent(A, 1, B, None) is None
    assert set(g.catalog()) == {A, B}


@pytest.mark.parametrize("seq, error, text", [
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    (1.0, TypeError, "argument 'source_seq_source': "),
    ("1", TypeError, "argument 'source_seq_source': "),
    (None, TypeError, "argument 'source_seq_source': "),
])
def test_one_parent_sequence_number_refusals(g, seq, error, text):
    with raises_starting(error, text):
        g.materialize_bytes_one_parent(A, seq, B)
    assert g.catalog() == []


def test_one_parent_converts_in_parameter_order(g):
    with pytest.raises(TypeError, match="^argument 'source_route': "):
        g.materialize_bytes_one_parent("a", -1, "b", 5)
    with pytest.raises(OverflowError):
        g.materialize_bytes_one_parent(A, -1, "b", 5)
    with pytest.raises(TypeError, match="^argument 'target_route': "):
        g.materialize_bytes_one_parent(A, 1, "b", 5)
    with pytest.raises(TypeError, match="^argument 'producer': "):
        g.materialize_bytes_one_parent(A, 1, B, 5)

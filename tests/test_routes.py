"""Enumerations and route identity."""
import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly

P, L, V = vn.Plane, vn.Layer, vn.Variant

ENUMS = {
    vn.Plane: ["read", "write", "state", "query", "debug"],
    vn.Layer: ["raw", "logical", "shadow", "bulk", "internal", "ephemeral"],
    vn.Variant: ["meta", "payload", "request", "desired", "reported", "effective", "ack", "state", "query_request",
                 "query_response", "event", "health"],
    vn.ProducerKind: ["device", "firmware_agent", "transform", "control_loop", "mailbox", "query_service",
                      "application", "bridge", "reconciler", "lifecycle_service"],
    vn.TaintDomain: ["time", "order", "delivery", "determinism", "scheduling", "trust", "coherence"],
}


def camel(value):
    return "".join(part.capitalize() for part in value.split("_"))


@pytest.mark.parametrize("cls, values", ENUMS.items(), ids=lambda x: getattr(x, "__name__", ""))
def test_enum_members_values_and_reprs(cls, values):
    for value in values:
        member = getattr(cls, camel(value))
        assert member.value == value
        assert member is getattr(cls, camel(value))
        if cls is vn.TaintDomain:
            assert repr(member).startswith("<velmora._velmora_native.TaintDomain object at ")
        else:
            assert repr(member) == f"{cls.__name__}.{value.upper()}"
    members = [getattr(cls, camel(v)) for v in values]
    for i, a in enumerate(members):
        for j, b in enumerate(members):
            assert (a == b) == (i == j)
            assert (a != b) == (i != j)


def test_enum_equality_is_per_class_and_unhashable():
    assert P.Read != L.Raw and not (P.Read == L.Raw)
    assert P.Read != 0 and P.Read != "read"
    assert vn.NamespaceRef(P.Read, L.Raw, "o").plane == P.Read
    assert vn.NamespaceRef(P.Read, L.Raw, "o").plane is not P.Read
    with pytest.raises(TypeError):
        sorted([P.Write, P.Read])
    with pytest.raises(TypeError):
        {V.Meta}
    with pytest.raises(TypeError):
        P()


def ns(plane=P.Write, layer=L.Shadow, owner="dev-1"):
    return vn.NamespaceRef(plane, layer, owner)


def route(plane=P.Write, layer=L.Shadow, owner="dev-1", family="motor", stream="speed", variant=V.Desired,
          schema_id="motor.speed", version=3):
    return vn.RouteRef(ns(plane, layer, owner), family, stream, variant, vn.SchemaRef(schema_id, version))


def test_route_display_repr_and_stable_hash():
    r = route()
    assert r.display() == "write.shadow.dev-1.motor.speed.desired.v3"
    assert repr(r) == "RouteRef(write.shadow.dev-1.motor.speed.desired.v3)"
    assert hash(r) == -3438173571460683277
    assert (r.family, r.stream, r.variant, r.schema.schema_id, r.schema.version) == (
        "motor", "speed", V.Desired, "motor.speed", 3)
    assert repr(r.namespace) == "NamespaceRef(plane='write', layer='shadow', owner='dev-1')"


def test_namespace_repr_inserts_owner_unescaped():
    assert repr(ns(P.Read, L.Raw, "it's")) == "NamespaceRef(plane='read', layer='raw', owner='it's')"


ALLOWED = [  # enumeration members are unhashable, so this is a list of pairs
    (P.Read, {"meta", "payload", "state", "event", "health"}),
    (P.Write, {"request", "desired", "reported", "effective", "ack"}),
    (P.State, {"state"}),
    (P.Query, {"query_request", "query_response"}),
    (P.Debug, {"meta", "event", "health"}),
]


@pytest.mark.parametrize("plane, allowed", ALLOWED, ids=lambda p: getattr(p, "value", ""))
def test_variant_table_by_plane(plane, allowed):
    for value in ENUMS[vn.Variant]:
        variant = getattr(V, camel(value))
        if value in allowed:
            assert route(plane=plane, layer=L.Raw, variant=variant).variant == variant
        else:
            with raises_exactly(ValueError, f"variant {value} is not valid for plane {plane.value}"):
                route(plane=plane, layer=L.Raw, variant=variant)


@pytest.mark.parametrize("kwargs, text", [
    (dict(variant=V.Request), "write request routes must not use the shadow layer"),
    (dict(plane=P.Read, variant=V.Request), "variant request is not valid for plane read"),
    (dict(plane=P.Read, variant=V.Meta), "shadow routes are only valid under the write plane"),
    (dict(family=" ", stream="\t"), "family must be a non-empty string"),
    (dict(stream="\u3000\u00a0"), "stream must be a non-empty string"),
    (dict(owner="\t\n"), "owner must be a non-empty string"),
    (dict(schema_id=" "), "schema_id must be a non-empty string"),
    (dict(version=True), "schema version must be a positive integer"),
    (dict(version=0), "schema version must be a positive integer"),
    (dict(version=-1), "schema version must be a positive integer"),
    (dict(version=4294967296), "schema version must be a positive integer"),
    (dict(version=1.0), "schema version must be a positive integer"),
    (dict(version="1"), "schema version must be a positive integer"),
    (dict(version=None), "schema version must be a positive integer"),
])
def test_route_validation(kwargs, text):
    with raises_exactly(ValueError, text):
        route(**kwargs)


def test_validation_boundaries():
    assert route(version=4294967295).schema.version == 4294967295
    assert route(plane=P.Write, layer=L.Raw).display() == "write.raw.dev-1.motor.speed.desired.v3"
    assert route(family="\u200b").family == "\u200b"  # a format character is not white space
    with pytest.raises(TypeError, match="argument 'schema_id'"):
        vn.SchemaRef(5, 0)


def test_blanks_are_kept_and_change_the_key():
    padded = route(owner=" dev-1 ")
    assert padded.display() == "write.shadow. dev-1 .motor.speed.desired.v3"
    assert padded != route()


def test_route_equality_and_hash():
    a, b = route(), route()
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert {a: 1}[b] == 1
    other_schema = route(schema_id="other")
    assert other_schema != a and other_schema.display() == a.display()
    assert route(owner="Dev-1") != a
    assert (a == 5) is False and (a != 5) is True
    for op in ("<", "<=", ">", ">="):
        for other in (b, 5):
            with raises_exactly(TypeError, "RouteRef does not support ordering"):
                eval(f"a {op} other")


def test_getters_return_new_objects():
    r = route()
    assert r.namespace is not r.namespace
    assert r.namespace != r.namespace  # no value equality on NamespaceRef
    assert r.schema != r.schema
    assert r.variant == r.variant and r.variant is not r.variant


def test_route_hash_never_minus_one():
    hashes = {hash(route(stream=f"s{i}")) for i in range(2000)}
    assert -1 not in hashes and len(hashes) == 2000


def test_routes_whose_dotted_parts_line_up_share_a_display_text_and_payload_ids():
    # The display text joins the parts with dots and escapes none: different routes can give the same text,
    # and then the same payload ids. payload_by_id answers with the payload stored under that id last; each
    # route still reads back its own.
    def make(owner, family, stream):
        return vn.RouteRef(vn.NamespaceRef(P.Read, L.Raw, owner), family, stream, V.Payload, vn.SchemaRef("s", 1))

    routes = [make("d", "a.b", "s"), make("d", "a", "b.s"), make("d.a", "b", "s")]
    assert {r.display() for r in routes} == {"read.raw.d.a.b.s.payload.v1"}
    assert len({r: None for r in routes}) == 3
    g = vn.Graph()
    ids = [g.emit(r, bytes([i]))[0].payload_id for i, r in enumerate(routes)]
    assert ids == ["read.raw.d.a.b.s.payload.v1:" + "1".zfill(20)] * 3
    assert g.payload_by_id(ids[0]) == b"\x02"
    assert [g.payload_by_id(g.latest(r).payload_id) for r in routes] == [b"\x02"] * 3
    assert [[e.route for e in g.replay(r)] for r in routes] == [[r] for r in routes]

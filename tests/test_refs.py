"""Producer, runtime and clock-domain references, taint marks, payload references and schedule guards."""

import pytest

import velmora._velmora_native as vn
from conftest import Index, assert_attributes_exactly, raises_exactly


def route():
    ns = vn.NamespaceRef(vn.Plane.Write, vn.Layer.Shadow, "dev-1")
    return vn.RouteRef(ns, "motor", "speed", vn.Variant.Desired, vn.SchemaRef("motor.speed", 3))


# (constructor, args, kwargs, expected getter values)
GOOD = [
    (vn.ProducerRef, ("sensor-1", vn.ProducerKind.FirmwareAgent), {},
     {"producer_id": "sensor-1", "kind": vn.ProducerKind.FirmwareAgent}),
    (vn.ProducerRef, (), {"kind": vn.ProducerKind.Device, "producer_id": " pad a "},
     {"producer_id": " pad a ", "kind": vn.ProducerKind.Device}),
    (vn.RuntimeRef, ("runtime:edge",), {}, {"runtime_id": "runtime:edge"}),
    (vn.RuntimeRef, ("\u200b",), {}, {"runtime_id": "\u200b"}),  # a format character is not white space
    (vn.ClockDomainRef, ("  monotonic\t",), {}, {"clock_domain_id": "  monotonic\t"}),
    (vn.TaintMark, (vn.TaintDomain.Trust, "UNSIGNED", "gateway"), {},
     {"domain": vn.TaintDomain.Trust, "value_id": "UNSIGNED", "origin_id": "gateway"}),
    (vn.PayloadRef, ("pid-1",), {},
     {"payload_id": "pid-1", "logical_length_bytes": 0, "codec_id": "identity", "inline_bytes": b""}),
    (vn.PayloadRef, ("pid-1", 5, "zstd", [1, 2]), {},  # the length is not tied to the inline bytes
     {"payload_id": "pid-1", "logical_length_bytes": 5, "codec_id": "zstd", "inline_bytes": b"\x01\x02"}),
    (vn.PayloadRef, ("pid-1",), {"inline_bytes": bytearray(b"\x00ab\x00"), "logical_length_bytes": 2**64 - 1},
     {"logical_length_bytes": 2**64 - 1, "codec_id": "identity", "inline_bytes": b"\x00ab\x00"}),
    (vn.PayloadRef, ("pid-1", Index(7), "raw", (255, 0)), {},
     {"logical_length_bytes": 7, "inline_bytes": b"\xff\x00"}),
    (vn.PayloadRef, ("pid-1", 3, "c", b""), {}, {"logical_length_bytes": 3, "inline_bytes": b""}),
]


@pytest.mark.parametrize("cls,args,kwargs,expected", GOOD)
def test_constructors_keep_values_exactly(cls, args, kwargs, expected):
    assert_attributes_exactly(cls(*args, **kwargs), expected)


@pytest.mark.parametrize("obj,getter", [
    (vn.ProducerRef("producer", vn.ProducerKind.Bridge), "kind"),
    (vn.ProducerRef("producer", vn.ProducerKind.Bridge), "producer_id"),
    (vn.TaintMark(vn.TaintDomain.Order, "value", "origin"), "domain"),
    (vn.PayloadRef("payload", 1, "codec", b"bytes"), "inline_bytes"),
    (vn.PayloadRef("payload", 1, "codec", b"bytes"), "codec_id"),
])
def test_getters_build_a_new_object_on_every_read(obj, getter):
    first, second = getattr(obj, getter), getattr(obj, getter)
    assert first == second and first is not second


def test_enum_getters_hand_out_members_that_compare_equal_to_the_class_attribute():
    mark = vn.TaintMark(vn.TaintDomain.Coherence, "v", "o")
    assert mark.domain == vn.TaintDomain.Coherence and mark.domain.value == "coherence"
    assert vn.ProducerRef("p", vn.ProducerKind.LifecycleService).kind.value == "lifecycle_service"


V = ValueError
T = TypeError
O = OverflowError

# (constructor, args, kwargs, exception, exact message)
BAD = [
    # blank texts: Unicode white space only
    (vn.ProducerRef, ("", vn.ProducerKind.Device), {}, V, "producer_id must be a non-empty string"),
    (vn.ProducerRef, ("\u3000\xa0", vn.ProducerKind.Device), {}, V, "producer_id must be a non-empty string"),
    (vn.RuntimeRef, ("\t\n",), {}, V, "runtime_id must be a non-empty string"),
    (vn.ClockDomainRef, (" ",), {}, V, "clock_domain_id must be a non-empty string"),
    (vn.TaintMark, (vn.TaintDomain.Time, " ", " "), {}, V, "value_id must be a non-empty string"),
    (vn.TaintMark, (vn.TaintDomain.Time, "v", "\u2028"), {}, V, "origin_id must be a non-empty string"),
    (vn.PayloadRef, (" ", 0, " "), {}, V, "payload_id must be a non-empty string"),
    (vn.PayloadRef, ("p", 0, "\u205f"), {}, V, "codec_id must be a non-empty string"),
    # wrong kinds, named by parameter; conversions run before any value check
    (vn.ProducerRef, ("p", "device"), {}, T, "argument 'kind': 'str' object is not an instance of 'ProducerKind'"),
    (vn.ProducerRef, (" ", vn.TaintDomain.Time), {}, T,
     "argument 'kind': 'TaintDomain' object is not an instance of 'ProducerKind'"),
    (vn.ProducerRef, ("p", None), {}, T, "argument 'kind': 'None' is not an instance of 'ProducerKind'"),
    (vn.RuntimeRef, (b"rt",), {}, T, "argument 'runtime_id': 'bytes' object is not an instance of 'str'"),
    (vn.TaintMark, (vn.ProducerKind.Device, " ", " "), {}, T,
     "argument 'domain': 'ProducerKind' object is not an instance of 'TaintDomain'"),
    (vn.TaintMark, (vn.TaintDomain.Time, " ", 3), {}, T, "argument 'origin_id': 'int' object is not an instance of 'str'"),
    (vn.PayloadRef, (1,), {}, T, "argument 'payload_id': 'int' object is not an instance of 'str'"),
    # the length is a non-negative integer and never a bool; its error comes before later conversions
    (vn.PayloadRef, ("p", True), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, ("p", False), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, ("p", -1), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, ("p", 2**64), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, ("p", 1.5), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, ("p", "3"), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, (" ", True, None, "x"), {}, V, "logical_length_bytes must be a non-negative integer"),
    # an explicit None is not the default
    (vn.PayloadRef, ("p", None), {}, V, "logical_length_bytes must be a non-negative integer"),
    (vn.PayloadRef, ("p",), {"codec_id": None}, T, "argument 'codec_id': 'None' is not an instance of 'str'"),
    (vn.PayloadRef, ("p",), {"inline_bytes": None}, T,
     "argument 'inline_bytes': 'None' is not an instance of 'Sequence'"),
    (vn.PayloadRef, (" ", 0, "c", "abc"), {}, T,
     "argument 'inline_bytes': a str is not accepted where a byte sequence is expected"),
    (vn.PayloadRef, ("p", 0, "c", [1, "x"]), {}, T,
     "argument 'inline_bytes': 'str' object cannot be interpreted as an integer"),
    (vn.PayloadRef, ("p", 0, "c", [1, 256]), {}, O, "out of range integral type conversion attempted"),
    # binding
    (vn.PayloadRef, (), {}, T, "PayloadRef.__new__() missing 1 required positional argument: 'payload_id'"),
    (vn.PayloadRef, ("p", 0, "c", b"", 1), {}, T,
     "PayloadRef.__new__() takes from 1 to 4 positional arguments but 5 were given"),
    (vn.TaintMark, (vn.TaintDomain.Time,), {}, T,
     "TaintMark.__new__() missing 2 required positional arguments: 'value_id' and 'origin_id'"),
    (vn.ProducerRef, ("p",), {"Kind": vn.ProducerKind.Device}, T,
     "ProducerRef.__new__() got an unexpected keyword argument 'Kind'"),
]


@pytest.mark.parametrize("cls,args,kwargs,exc,message", BAD)
def test_constructor_refusals(cls, args, kwargs, exc, message):
    with raises_exactly(exc, message):
        cls(*args, **kwargs)


def test_values_compare_and_hash_by_identity_and_show_the_default_repr():
    a = vn.ProducerRef("p", vn.ProducerKind.Device)
    b = vn.ProducerRef("p", vn.ProducerKind.Device)
    assert a != b and a == a and len({a, b}) == 2
    assert vn.PayloadRef("x") != vn.PayloadRef("x")
    for obj in (a, vn.RuntimeRef("r"), vn.ClockDomainRef("c"), vn.PayloadRef("x"),
                vn.TaintMark(vn.TaintDomain.Time, "v", "o"), vn.ScheduleGuard.not_before_epoch(1)):
        assert repr(obj).startswith(f"<velmora._velmora_native.{type(obj).__name__} object at ")
        hash(obj)


def test_values_are_immutable():
    p = vn.PayloadRef("x")
    with pytest.raises(AttributeError):
        p.codec_id = "zstd"
    with pytest.raises(AttributeError):
        p.extra = 1
    assert p.codec_id == "identity"


def test_inline_bytes_are_copied_from_a_bytearray():
    buffer = bytearray(b"abc")
    p = vn.PayloadRef("x", inline_bytes=buffer)
    buffer[0] = ord("z")
    assert p.inline_bytes == b"abc"


@pytest.mark.parametrize("epoch", [0, 1, 2**64 - 1, Index(9)])
def test_not_before_epoch_accepts_non_negative_integers(epoch):
    guard = vn.ScheduleGuard.not_before_epoch(epoch)
    assert type(guard) is vn.ScheduleGuard and guard.expires_at_epoch is None


@pytest.mark.parametrize("epoch", [True, False, -1, 2**64, None, 1.5, "3"])
def test_not_before_epoch_refuses_bools_and_non_integers(epoch):
    with pytest.raises(ValueError, match="^epoch must be a non-negative integer$"):
        vn.ScheduleGuard.not_before_epoch(epoch)


def test_wait_for_ack_takes_a_route_and_shows_only_the_expiry():
    guard = vn.ScheduleGuard.wait_for_ack(route=route())
    assert guard.expires_at_epoch is None
    assert [n for n in dir(guard) if not n.startswith("_")] == ["expires_at_epoch", "not_before_epoch", "wait_for_ack"]
    with pytest.raises(TypeError, match=r"^argument 'route': 'str' object is not an instance of 'RouteRef'$"):
        vn.ScheduleGuard.wait_for_ack("write.shadow.dev-1.motor.speed.desired.v3")
    with pytest.raises(TypeError, match=r"^ScheduleGuard\.wait_for_ack\(\) missing 1 required positional argument: 'route'$"):
        vn.ScheduleGuard.wait_for_ack()


def test_schedule_guard_cannot_be_instantiated():
    with pytest.raises(TypeError):
        vn.ScheduleGuard()
    assert vn.ScheduleGuard.__doc__ is None


@pytest.mark.parametrize("cls,signature", [
    (vn.ProducerRef, "(producer_id, kind)"),
    (vn.RuntimeRef, "(runtime_id)"),
    (vn.ClockDomainRef, "(clock_domain_id)"),
    (vn.TaintMark, "(domain, value_id, origin_id)"),
    (vn.PayloadRef, "(payload_id, logical_length_bytes=0, codec_id=..., inline_bytes=...)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature and cls.__doc__ == ""

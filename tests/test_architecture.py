"""The architecture vocabulary: pads, relays, vias, grounds, probes, capacitors, resistors and regulators."""

import pytest

import velmora._velmora_native as vn
from conftest import assert_attributes_exactly, raises_exactly

Pad, Relay, Via = vn.ArchitecturePad, vn.ArchitectureRelay, vn.ArchitectureVia
Ground, Probe = vn.ArchitectureGround, vn.ArchitectureProbe
Capacitor, Resistor, Regulator = vn.ArchitectureCapacitor, vn.ArchitectureResistor, vn.ArchitectureRegulator

# (constructor, args, kwargs, expected getter values)
GOOD = [
    (Pad, ("p1", "t"), {}, {"name": "p1", "topic": "t", "direction": "internal"}),
    (Pad, (" in ", "sensors/#"), {"direction": "input"}, {"name": " in ", "topic": "sensors/#", "direction": "input"}),
    (Pad, ("p", "t", "output"), {}, {"direction": "output"}),
    (Relay, ("r", "a", "b"), {}, {"name": "r", "source": "a", "target": "b"}),
    (Via, ("v", "a", "b", "dmz"), {}, {"name": "v", "source": "a", "target": "b", "boundary": "dmz"}),
    (Ground, ("g", "discard"), {}, {"name": "g", "reason": "discard"}),
    (Probe, ("pr", "\u200b"), {}, {"name": "pr", "target": "\u200b"}),
    (Capacitor, ("c", "a", "b"), {}, {"name": "c", "source": "a", "target": "b", "capacity": 1, "location": None}),
    (Capacitor, ("c", "a", "b", 2**64 - 1, " rack 4 "), {}, {"capacity": 2**64 - 1, "location": " rack 4 "}),
    (Capacitor, ("c", "a", "b"), {"capacity": True, "location": None}, {"capacity": 1, "location": None}),
    (Resistor, ("r", "edge", "token_bucket"), {},
     {"name": "r", "boundary": "edge", "policy": "token_bucket", "limit": None}),
    (Resistor, ("r", "edge", "p", 5), {}, {"limit": 5}),
    (Resistor, ("r", "edge", "p"), {"limit": True}, {"limit": 1}),
    (Regulator, ("reg", "fair"), {}, {"name": "reg", "policy": "fair", "limit": None}),
    (Regulator, ("reg", "fair", None), {}, {"limit": None}),
    (Regulator, ("reg", "fair"), {"limit": 2**64 - 1}, {"limit": 2**64 - 1}),
]


@pytest.mark.parametrize("cls,args,kwargs,expected", GOOD)
def test_constructors_keep_values_exactly(cls, args, kwargs, expected):
    assert_attributes_exactly(cls(*args, **kwargs), expected)


def test_getters_build_a_new_object_on_every_read_and_cannot_be_set():
    c = Capacitor("cap", "src", "dst", 2**40, "loc")
    for name in ("name", "source", "capacity", "location"):
        assert getattr(c, name) is not getattr(c, name)
        with pytest.raises(AttributeError):
            setattr(c, name, getattr(c, name))


@pytest.mark.parametrize("obj,text", [
    (Pad("p1", "t"), 'Pad(name="p1", topic="t", direction="internal")'),
    (Pad('a"b\tc', "t", "input"), 'Pad(name="a\\"b\\tc", topic="t", direction="input")'),
    (Pad("it's", "caf\u00e9", "output"), 'Pad(name="it\'s", topic="caf\u00e9", direction="output")'),
    (Pad("e\u0301", "\\\n\r\x00\x01\x7f", "input"),
     'Pad(name="e\\u{301}", topic="\\\\\\n\\r\\0\\u{1}\\u{7f}", direction="input")'),
    (Relay("r", "a", "b"), 'Relay(name="r", source="a", target="b")'),
    (Via("v", "a", "b", "\u00a0x"), 'Via(name="v", source="a", target="b", boundary="\\u{a0}x")'),
    (Ground("g", "no \u200b consumer"), 'Ground(name="g", reason="no \\u{200b} consumer")'),
    (Probe("pr", "\U0001f600"), 'Probe(name="pr", target="\U0001f600")'),
])
def test_reprs_use_the_element_word_and_quoted_texts(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize("obj", [Capacitor("c", "a", "b"), Resistor("r", "b", "p"), Regulator("r", "p")])
def test_capacitor_resistor_and_regulator_show_the_default_repr(obj):
    assert repr(obj).startswith(f"<velmora._velmora_native.{type(obj).__name__} object at ")


V, T, O = ValueError, TypeError, OverflowError

# (constructor, args, kwargs, exception, exact message)
BAD = [
    # pads: name, topic, then the exact direction
    (Pad, (" ", "t", "bad"), {}, V, "pad name must be a non-empty string"),
    (Pad, ("p", "\u3000", "bad"), {}, V, "pad topic must be a non-empty string"),
    (Pad, ("p", "t", "Input"), {}, V, "pad direction must be 'input', 'output', or 'internal'"),
    (Pad, ("p", "t", " input"), {}, V, "pad direction must be 'input', 'output', or 'internal'"),
    (Pad, ("p", "t", ""), {}, V, "pad direction must be 'input', 'output', or 'internal'"),
    (Pad, (" ", "t"), {"direction": None}, T, "argument 'direction': 'None' is not an instance of 'str'"),
    (Pad, ("p",), {}, T, "ArchitecturePad.__new__() missing 1 required positional argument: 'topic'"),
    # plain-named elements
    (Relay, (" ", " ", " "), {}, V, "name must be a non-empty string"),
    (Relay, ("r", "a", "\t"), {}, V, "target must be a non-empty string"),
    (Via, (" ", " ", " ", " "), {}, V, "name must be a non-empty string"),
    (Via, ("v", "\n", "b", " "), {}, V, "source must be a non-empty string"),
    (Via, ("v", "a", "b", "\u2003"), {}, V, "boundary must be a non-empty string"),
    (Via, (" ", " ", " ", 7), {}, T, "argument 'boundary': 'int' object is not an instance of 'str'"),
    (Ground, ("g", ""), {}, V, "reason must be a non-empty string"),
    (Probe, ("", "t"), {}, V, "name must be a non-empty string"),
    (Probe, ("p", " "), {}, V, "target must be a non-empty string"),
    # capacitors: texts, capacity, then a present location
    (Capacitor, (" ", "a", "b"), {}, V, "capacitor name must be a non-empty string"),
    (Capacitor, ("c", " ", "b"), {}, V, "capacitor source must be a non-empty string"),
    (Capacitor, ("c", "a", " ", 0), {}, V, "capacitor target must be a non-empty string"),
    (Capacitor, ("c", "a", "b", 0, " "), {}, V, "capacitor capacity must be positive"),
    (Capacitor, ("c", "a", "b", False), {}, V, "capacitor capacity must be positive"),
    (Capacitor, ("c", "a", "b", 1, "\u2029"), {}, V, "capacitor location must be a non-empty string"),
    (Capacitor, (" ", "a", "b", None), {}, T, "argument 'capacity': 'NoneType' object cannot be interpreted as an integer"),
    (Capacitor, ("c", "a", "b", 1.0), {}, T, "argument 'capacity': 'float' object cannot be interpreted as an integer"),
    (Capacitor, ("c", "a", "b", "1"), {}, T, "argument 'capacity': 'str' object cannot be interpreted as an integer"),
    (Capacitor, ("c", "a", "b", 1, 5), {}, T, "argument 'location': 'int' object is not an instance of 'str'"),
    # resistors and regulators: texts, then a present limit
    (Resistor, (" ", " ", " ", 0), {}, V, "resistor name must be a non-empty string"),
    (Resistor, ("r", " ", "p"), {}, V, "resistor boundary must be a non-empty string"),
    (Resistor, ("r", "b", " ", 0), {}, V, "resistor policy must be a non-empty string"),
    (Resistor, ("r", "b", "p", 0), {}, V, "resistor limit must be positive"),
    (Resistor, ("r", "b", "p"), {"limit": False}, V, "resistor limit must be positive"),
    (Resistor, ("r", "b", "p", "5"), {}, T, "argument 'limit': 'str' object cannot be interpreted as an integer"),
    (Regulator, ("\xa0", "p"), {}, V, "regulator name must be a non-empty string"),
    (Regulator, ("r", ""), {}, V, "regulator policy must be a non-empty string"),
    (Regulator, ("r", "p", 0), {}, V, "regulator limit must be positive"),
]


@pytest.mark.parametrize("cls,args,kwargs,exc,message", BAD)
def test_constructor_refusals(cls, args, kwargs, exc, message):
    with raises_exactly(exc, message):
        cls(*args, **kwargs)


@pytest.mark.parametrize("call", [
    lambda: Capacitor("c", "a", "b", -1),
    lambda: Capacitor("c", "a", "b", 2**64),
    lambda: Resistor("r", "b", "p", -1),
    lambda: Regulator("r", "p", 2**64),
])
def test_negative_or_too_large_counts_raise_the_conversion_overflow_unprefixed(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert type(info.value) is OverflowError and not str(info.value).startswith("argument ")


def test_pads_compare_by_value_for_equality_only():
    a, b = Pad("p", "t", "input"), Pad("p", "t", "input")
    assert a == b and not (a != b) and a is not b
    assert a != Pad("p", "t", "output") and a != Pad("p ", "t", "input") and a != Pad("p", "T", "input")
    assert Pad("p", "t") == Pad("p", "t", "internal")
    with pytest.raises(TypeError, match="^unhashable type"):
        hash(a)
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError, match="^pads only support equality comparison$"):
            eval(f"a {op} b")


@pytest.mark.parametrize("other", [Relay("p", "t", "input"), "p", None, 3])
def test_pads_leave_foreign_objects_to_the_interpreter(other):
    pad = Pad("p", "t", "input")
    assert pad != other and not (pad == other) and other != pad
    for op in ("<", ">="):
        with pytest.raises(TypeError) as info:
            eval(f"pad {op} other")
        assert "not supported between instances" in str(info.value)


def test_pads_give_a_foreign_object_its_own_reflected_comparison():
    # Answering False (or raising) for a foreign object would hide the other operand's own comparison.
    class Agreeable:
        def __eq__(self, other):
            return True

        def __gt__(self, other):
            return "reflected"

    pad = Pad("p", "t")
    assert pad == Agreeable() and (pad < Agreeable()) == "reflected"
    assert Pad.__eq__(pad, Relay("p", "t", "internal")) is NotImplemented
    assert Pad.__lt__(pad, 3) is NotImplemented


def test_other_elements_compare_and_hash_by_identity():
    for make in (lambda: Relay("r", "a", "b"), lambda: Via("v", "a", "b", "c"), lambda: Ground("g", "r"),
                 lambda: Probe("p", "t"), lambda: Capacitor("c", "a", "b"), lambda: Resistor("r", "b", "p"),
                 lambda: Regulator("r", "p")):
        x, y = make(), make()
        assert x != y and x == x and len({x, y}) == 2


@pytest.mark.parametrize("cls,signature", [
    (Pad, "(name, topic, direction=...)"),
    (Relay, "(name, source, target)"),
    (Via, "(name, source, target, boundary)"),
    (Regulator, "(name, policy, limit=None)"),
    (Ground, "(name, reason)"),
    (Probe, "(name, target)"),
    (Capacitor, "(name, source, target, capacity=1, location=None)"),
    (Resistor, "(name, boundary, policy, limit=None)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature and cls.__doc__ == ""

"""FlatBufferField and FlatBufferTable, and the projection of one field out of a payload: every value type,
absent fields, and hostile payloads (each error text, truncated buffers, huge offsets)."""

import struct

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly
from _flatbuffer_writer import build, scalar, string

TYPE_ERROR = "flatbuffer field_type must be bool, float32, float64, int32, int64, uint32, uint64, or string"
OOB = "FlatBuffer field is out of bounds"


# --- the classes ---


def test_field_and_table_getters():
    f = vn.FlatBufferField("_a1", 65535, "uint64")
    assert (f.name, f.index, f.field_type) == ("_a1", 65535, "uint64")
    t = vn.FlatBufferTable("Motor", (f, vn.FlatBufferField("speed", 1, "float64")))
    assert t.name == "Motor"
    fields = t.fields
    assert [(x.name, x.index, x.field_type) for x in fields] == [("_a1", 65535, "uint64"), ("speed", 1, "float64")]
    assert fields[0] is not f and t.fields is not fields


@pytest.mark.parametrize("args, exc, error", [
    (("", 0, "int32"), ValueError, "flatbuffer field name must be a non-empty string"),
    (("  ", 0, "int32"), ValueError, "flatbuffer field name must be a non-empty string"),
    (("1a", 0, "int32"), ValueError, "flatbuffer field name must be a SQL identifier"),
    (("a-b", 0, "int32"), ValueError, "flatbuffer field name must be a SQL identifier"),
    (("é", 0, "int32"), ValueError, "flatbuffer field name must be a SQL identifier"),
    ((" a", 0, "int32"), ValueError, "flatbuffer field name must be a SQL identifier"),
    (("a", 0, "Int32"), ValueError, TYPE_ERROR),
    (("a", 0, "int32 "), ValueError, TYPE_ERROR),
    (("a", 65536, "int32"), OverflowError, "out of range integral type conversion attempted"),
    (("a", -1, "int32"), OverflowError, None),
    ((None, 0, "int32"), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
])
def test_field_refusals(args, exc, error):
    with pytest.raises(exc) as info:
        vn.FlatBufferField(*args)
    assert type(info.value) is exc
    if error is not None:
        assert str(info.value) == error


@pytest.mark.parametrize("args, exc, error", [
    ((" ", []), ValueError, "flatbuffer table name must be a non-empty string"),
    (("T", []), ValueError, "flatbuffer table must expose at least one field"),
    (("T", [1]), TypeError, "argument 'fields': 'int' object is not an instance of 'FlatBufferField'"),
    (("T", "ab"), TypeError, "argument 'fields': a str is not accepted where a list is expected"),
])
def test_table_refusals(args, exc, error):
    with raises_exactly(exc, error):
        vn.FlatBufferTable(*args)


# --- projection ---


def project(field_type, payload, index=0):
    """The value the board stores for one field of the payload (or the drain's error)."""
    rt = vn.PubSubRuntime()
    rt.register_flatbuffer_pad("pad", vn.FlatBufferTable("T", [vn.FlatBufferField("v", index, field_type)]))
    rt.publish("t", payload, pad_name="pad")
    rt.drain()
    return rt.query_one("SELECT v FROM stream_messages")["v"]


@pytest.mark.parametrize("field_type, slot, expected", [
    ("bool", scalar("B", 2), 1),
    ("bool", scalar("B", 0), 0),
    ("int32", scalar("i", -7), -7),
    ("uint32", scalar("I", 0xFFFFFFFF), 0xFFFFFFFF),
    ("int64", scalar("q", -(2**63)), -(2**63)),
    ("uint64", scalar("Q", 2**63 - 1), 2**63 - 1),
    ("float32", scalar("f", 0.1), 0.10000000149011612),
    ("float64", scalar("d", -2.5), -2.5),
    ("string", string("héllo"), "héllo"),
    ("string", string(""), ""),
    ("int32", None, None),
])
def test_values_by_type(field_type, slot, expected):
    got = project(field_type, build([slot]))
    assert got == expected and type(got) is type(expected)


def test_fields_beyond_the_vtable_are_absent():
    payload = build([scalar("i", 1), scalar("i", 2)])
    assert project("int32", payload, index=1) == 2
    assert project("int32", payload, index=2) is None
    assert project("int32", build([], vtsize=4), index=0) is None
    # A slot that is zero is absent even inside the vtable.
    assert project("int32", build([scalar("i", 1), None]), index=1) is None


def raw(root, rest):
    return struct.pack("<I", root) + rest


def with_field_offset(field_offset, tail=b""):
    """A vtable at 4 with one slot, the table at 12 (soffset 8), and the field at root + field_offset."""
    return raw(12, struct.pack("<HHH", 6, 8, field_offset) + b"\0\0" + struct.pack("<i", 8) + tail)


@pytest.mark.parametrize("field_type, payload, error", [
    ("int32", b"\x04\x00\x00", OOB),
    ("int32", b"\0", OOB),
    # Root at L - 3 is out of bounds; at L - 4 it is read.
    ("int32", raw(5, b"\0\0\0\0"), OOB),
    ("int32", raw(0xFFFFFFFF, b"\0" * 8), OOB),
    ("int32", raw(4, struct.pack("<i", -4)), "invalid FlatBuffer table vtable offset"),
    ("int32", raw(4, struct.pack("<i", 5)), "invalid FlatBuffer vtable position"),
    ("int32", raw(4, struct.pack("<i", 0x7FFFFFFF)), "invalid FlatBuffer vtable position"),
    ("bool", with_field_offset(0xFFFF), OOB),
    ("int32", with_field_offset(2), OOB),
    ("int64", with_field_offset(4, b"\0" * 7), OOB),
    ("float64", with_field_offset(4, b"\0" * 7), OOB),
    ("uint64", with_field_offset(4, struct.pack("<Q", 2**63)), "uint64 FlatBuffer value exceeds SQL integer range"),
    ("string", with_field_offset(4, b"\0\0"), OOB),
    ("string", with_field_offset(4, struct.pack("<I", 0xFFFFFFFF)), OOB),
    ("string", with_field_offset(4, struct.pack("<II", 4, 0xFFFFFFFF)), OOB),
    ("string", with_field_offset(4, struct.pack("<II", 4, 3) + b"ab"), OOB),
    ("string", build([string(b"\xc3")]),
     "invalid FlatBuffer UTF-8 string: incomplete utf-8 byte sequence from index 0"),
    ("string", build([string(b"\xff")]),
     "invalid FlatBuffer UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"),
    ("string", build([string(b"ab\xe1\x80x")]),
     "invalid FlatBuffer UTF-8 string: invalid utf-8 sequence of 2 bytes from index 2"),
    ("string", build([string(b"a\xed\xa0\x80")]),
     "invalid FlatBuffer UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1"),
])
def test_hostile_payloads(field_type, payload, error):
    with raises_exactly(ValueError, error):
        project(field_type, payload)


def test_a_vtable_that_claims_slots_beyond_the_payload():
    payload = raw(8, struct.pack("<HHi", 0xFFFF, 0, 4))
    assert project("int32", payload, index=1) is None  # its slot still lies inside the payload
    with pytest.raises(ValueError, match="^" + OOB + "$"):
        project("int32", payload, index=2)
    # The vtable's own size is asked first: a slot past it is absent, wherever the payload ends.
    assert project("int32", payload, index=65535) is None


def test_root_at_the_last_four_bytes_is_read():
    # The root table's soffset 0 puts the vtable on the table itself: its size (0) leaves every field absent.
    assert project("int32", raw(4, b"\0\0\0\0")) is None


def test_a_string_ending_at_the_last_byte_needs_no_terminator():
    assert project("string", with_field_offset(4, struct.pack("<II", 4, 2) + b"ok")) == "ok"


def test_random_payloads_give_a_value_or_one_of_the_error_texts():
    """Random bytes and random offsets: the reader never reads outside the payload (the sanitizer run checks
    the reads), and every outcome is a value or one of its error texts."""
    import random

    rng = random.Random(1234)
    texts = {OOB, "invalid FlatBuffer table vtable offset", "invalid FlatBuffer vtable position",
             "uint64 FlatBuffer value exceeds SQL integer range"}
    types = ["bool", "int32", "int64", "uint32", "uint64", "float32", "float64", "string"]
    rt = vn.PubSubRuntime(retained_messages=4096)
    fields = [vn.FlatBufferField(f"f_{t}_{i}", i, t) for t in types for i in range(3)]
    rt.register_flatbuffer_pad("pad", vn.FlatBufferTable("T", fields))
    outcomes = set()
    for _ in range(1500):
        n = rng.randrange(1, 48)
        payload = bytearray(rng.getrandbits(8) for _ in range(n))
        if n >= 4 and rng.random() < 0.7:  # a root inside the payload more often than not
            payload[0:4] = rng.randrange(0, n).to_bytes(4, "little")
        if n >= 12 and rng.random() < 0.5:
            root = int.from_bytes(payload[0:4], "little")
            if root + 4 <= n:
                payload[root:root + 4] = rng.randrange(0, root + 1).to_bytes(4, "little", signed=True)
        rt.publish("t", bytes(payload), pad_name="pad")
        try:
            rt.drain()
            outcomes.add("value")
        except ValueError as exc:
            text = str(exc)
            assert text in texts or text.startswith("invalid FlatBuffer UTF-8 string: "), text
            outcomes.add(text.split(":")[0])
    assert "value" in outcomes and OOB in outcomes

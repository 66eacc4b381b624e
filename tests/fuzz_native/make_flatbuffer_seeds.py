"""Writes the seed corpus of the FlatBuffer fuzz harness (corpus/flatbuffer): field tables in the harness's
input layout (see fuzz_flatbuffer.cpp) followed by payloads made with the tests' FlatBuffer writer.

    python tests/fuzz_native/make_flatbuffer_seeds.py
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from _flatbuffer_writer import build, scalar, string  # noqa: E402

TYPES = ["bool", "int32", "int64", "uint32", "uint64", "float32", "float64", "string"]


def field(type_name, index, raw_name=None):
    """A field of the table: its type, its slot, and "f<index>" or a raw name of at most 15 bytes."""
    head = bytes([TYPES.index(type_name)]) + struct.pack("<H", index)
    if raw_name is None:
        return head + b"\x00"
    return head + bytes([0x80 | len(raw_name)]) + raw_name


def seed(fields, payload):
    return bytes([len(fields)]) + b"".join(fields) + payload


ALL_TYPES = build([scalar("?", True), scalar("i", -5), scalar("q", -(2 ** 40)), scalar("I", 2 ** 31),
                   scalar("Q", 2 ** 62), scalar("f", 1.5), scalar("d", -2.25), string("héllo")])

SEEDS = {
    "all_types": seed([field(t, i) for i, t in enumerate(TYPES)], ALL_TYPES),
    "absent_and_past_vtable": seed([field("int32", 0), field("string", 1), field("int64", 9)],
                                   build([None, string(""), scalar("q", 7)])),
    "short_vtable": seed([field("int32", 1), field("int32", 0)], build([scalar("i", 1), scalar("i", 2)], vtsize=6)),
    "bad_utf8": seed([field("string", 0)], build([string(b"ok\xc3\x28\xe2\x82")])),
    "uint64_high": seed([field("uint64", 0)], build([scalar("Q", 2 ** 63 + 1)])),
    "raw_names": seed([field("bool", 0, b"Name_1"), field("int32", 1, b"1bad"), field("float32", 2, b"")],
                      build([scalar("?", False), scalar("i", 3), scalar("f", float("nan"))])),
    "truncated": seed([field("float64", 0), field("string", 1)],
                      build([scalar("d", 1.0), string("cut off")])[:-5]),
    "tiny": seed([field("bool", 0)], b"\x04\x00"),
}

if __name__ == "__main__":
    out = os.path.join(HERE, "corpus", "flatbuffer")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)

"""A tiny writer of FlatBuffer root tables for the tests: a root offset, a vtable, the table with inline
scalars and offsets to strings, and the strings after it."""

import struct


def scalar(fmt, value):
    return ("scalar", struct.pack("<" + fmt, value))


def string(data):
    return ("string", data.encode() if isinstance(data, str) else data)


def build(slots, vtsize=None):
    """slots[i] is None (absent) or scalar(...)/string(...) for the field of index i."""
    vt = 4
    if vtsize is None:
        vtsize = 4 + 2 * len(slots)
    root = vt + vtsize + (-(vt + vtsize) % 4)
    table = bytearray(4)  # the soffset, written below
    offsets, strings = [], []
    for slot in slots:
        if slot is None:
            offsets.append(0)
            continue
        kind, data = slot
        offsets.append(len(table))
        if kind == "scalar":
            table += data
        else:
            strings.append((len(table), data))
            table += bytes(4)
    table[0:4] = struct.pack("<i", root - vt)
    for at, data in strings:
        start = root + len(table)
        table[at:at + 4] = struct.pack("<I", start - (root + at))
        table += struct.pack("<I", len(data)) + data
    head = struct.pack("<I", root) + struct.pack("<HH", vtsize, len(table))
    head += b"".join(struct.pack("<H", o) for o in offsets)
    head = head[:vt + vtsize].ljust(root, b"\0")
    return bytes(head) + bytes(table)

"""The cost of the call frame: our method calls beside CPython builtins of similar shape."""
from _timing import ns_per_call, print_table

import velmora._velmora_native as vn

ns_ref = vn.NamespaceRef(vn.Plane.Read, vn.Layer.Raw, "dev-1")
env = {
    "vn": vn,
    "ns": ns_ref,
    "schema": vn.SchemaRef("motor.speed", 3),
    "route": vn.RouteRef(ns_ref, "motor", "speed", vn.Variant.Payload, vn.SchemaRef("motor.speed", 3)),
    "read": vn.Plane.Read,
    "write": vn.Plane.Write,
    "payload": vn.Variant.Payload,
    "RouteRef": vn.RouteRef,
    "b": b"",
    "one": b"\x01",
    "data": b"abc",
    "graph": vn.Graph(),
}


def main():
    rows = [
        ("floor: len(b'')", ns_per_call("len(b)", env)),
        ("floor: int.from_bytes(b'\\x01', 'little')", ns_per_call("int.from_bytes(one, 'little')", env)),
        ("floor: b'abc'.hex() (a method call)", ns_per_call("data.hex()", env)),
        ("Plane.Read == Plane.Write", ns_per_call("read == write", env)),
        ("route.display()", ns_per_call("route.display()", env)),
        ("hash(route)", ns_per_call("hash(route)", env)),
        ("RouteRef(ns, 'f', 's', Variant.Payload, schema) positional",
         ns_per_call("RouteRef(ns, 'f', 's', payload, schema)", env, number=50_000)),
        ("RouteRef(...) by keyword",
         ns_per_call("RouteRef(namespace=ns, family='f', stream='s', variant=payload, schema=schema)", env,
                     number=50_000)),
        ("graph.emit_single_if_unrouted_drop(route, b'', None) positional",
         ns_per_call("graph.emit_single_if_unrouted_drop(route, b, None)", env, number=100_000)),
        ("graph.emit_single_if_unrouted_drop(route=route, payload=b'', producer=None)",
         ns_per_call("graph.emit_single_if_unrouted_drop(route=route, payload=b, producer=None)", env,
                     number=100_000)),
    ]
    print_table("call frame (ratios against len(b''))", rows)
    hex_ns, display_ns = rows[2][1], rows[4][1]
    print(f"  target: route.display() within 1.5x of b'abc'.hex(): {display_ns / hex_ns:.2f}x "
          + ("met" if display_ns <= 1.5 * hex_ns else "MISSED"))
    ctor_pos, ctor_kw, meth_pos, meth_kw = (ns for _, ns in rows[-4:])
    print(f"  method keyword binding: {meth_kw - meth_pos:+.1f} ns over positional")
    print(f"  constructor keyword binding: {ctor_kw - ctor_pos:+.1f} ns over positional (the interpreter builds a "
          f"keyword dict for every constructor call; a plain Python class pays the same)")


if __name__ == "__main__":
    main()

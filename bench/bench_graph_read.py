"""The graph's read side at 10^3, 10^4 and 10^5 routes, side by side with Python's sorted() over the same
display strings (the floor of any sorted listing); latest and replay beside emit; the profile emit beside the
tested materializer emit."""
import random
import time

from _timing import ns_per_call, print_table

import velmora._velmora_native as vn

SIZES = (1_000, 10_000, 100_000)
ENVELOPES_PER_ROUTE = 3


def route(i, stream=None):
    # Owners and streams spread over the key space, so the display texts do not arrive sorted.
    ns = vn.NamespaceRef(vn.Plane.Read, vn.Layer.Raw, f"dev-{(i * 7919) % 997}")
    return vn.RouteRef(ns, "motor", stream or f"s{(i * 104729) % 1_000_003}", vn.Variant.Payload,
                       vn.SchemaRef("motor", 1))


def graph_of(n):
    g = vn.Graph()
    routes = [route(i) for i in range(n)]
    p = b"\xab" * 16
    for _ in range(ENVELOPES_PER_ROUTE):
        for r in routes:
            g.emit_single_if_unrouted_drop(r, p)
    # n connections, made after the emits: a ring over a shuffled order.
    order = routes[:]
    random.Random(n).shuffle(order)
    for a, b in zip(order, order[1:] + order[:1]):
        g.connect(a, b)
    return g, routes


def first_listing_rows():
    """The first listing after n registrations sorts the n new routes; later listings find them in order."""
    rows = []
    for n in SIZES:
        g, routes = graph_of(n)
        texts = [r.display() for r in routes]
        random.Random(1).shuffle(texts)
        t0 = time.perf_counter_ns()
        g.catalog()
        first = time.perf_counter_ns() - t0
        t0 = time.perf_counter_ns()
        sorted(texts)
        floor = time.perf_counter_ns() - t0
        rows.append((n, first, floor))
    print("\nfirst catalog() after n registrations (one call): ms, and the ratio to one sorted() of the texts")
    for n, first, floor in rows:
        print(f"  {n:>8} {first / 1e6:>9.3f} {floor / 1e6:>9.3f} {first / floor:>8.2f}")


def listing_rows():
    print("\nsorted listings, repeated on an unchanged graph: ms per call, and the ratio to sorted() over the same")
    print("display strings (for topology also over the same (source, sink) tuples)")
    print(f"  {'routes':>8} {'method':<24} {'ms':>9} {'sorted() ms':>12} {'x floor':>8} {'ns/route':>9}")
    per_route = {}
    for n in SIZES:
        g, routes = graph_of(n)
        texts = [r.display() for r in routes]
        random.Random(1).shuffle(texts)
        pairs = [(a, b) for a, b in g.topology()]
        random.Random(2).shuffle(pairs)
        number = max(1, 20_000 // n)
        env = {"g": g, "texts": texts, "pairs": pairs}
        floor = ns_per_call("sorted(texts)", env, number=number, repeat=5)
        pair_floor = ns_per_call("sorted(pairs)", env, number=number, repeat=5)
        for stmt, base in (("g.catalog()", floor), ("g.retention_snapshot()", floor),
                           ("g.credit_snapshot()", floor), ("g.retention_violations()", floor),
                           ("g.topology()", floor), ("g.topology() vs pairs", pair_floor)):
            ns = ns_per_call(stmt.split(" vs ")[0], env, number=number, repeat=5)
            label = stmt if " vs " not in stmt else "g.topology() [floor: sorted(pairs)]"
            print(f"  {n:>8} {label:<24} {ns / 1e6:>9.3f} {base / 1e6:>12.3f} {ns / base:>8.2f} {ns / n:>9.1f}")
            per_route.setdefault(stmt, []).append(ns / n)
    print("  growth of ns per route from 10^3 to 10^5 (n log n would give about 1.7x):")
    for stmt, costs in per_route.items():
        print(f"    {stmt:<26} " + " -> ".join(f"{c:.0f}" for c in costs))


def point_rows():
    g = vn.Graph()
    r = route(0, "cap8")
    p = b"\xab" * 64
    for _ in range(8):
        g.emit(r, p)
    env = {"g": g, "r": r, "p": p}
    rows = [("emit (64 B, cap-8 route)", ns_per_call("g.emit(r, p)", env, number=100_000)),
            ("latest", ns_per_call("g.latest(r)", env, number=100_000)),
            ("replay (8 envelopes)", ns_per_call("g.replay(r)", env, number=100_000)),
            ("retention_snapshot(route)", ns_per_call("g.retention_snapshot(r)", env, number=100_000)),
            ("retained_payload_count", ns_per_call("g.retained_payload_count(r)", env, number=100_000))]
    print_table("reads of one cap-8 route (ratios against emit on the same route)", rows)


def profile_rows():
    g = vn.Graph()
    a, t = route(0, "source"), route(0, "target")
    for i in range(7):  # the tested path scans the source's targets: t is the last of eight
        g.register_materialize_bytes(a, route(i, f"other{i}"))
    g.register_materialize_bytes(a, t)
    profile = g.compile_no_lineage_materializer_drop_profile(a, t)
    env = {"g": g, "a": a, "t": t, "p": b"\xab" * 64, "profile": profile}
    tested_stmt = "g.emit_single_if_unrouted_and_materializer_drop(a, t, p)"
    profile_stmt = "g.emit_no_lineage_materializer_drop_profile_python(profile, p)"
    # Interleaved rounds, best of each, so that load on the machine falls on both alike.
    tested = profiled = float("inf")
    for _ in range(5):
        tested = min(tested, ns_per_call(tested_stmt, env, number=50_000, repeat=3))
        profiled = min(profiled, ns_per_call(profile_stmt, env, number=50_000, repeat=3))
    print_table("one pair (source with 8 targets), 64 B (ratio against the tested emit)",
                [("emit_single_if_unrouted_and_materializer_drop (tested pair)", tested),
                 ("emit_no_lineage_materializer_drop_profile_python (profile)", profiled)])


def main():
    first_listing_rows()
    listing_rows()
    point_rows()
    profile_rows()


if __name__ == "__main__":
    main()

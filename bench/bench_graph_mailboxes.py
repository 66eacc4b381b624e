"""Write bindings, mailboxes and ports: each beside the plain emit it builds on, and 10^6 writes into a
mailbox that nothing drains under each overflow policy (memory must stay flat, bounded by the capacity)."""
import gc
import os
import time

from _timing import ns_per_call, print_table

import velmora._velmora_native as vn

P, L, V = vn.Plane, vn.Layer, vn.Variant
PAGE = os.sysconf("SC_PAGESIZE")
PAYLOAD = b"\xab" * 64


def route(stream, plane=P.Read, layer=L.Raw, variant=V.Payload):
    return vn.RouteRef(vn.NamespaceRef(plane, layer, "dev-1"), "motor", stream, variant, vn.SchemaRef("motor", 1))


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / (1 << 20)


def binding_rows():
    plain_g, bound_g = vn.Graph(), vn.Graph()
    plain, bound = route("plain", P.Write, variant=V.Request), route("bound", P.Write, variant=V.Request)
    shadow = [route("bound", P.Write, L.Shadow, v) for v in (V.Desired, V.Reported, V.Effective)]
    bound_g.register_binding("b", vn.WriteBinding(bound, *shadow))
    rows = [("emit on a request route without a binding", ns_per_call("g.emit(r, p)", {"g": plain_g, "r": plain, "p": PAYLOAD}, number=100_000)),
            ("emit on a bound request route (own + mirror)", ns_per_call("g.emit(r, p)", {"g": bound_g, "r": bound, "p": PAYLOAD}, number=100_000))]
    print_table("write binding, 64 B: the mirror should cost at most one more emit (ratio <= 2)", rows)


def mailbox_rows():
    g = vn.Graph()
    plain = route("plain")
    one = g.mailbox("one")
    g.connect(one, route("after-one"))
    chain = [g.mailbox(n) for n in ("c1", "c2", "c3")]
    g.connect(chain[0], chain[1]), g.connect(chain[1], chain[2]), g.connect(chain[2], route("after-chain"))
    into_one, into_chain = one.ingress.write(b"").route, chain[0].ingress.write(b"").route
    rows = [("plain emit, unrouted read route", ns_per_call("g.emit(r, p)", {"g": g, "r": plain, "p": PAYLOAD}, number=100_000)),
            ("emit into a mailbox, egress with one sink (4 envelopes)",
             ns_per_call("g.emit(r, p)", {"g": g, "r": into_one, "p": PAYLOAD}, number=50_000)),
            ("emit into a chain of three mailboxes (10 envelopes)",
             ns_per_call("g.emit(r, p)", {"g": g, "r": into_chain, "p": PAYLOAD}, number=20_000))]
    print_table("mailboxes, 64 B: enqueue + drain + delivery + fan-out (ratios against one plain emit)", rows)
    g2 = vn.Graph()
    r = route("port")
    port = g2.writable_port(r)
    emit = ns_per_call("g.emit(r, p)", {"g": g2, "r": r, "p": PAYLOAD}, number=200_000)
    write = ns_per_call("w.write(p)", {"w": port, "p": PAYLOAD}, number=200_000)
    print_table("WritablePort.write against Graph.emit on the same route, 64 B (target: at most 1.10)",
                [("Graph.emit", emit), ("WritablePort.write", write)])


def flood_rows(writes=1_000_000, capacity=1024):
    print(f"\n{writes:,} writes of 64 B into a mailbox of capacity {capacity} that nothing drains")
    print(f"  {'overflow policy':<16} {'ns/write':>9} {'depth':>6} {'blocked':>9} {'dropped':>9} {'coalesced':>10}"
          f" {'exact':>6}   RSS growth (MiB) at 25, 50, 75, 100%")
    for policy in ("block", "drop_oldest", "drop_newest", "coalesce_latest", "deadline_drop", "spill_to_store",
                   "reject_write"):
        g = vn.Graph()
        m = g.mailbox("m", vn.MailboxDescriptor(capacity, overflow_policy=policy))
        write = m.ingress.write
        gc.collect()
        start, growth = rss_mib(), []
        quarter = writes // 4
        t0 = time.perf_counter_ns()
        for q in range(4):
            for _ in range(quarter):
                write(PAYLOAD)
            growth.append(rss_mib() - start)
        ns = (time.perf_counter_ns() - t0) / writes
        counters = (m.blocked_writes(), m.dropped_messages(), m.coalesced_messages())
        exact = m.depth() == capacity and sum(counters) == writes - capacity
        print(f"  {policy:<16} {ns:>9.1f} {m.depth():>6} {counters[0]:>9} {counters[1]:>9} {counters[2]:>10}"
              f" {str(exact):>6}   " + ", ".join(f"{x:.1f}" for x in growth))


def main():
    binding_rows()
    mailbox_rows()
    flood_rows()


if __name__ == "__main__":
    main()

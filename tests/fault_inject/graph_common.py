"""What the graph's failing-allocation sweeps share: routes, how a call is made and what it raised, and the
read side of a graph as one comparable value."""

import velmora._velmora_native as vn

P, L, V = vn.Plane, vn.Layer, vn.Variant


def route(stream, plane=P.Read, layer=L.Raw, variant=V.Payload, schema="motor"):
    return vn.RouteRef(vn.NamespaceRef(plane, layer, "dev-1"), "motor", stream, variant, vn.SchemaRef(schema, 1))


def shadow(variant):
    return route("w", P.Write, L.Shadow, variant)


R = route  # a fresh route object, so that no call reuses a key the graph already holds


def envelope_view(e):
    return None if e is None else (e.route.display(), e.seq_source, e.payload_id)


def read_side(g, boxes):
    """Everything the read side shows of any graph, and of the mailboxes named."""
    out = {"catalog": [r.display() for r in g.catalog()], "topology": g.topology(), "validate": g.validate_graph(),
           "violations": g.retention_violations()}
    out["credit"] = [(c.route_display, c.credit_class, c.available, c.blocked_senders, c.dropped_messages,
                      c.largest_queue_depth) for c in g.credit_snapshot()]
    out["retention"] = [(s.route_display, s.latest_seq_source, s.replay_count, s.payload_count, s.history_limit)
                        for s in g.retention_snapshot()]
    out["routes"] = [(envelope_view(g.latest(r)), [envelope_view(e) for e in g.replay(r)],
                      [g.payload_by_id(e.payload_id) for e in g.replay(r)], g.retained_payload_count(r),
                      g.describe_route(r).payload_open_policy) for r in g.catalog()]
    out["boxes"] = [(b.name(), b.depth(), b.available_credit(), b.blocked_writes(), b.dropped_messages(),
                     b.coalesced_messages(), b.delivered_messages()) for b in boxes]
    return out


def outcome(fn, args):
    """What fn(*args) raised, or None. The call goes straight into the extension, through no Python frame of
    its own: CPython may lose an error when memory runs out while it clears a frame that raised."""
    try:
        fn(*args)
        return None
    except BaseException as error:  # reported, not swallowed: the parent fails on what it does not expect
        return error


def split(prepared):
    """The callable and the tuple of its arguments."""
    return prepared[0], tuple(prepared[1:])


def described(error):
    """An outcome as a text ("MemoryError", or the type and text of anything else), made once disarmed."""
    if error is None:
        return None
    if type(error) is MemoryError:
        return "MemoryError"
    return f"{type(error).__name__}: {error}"

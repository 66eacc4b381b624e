"""What the graph's failing-allocation sweeps share: routes, how a call is made and what it raised, and the
whole state of a graph as one comparable value."""

import velmora._velmora_native as vn

P, L, V = vn.Plane, vn.Layer, vn.Variant


def route(stream, plane=P.Read, layer=L.Raw, variant=V.Payload, schema="motor"):
    return vn.RouteRef(vn.NamespaceRef(plane, layer, "dev-1"), "motor", stream, variant, vn.SchemaRef(schema, 1))


def shadow(variant):
    return route("w", P.Write, L.Shadow, variant)


R = route  # a fresh route object, so that no call reuses a key the graph already holds


def whole_state(g):
    """Every field of the graph a call can change (its routes' records, envelopes, stores and audit lists, the
    routed flags, the connections, the mailboxes' queues and counters, the loops), as the engine dumps it
    through the development build's test hook: two graphs made by the same calls dump the same text."""
    return g._state_dump()


def difference(a, b):
    """The first lines where two dumps differ, for the report of a failure."""
    if not isinstance(a, str) or not isinstance(b, str):
        return None
    pairs = [(x, y) for x, y in zip(a.splitlines(), b.splitlines()) if x != y]
    return pairs[:3] or [len(a.splitlines()), len(b.splitlines())]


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

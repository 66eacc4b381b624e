"""The values tests/test_robustness.py calls the extension with: a table of hostile argument values, and
tables of valid constructor and method arguments, used to build objects and to reach deep into a call with
one hostile argument among valid ones."""

import itertools
import math
import os
import sys
import types

import velmora._velmora_native as vn
from conftest import Index

# ---------------------------------------------------------------------------------------------------------
# Hostile values

# KeyboardInterrupts raised by the hostile values of the current top-level call.
FIRED = []
# What a re-entering value calls back into (the callable under test, with valid arguments), or None.
REENTRY = [None]


def _raiser(exc_type, what):
    def raise_(self, *args):
        exc = exc_type(f"hostile {what}")
        if exc_type is KeyboardInterrupt:
            FIRED.append(exc)
        raise exc

    return raise_


def raising_object(dunder, exc_type):
    cls = type(f"{dunder.strip('_')}_raises_{exc_type.__name__}", (), {dunder: _raiser(exc_type, dunder)})
    return cls()


class BadLenList(list):
    def __len__(self):
        raise ValueError("hostile __len__")


class HugeLenList(list):
    def __len__(self):
        return sys.maxsize


class KeyboardIterList(list):
    def __iter__(self):
        _raiser(KeyboardInterrupt, "__iter__")(self)


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class IntSub(int):
    pass


class Reenter:
    """Calls back into the callable under test from every conversion hook, then answers 1."""

    active = False

    def _reenter(self):
        if REENTRY[0] is not None and not Reenter.active:
            Reenter.active = True
            try:
                REENTRY[0]()
            finally:
                Reenter.active = False

    def __index__(self):
        self._reenter()
        return 1

    def __float__(self):
        self._reenter()
        return 1.0

    def __bool__(self):
        self._reenter()
        return True

    def __len__(self):
        self._reenter()
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        self._reenter()
        return 1


class ClearsOwner:
    """An integer-like value that empties the container holding it while it is being converted."""

    def __init__(self):
        self.owner = None

    def __index__(self):
        if self.owner is not None:
            self.owner.clear()
        return 1

    def __float__(self):
        return float(self.__index__())

    def __bool__(self):
        return bool(self.__index__())

    def __iter__(self):
        return iter([self.__index__()])


class FreshItems(list):
    """A sequence whose iterator makes every item anew: only the reader holds an item it was handed, so a
    reader that keeps a borrowed pointer to it reads freed memory."""

    def __init__(self, make, n=3):
        super().__init__([None] * n)
        self.make = make

    def __iter__(self):
        return (self.make() for _ in range(len(self)))

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self.make() for _ in range(len(self))[i]]
        if not -len(self) <= i < len(self):
            raise IndexError(i)
        return self.make()


class Fresh:
    """A hostile value that changes itself when used: made anew for every call."""

    def __init__(self, make):
        self.make = make


def realize(value):
    return value.make() if isinstance(value, Fresh) else value


def _clearing_list():
    item = ClearsOwner()
    holder = [1, item, 2, ClearsOwner()]
    item.owner = holder
    return holder


def _clearing_dict():
    item = ClearsOwner()
    holder = {"a": item, "b": 2, "c": "x"}
    item.owner = holder
    return holder


def _fake_numpy_bool(bool_impl):
    body = {"__module__": "numpy"}
    if bool_impl is not None:
        body["__bool__"] = bool_impl
    return type("bool_", (), body)()


def hostile_values():
    """(label, value) pairs; a Fresh value is made anew for every call that uses it."""
    values = [
        ("None", None), ("True", True), ("False", False), ("0", 0), ("1", 1), ("-1", -1), ("2**31", 2**31),
        ("2**32", 2**32), ("2**63-1", 2**63 - 1), ("2**63", 2**63), ("2**64-1", 2**64 - 1), ("2**64", 2**64),
        ("-2**63", -2**63), ("-2**63-1", -2**63 - 1), ("10**100", 10**100), ("-10**100", -10**100),
        ("IntSub(7)", IntSub(7)), ("Index(3)", Index(3)), ("Index(-1)", Index(-1)), ("Index(2**64)", Index(2**64)),
        ("0.0", 0.0), ("-0.0", -0.0), ("1.5", 1.5), ("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf),
        ("1e308", 1e308), ("5e-324", 5e-324), ("1j", 1j),
        ("''", ""), ("' '", " "), ("'\\t\\n'", "\t\n"), ("'\\u3000'", "\u3000"), ("lone surrogate", "\udc80"),
        ("'a\\x00b'", "a\x00b"), ("'é'", "é"), ("quotes", "\"'\\"), ("'x'", "x"), ("'*'", "*"),
        ("'x'*100000", "x" * 100_000), ("StrSub", StrSub("sub")), ("'SELECT 1'", "SELECT 1"),
        ("nested SQL", "SELECT " + "(" * 3000 + "1" + ")" * 3000), ("'WITH'", "WITH"),
        ("'SELECT :a, ?'", "SELECT :a, ?"), ("two statements", "SELECT 1; SELECT 2"),
        ("b''", b""), ("b'x'", b"x"), ("b'\\xff\\xfe'", b"\xff\xfe"), ("b'\\x00'*4096", b"\x00" * 4096),
        ("BytesSub", BytesSub(b"sub")), ("bytearray(b'ab')", bytearray(b"ab")), ("bytearray()", bytearray()),
        ("memoryview", memoryview(b"abc")),
        ("[]", []), ("()", ()), ("mixed list", [1, "a", None, 2.5, b"x", [2]]), ("[0, 255]", [0, 255]),
        ("[256]", [256]), ("[-1]", [-1]), ("range(256) list", list(range(256))), ("(1.0, 2.0)", (1.0, 2.0)),
        ("[nan]", [math.nan]), ("[2.0, 1.0]", [2.0, 1.0]), ("('a', 'b')", ("a", "b")),
        ("range(2**64, 2**64+3)", range(2**64, 2**64 + 3)), ("list clearing itself", Fresh(_clearing_list)),
        ("BadLenList", BadLenList([1, 2])), ("HugeLenList", HugeLenList([1, 2])), ("HugeLenList()", HugeLenList()),
        ("KeyboardIterList", KeyboardIterList([1])), ("Reenter", Reenter()), ("[Reenter]", [Reenter()]),
        ("{}", {}), ("{'a': 1}", {"a": 1}), ("{1: 2}", {1: 2}), ("{'': None}", {"": None}),
        ("{':a': 2**70}", {":a": 2**70}), ("{'a': [1, 'x']}", {"a": [1, "x"]}), ("{'a': nan}", {"a": math.nan}),
        ("dict clearing itself", Fresh(_clearing_dict)), ("{'a': object()}", {"a": object()}),
        ("set()", set()), ("object()", object()), ("type Graph", vn.Graph), ("function", len),
        ("numpy-like True", _fake_numpy_bool(lambda self: True)),
        ("numpy-like without __bool__", _fake_numpy_bool(None)),
        ("numpy-like __bool__ -> KeyboardInterrupt", _fake_numpy_bool(_raiser(KeyboardInterrupt, "__bool__"))),
        ("numpy-like __bool__ -> 'x'", _fake_numpy_bool(lambda self: "x")),
    ]
    for dunder in ("__index__", "__float__", "__bool__"):
        for exc_type in (TypeError, ValueError, KeyboardInterrupt):
            values.append((f"{dunder} raises {exc_type.__name__}", raising_object(dunder, exc_type)))
    for dunder in ("__eq__", "__hash__", "__len__", "__iter__"):
        for exc_type in (ValueError, KeyboardInterrupt):
            values.append((f"{dunder} raises {exc_type.__name__}", raising_object(dunder, exc_type)))
    for exc_type in (ValueError, KeyboardInterrupt):
        str_type = type(f"StrWithRaisingHash{exc_type.__name__}", (str,),
                        {"__hash__": _raiser(exc_type, "__hash__"), "__eq__": _raiser(exc_type, "__eq__")})
        values.append((f"str whose __hash__ and __eq__ raise {exc_type.__name__}", str_type("topic")))
    ki_index = raising_object("__index__", KeyboardInterrupt)
    values += [("[__index__ raises KeyboardInterrupt]", [0, ki_index]),
               ("{'a': __index__ raises KeyboardInterrupt}", {"a": ki_index})]
    return values


# ---------------------------------------------------------------------------------------------------------
# Valid arguments

def routes():
    P, L, V = vn.Plane, vn.Layer, vn.Variant
    schema = vn.SchemaRef("motor", 1)

    def route(plane, layer, stream, variant):
        return vn.RouteRef(vn.NamespaceRef(plane, layer, "dev-1"), "motor", stream, variant, schema)

    return types.SimpleNamespace(
        schema=schema, a=route(P.Read, L.Raw, "speed", V.Payload), b=route(P.Read, L.Raw, "torque", V.Payload),
        request=route(P.Write, L.Raw, "speed", V.Request), desired=route(P.Write, L.Shadow, "speed", V.Desired),
        reported=route(P.Write, L.Shadow, "speed", V.Reported),
        effective=route(P.Write, L.Shadow, "speed", V.Effective), ack=route(P.Write, L.Shadow, "speed", V.Ack))


_names = itertools.count()


def fresh(prefix):
    return lambda: f"{prefix}-{next(_names)}"


def constructor_args(r, pool):
    """Valid constructor arguments per class: (args, kwargs) built from the routes and the objects so far."""
    lock_name = f"fuzz-{os.getpid()}"
    return {
        "NamespaceRef": ((vn.Plane.Read, vn.Layer.Raw, "dev-1"), {}),
        "SchemaRef": (("motor", 1), {}),
        "RouteRef": ((vn.NamespaceRef(vn.Plane.Read, vn.Layer.Raw, "dev-1"), "motor", "speed", vn.Variant.Payload,
                      r.schema), {}),
        "ProducerRef": (("producer", vn.ProducerKind.Device), {}),
        "RuntimeRef": (("runtime",), {}),
        "ClockDomainRef": (("clock",), {}),
        "PayloadRef": (("payload-1", 3, "raw", b"abc"), {}),
        "TaintMark": ((vn.TaintDomain.Time, "value", "origin"), {}),
        "WriteBinding": ((r.request, r.desired, r.reported, r.effective, r.ack), {}),
        "MailboxDescriptor": ((4, "mpsc_serial", "fifo", "drop_oldest"), {}),
        "ArchitecturePad": (("pad", "topic", "input"), {}),
        "ArchitectureRelay": (("relay", "a", "b"), {}),
        "ArchitectureVia": (("via", "a", "b", "edge"), {}),
        "ArchitectureRegulator": (("regulator", "policy", 5), {}),
        "ArchitectureGround": (("ground", "reason"), {}),
        "ArchitectureProbe": (("probe", "a"), {}),
        "ArchitectureCapacitor": (("capacitor", "a", "b", 2, "here"), {}),
        "ArchitectureResistor": (("resistor", "edge", "policy", 3), {}),
        "ClockCalibrationSample": ((100, 150, 20.5), {}),
        "SystemTimeProvider": ((), {}),
        # A closed local port and a short time-out: a reading fails fast and never leaves the machine.
        "NtpTimeProvider": (("127.0.0.1",), {"port": 9, "timeout_ms": 20}),
        "MonotonicLogicalClock": ((), {}),
        "Clock": ((), {}),
        "CalibratedClock": (([vn.ClockCalibrationSample(0, 10), vn.ClockCalibrationSample(10, 30)],), {}),
        "FlatBufferField": (("speed", 0, "float64"), {}),
        "FlatBufferTable": (("Motor", [pool["FlatBufferField"]] if "FlatBufferField" in pool else []), {}),
        "DataStreamProcessor": ((), {"retained_messages": 8}),
        "ObservabilityRuntime": ((), {"retained_records": 8}),
        "PubSubRuntime": ((), {"name": "fuzz", "retained_messages": 8}),
        "PubSubMessage": (("topic", b"payload", 0), {}),
        "InMemoryPubSub": ((), {"retained_messages": 8}),
        "VelmoraLock": ((lock_name,), {}),
        "ControlLoop": (("loop", [r.a], r.request), {}),
        "Graph": ((), {}),
    }


def method_args(r, pool):
    """Valid values of method parameters, looked up as "Class.method.param", "method.param", then "param".
    A callable value is called for every use. Parameters with a default are left out unless listed here
    under their full key."""
    msg = pool.get("PubSubMessage")
    return {
        "route": r.a, "source_route": r.a, "target_route": r.b, "payload": b"payload", "producer": None,
        "trace_id": "trace", "causality_id": "cause", "profile": lambda: pool.get("NoLineageMaterializerDropProfile"),
        "_profile": lambda: pool.get("NoLineageMaterializerDropProfile"),
        "latest_replay_policy": "latest", "durability_class": "memory", "replay_window": "window",
        "payload_retention_policy": "bounded_history", "source_seq_source": 1,
        "register_binding.name": "binding", "binding": lambda: pool.get("WriteBinding"),
        "mailbox.name": fresh("mailbox"), "descriptor": lambda: pool.get("MailboxDescriptor"),
        "source": r.a, "sink": r.b, "loop_ref": lambda: pool.get("ControlLoop"), "tick_control_loop.name": "loop",
        "payload_id": "payload-1", "taints": lambda: [pool["TaintMark"]] if "TaintMark" in pool else [],
        "epoch": 1, "message": msg, "messages": [msg] if msg is not None else [],
        "sql": "SELECT topic, offset FROM stream_messages", "parse_sql_statement.sql": "SELECT a FROM t WHERE b = 1",
        "query_one.sql": "SELECT count(*) AS n FROM stream_messages",
        "topic": "topic", "record_histogram.name": "metric", "value": 1.5, "buckets": [1.0, 2.0],
        "severity_text": "INFO", "logger_name": "fuzz", "body": "body", "pad_name": "pad",
        "table": lambda: pool.get("FlatBufferTable"), "subscription": "subscription-1",
        "unsubscribe.subscription": "no-such-subscription",
        "VelmoraLock.take.blocking": False, "for_resource.name": f"fuzz-{os.getpid()}",
        "_exc_type": None, "_exc": None, "_traceback": None,
    }

"""Module frame: the module object, __all__, and the facts every class carries."""
import subprocess
import sys
import textwrap
import weakref

import pytest

import velmora._velmora_native as vn

CLASSES = [
    "Plane", "Layer", "Variant", "ProducerKind", "TaintDomain", "NamespaceRef", "SchemaRef", "RouteRef",
    "ProducerRef", "RuntimeRef", "ClockDomainRef", "PayloadRef", "TaintMark", "ScheduleGuard", "ClosedEnvelope",
    "OpenedEnvelope", "PortDescriptor", "ReadablePort", "WritablePort", "WriteBinding", "MailboxDescriptor",
    "CreditSnapshot", "RetentionSnapshot", "NoLineageMaterializerDropProfile", "ArchitecturePad",
    "ArchitectureRelay", "ArchitectureVia", "ArchitectureRegulator", "ArchitectureGround", "ArchitectureProbe",
    "ArchitectureCapacitor", "ArchitectureResistor", "ClockCalibrationSample", "SystemTimeProvider",
    "NtpTimeProvider", "MonotonicLogicalClock", "Clock", "CalibratedClock", "FlatBufferField", "FlatBufferTable",
    "DataStreamRecord", "DataStreamProcessor", "LogRecordEnvelope", "MetricHistogramRecord",
    "ObservabilityRuntime", "PubSubRuntime", "PubSubMessage", "PubSubSubscription", "PubSubDelivery",
    "InMemoryPubSub", "VelmoraLock", "VelmoraLockLease", "Mailbox", "ControlLoop", "Graph",
]

# Text signatures of the classes that have a constructor; every other class cannot be instantiated.
CONSTRUCTORS = {
    "NamespaceRef": "(plane, layer, owner)",
    "SchemaRef": "(schema_id, version)",
    "RouteRef": "(namespace, family, stream, variant, schema)",
    "ProducerRef": "(producer_id, kind)",
    "RuntimeRef": "(runtime_id)",
    "ClockDomainRef": "(clock_domain_id)",
    "PayloadRef": "(payload_id, logical_length_bytes=0, codec_id=..., inline_bytes=...)",
    "TaintMark": "(domain, value_id, origin_id)",
    "WriteBinding": "(request, desired, reported, effective, ack=None)",
    "MailboxDescriptor": "(capacity=128, delivery_mode=..., ordering_policy=..., overflow_policy=...)",
    "ArchitecturePad": "(name, topic, direction=...)",
    "ArchitectureRelay": "(name, source, target)",
    "ArchitectureVia": "(name, source, target, boundary)",
    "ArchitectureRegulator": "(name, policy, limit=None)",
    "ArchitectureGround": "(name, reason)",
    "ArchitectureProbe": "(name, target)",
    "ArchitectureCapacitor": "(name, source, target, capacity=1, location=None)",
    "ArchitectureResistor": "(name, boundary, policy, limit=None)",
    "ClockCalibrationSample": "(observed_ns, reference_ns, temperature_c=None)",
    "SystemTimeProvider": "()",
    "NtpTimeProvider": "(server, *, port=123, timeout_ms=1000)",
    "MonotonicLogicalClock": "()",
    "Clock": "()",
    "CalibratedClock": "(samples)",
    "FlatBufferField": "(name, index, field_type)",
    "FlatBufferTable": "(name, fields)",
    "DataStreamProcessor": "(*, retained_messages=1024)",
    "ObservabilityRuntime": "(*, retained_records=1024)",
    "PubSubRuntime": "(*, name=..., retained_messages=1024)",
    "PubSubMessage": "(topic, payload, offset=0)",
    "InMemoryPubSub": "(*, retained_messages=1024)",
    "VelmoraLock": "(name)",
    "ControlLoop": "(name, read_routes, write_request)",
    "Graph": "()",
}

UNHASHABLE = {"Plane", "Layer", "Variant", "ProducerKind", "TaintDomain", "ArchitecturePad"}


def test_all_lists_functions_then_classes_in_registration_order():
    assert vn.__all__ == ["bridge_version", "parse_sql_statement"] + CLASSES
    for name in vn.__all__:
        assert hasattr(vn, name)
    assert not hasattr(vn, "InternalFault")


def test_module_documentation_and_functions():
    assert vn.__doc__ == ""
    assert vn.bridge_version() == "0.1.42"
    assert vn.bridge_version.__self__ is vn
    assert vn.bridge_version.__module__ == "velmora._velmora_native"
    assert vn.bridge_version.__text_signature__ == "()"
    assert vn.bridge_version.__doc__ is None
    assert vn.parse_sql_statement.__text_signature__ == "(sql)"
    assert vn.parse_sql_statement.__self__ is vn
    with pytest.raises(TypeError, match="takes no arguments"):
        vn.bridge_version(1)


@pytest.mark.parametrize("name", CLASSES)
def test_class_table_facts(name):
    cls = getattr(vn, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "velmora._velmora_native"
    assert "__dict__" not in dir(cls)
    if name in CONSTRUCTORS:
        assert cls.__doc__ == ""
        assert cls.__text_signature__ == CONSTRUCTORS[name]
    else:
        assert cls.__doc__ is None
        with pytest.raises(TypeError, match="cannot create"):
            cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert (cls.__hash__ is None) == (name in UNHASHABLE)


def test_instances_have_no_dict_and_no_weakref():
    route = make_route()
    for obj in (route, route.namespace, route.schema, vn.Plane.Read):
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def make_route():
    ns = vn.NamespaceRef(vn.Plane.Write, vn.Layer.Shadow, "dev-1")
    return vn.RouteRef(ns, "motor", "speed", vn.Variant.Desired, vn.SchemaRef("motor.speed", 3))


def run_child(code):
    """Runs code in a fresh interpreter with the same import path; returns its stdout."""
    out = subprocess.run([sys.executable, "-c", child_prelude() + textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def child_prelude():
    import os
    pkg = os.environ.get("VELMORA_PKG")
    return f"import sys\nsys.path.insert(0, {pkg!r})\n" if pkg else ""


def test_reimport_gives_new_module_with_the_same_type_objects():
    out = run_child("""
        import sys
        import velmora._velmora_native as first
        del sys.modules["velmora._velmora_native"]
        import importlib
        second = importlib.import_module("velmora._velmora_native")
        print(first is second, first.Graph is second.Graph, first.Plane.Read is second.Plane.Read,
              first.bridge_version is second.bridge_version)
    """)
    assert out.split() == ["False", "True", "True", "False"]


def test_object_built_behind_the_constructor_is_refused_not_crashed():
    # The types are mutable, so __new__ can be replaced; an object made that way has no native value and
    # every entry must refuse it as a foreign object instead of reading uninitialised memory.
    out = run_child("""
        import velmora._velmora_native as vn
        for cls in (vn.RouteRef, vn.Mailbox):
            cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
        r = vn.RouteRef()
        texts = []
        for action in (r.display, lambda: hash(r), lambda: repr(r), lambda: r.family):
            try:
                action()
            except TypeError as e:
                texts.append(str(e))
        m = vn.Mailbox()
        del r, m
        print("|".join(texts))
    """)
    assert out.strip().split("|") == ["'RouteRef' object is not an instance of 'RouteRef'"] * 4

"""Module frame: the module object, __all__, and the facts every class carries."""
import textwrap
import weakref

import pytest

import velmora._velmora_native as vn
from conftest import assert_cannot_be_instantiated, run_python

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
        assert_cannot_be_instantiated(cls)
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
    out = run_python("-c", textwrap.dedent(code), timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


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


# Text signatures of the callables with parameters: the same literal is the binding's parameter description.
SIGNATURES = [
    (None, 'parse_sql_statement', 'parse_sql_statement(sql)'),
    ('NamespaceRef', '__new__', 'NamespaceRef(plane, layer, owner)'),
    ('SchemaRef', '__new__', 'SchemaRef(schema_id, version)'),
    ('RouteRef', '__new__', 'RouteRef(namespace, family, stream, variant, schema)'),
    ('ProducerRef', '__new__', 'ProducerRef(producer_id, kind)'),
    ('RuntimeRef', '__new__', 'RuntimeRef(runtime_id)'),
    ('ClockDomainRef', '__new__', 'ClockDomainRef(clock_domain_id)'),
    ('PayloadRef', '__new__', 'PayloadRef(payload_id, logical_length_bytes=0, codec_id=..., inline_bytes=...)'),
    ('TaintMark', '__new__', 'TaintMark(domain, value_id, origin_id)'),
    ('ScheduleGuard', 'not_before_epoch', 'not_before_epoch(epoch)'),
    ('ScheduleGuard', 'wait_for_ack', 'wait_for_ack(route)'),
    ('ClosedEnvelope', 'with_taints', 'with_taints($self, taints)'),
    ('WriteBinding', '__new__', 'WriteBinding(request, desired, reported, effective, ack=None)'),
    ('MailboxDescriptor', '__new__', 'MailboxDescriptor(capacity=128, delivery_mode=..., ordering_policy=..., overflow_policy=...)'),
    ('ArchitecturePad', '__new__', 'ArchitecturePad(name, topic, direction=...)'),
    ('ArchitectureRelay', '__new__', 'ArchitectureRelay(name, source, target)'),
    ('ArchitectureVia', '__new__', 'ArchitectureVia(name, source, target, boundary)'),
    ('ArchitectureRegulator', '__new__', 'ArchitectureRegulator(name, policy, limit=None)'),
    ('ArchitectureGround', '__new__', 'ArchitectureGround(name, reason)'),
    ('ArchitectureProbe', '__new__', 'ArchitectureProbe(name, target)'),
    ('ArchitectureCapacitor', '__new__', 'ArchitectureCapacitor(name, source, target, capacity=1, location=None)'),
    ('ArchitectureResistor', '__new__', 'ArchitectureResistor(name, boundary, policy, limit=None)'),
    ('ClockCalibrationSample', '__new__', 'ClockCalibrationSample(observed_ns, reference_ns, temperature_c=None)'),
    ('SystemTimeProvider', '__new__', 'SystemTimeProvider()'),
    ('NtpTimeProvider', '__new__', 'NtpTimeProvider(server, *, port=123, timeout_ms=1000)'),
    ('MonotonicLogicalClock', '__new__', 'MonotonicLogicalClock()'),
    ('Clock', '__new__', 'Clock()'),
    ('CalibratedClock', '__new__', 'CalibratedClock(samples)'),
    ('FlatBufferField', '__new__', 'FlatBufferField(name, index, field_type)'),
    ('FlatBufferTable', '__new__', 'FlatBufferTable(name, fields)'),
    ('DataStreamProcessor', '__new__', 'DataStreamProcessor(*, retained_messages=1024)'),
    ('ObservabilityRuntime', '__new__', 'ObservabilityRuntime(*, retained_records=1024)'),
    ('ObservabilityRuntime', 'record_histogram', 'record_histogram($self, name, value, *, unit=..., attributes_json=..., timestamp_ns=None)'),
    ('ObservabilityRuntime', 'set_buckets', 'set_buckets($self, buckets)'),
    ('ObservabilityRuntime', 'record_log', 'record_log($self, severity_text, logger_name, body, *, file_path=..., line_number=0, attributes_json=..., timestamp_ns=None)'),
    ('PubSubRuntime', '__new__', 'PubSubRuntime(*, name=..., retained_messages=1024)'),
    ('PubSubMessage', '__new__', 'PubSubMessage(topic, payload, offset=0)'),
    ('InMemoryPubSub', '__new__', 'InMemoryPubSub(*, retained_messages=1024)'),
    ('InMemoryPubSub', 'subscribe', 'subscribe($self, topic, *, name=None, replay_from_beginning=False)'),
    ('InMemoryPubSub', 'unsubscribe', 'unsubscribe($self, subscription)'),
    ('InMemoryPubSub', 'publish', 'publish($self, topic, payload)'),
    ('InMemoryPubSub', 'poll', 'poll($self, subscription, *, max_messages=None)'),
    ('InMemoryPubSub', 'latest', 'latest($self, topic=None)'),
    ('VelmoraLock', '__new__', 'VelmoraLock(name)'),
    ('VelmoraLock', 'for_resource', 'for_resource(name)'),
    ('VelmoraLock', 'take', 'take($self, *, owner=None, blocking=True)'),
    ('VelmoraLockLease', '__exit__', '__exit__($self, _exc_type, _exc, _traceback)'),
    ('ControlLoop', '__new__', 'ControlLoop(name, read_routes, write_request)'),
    ('Graph', '__new__', 'Graph()'),
    ('Graph', 'configure_retention', 'configure_retention($self, route, latest_replay_policy, durability_class, replay_window, payload_retention_policy, history_limit=None)'),
    ('Graph', 'emit', 'emit($self, route, payload, producer=None, control_epoch=None)'),
    ('Graph', 'emit_single_if_unrouted', 'emit_single_if_unrouted($self, route, payload, producer=None, control_epoch=None)'),
    ('Graph', 'emit_single_if_unrouted_drop', 'emit_single_if_unrouted_drop($self, route, payload, producer=None, control_epoch=None)'),
    ('Graph', 'emit_single_if_unrouted_and_materializer_drop', 'emit_single_if_unrouted_and_materializer_drop($self, route, target_route, payload, producer=None, control_epoch=None)'),
    ('Graph', 'emit_single_if_unrouted_and_materializer_drop_python', 'emit_single_if_unrouted_and_materializer_drop_python($self, route, target_route, payload)'),
    ('Graph', 'emit_single_if_unrouted_with_lineage_no_parents', 'emit_single_if_unrouted_with_lineage_no_parents($self, route, payload, producer=None, control_epoch=None, trace_id=None, causality_id=None, correlation_id=None)'),
    ('Graph', 'emit_single_if_unrouted_with_lineage_no_parents_and_materializers', 'emit_single_if_unrouted_with_lineage_no_parents_and_materializers($self, route, payload, producer=None, control_epoch=None, trace_id=None, causality_id=None, correlation_id=None)'),
    ('Graph', 'emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop', 'emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop($self, route, payload, producer=None, control_epoch=None, trace_id=None, causality_id=None, correlation_id=None)'),
    ('Graph', 'emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python', 'emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python($self, route, payload, trace_id=None, causality_id=None, correlation_id=None)'),
    ('Graph', 'emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python', 'emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python($self, route, payload, trace_id, causality_id, correlation_id=None)'),
    ('Graph', 'emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python', 'emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python($self, route, target_route, payload, trace_id, causality_id, correlation_id=None)'),
    ('Graph', 'register_materialize_bytes', 'register_materialize_bytes($self, source_route, target_route)'),
    ('Graph', 'connect', 'connect($self, source, sink)'),
    ('Graph', 'disconnect', 'disconnect($self, source, sink)'),
    ('Graph', 'compile_no_lineage_materializer_drop_profile', 'compile_no_lineage_materializer_drop_profile($self, route, target_route)'),
    ('Graph', 'release_no_lineage_materializer_drop_profile', 'release_no_lineage_materializer_drop_profile($self, _profile)'),
    ('Graph', 'emit_no_lineage_materializer_drop_profile_python', 'emit_no_lineage_materializer_drop_profile_python($self, profile, payload)'),
    ('Graph', 'materialize_bytes_one_parent', 'materialize_bytes_one_parent($self, source_route, source_seq_source, target_route, producer=None)'),
    ('Graph', 'unregister_materialize_bytes', 'unregister_materialize_bytes($self, source_route, target_route)'),
    ('Graph', 'describe_route', 'describe_route($self, route)'),
    ('Graph', 'latest', 'latest($self, route)'),
    ('Graph', 'replay', 'replay($self, route)'),
    ('Graph', 'retained_payload_count', 'retained_payload_count($self, route)'),
    ('Graph', 'payload_by_id', 'payload_by_id($self, payload_id)'),
    ('Graph', 'retention_snapshot', 'retention_snapshot($self, route=None)'),
]


@pytest.mark.parametrize("owner, name, signature", SIGNATURES, ids=lambda x: str(x)[:40])
def test_callable_text_signatures(owner, name, signature):
    if owner is None:
        target = getattr(vn, name)
    elif name == "__new__":
        target = getattr(vn, owner)
    else:
        target = getattr(getattr(vn, owner), name)
        assert target.__doc__ is None
    assert target.__text_signature__ == signature[signature.index("("):]


@pytest.mark.parametrize("owner, name", [
    ("RouteRef", "display"), ("ClosedEnvelope", "close"), ("OpenedEnvelope", "close"),
    ("SystemTimeProvider", "now_ns"), ("NtpTimeProvider", "now_ns"), ("CalibratedClock", "now_ns"),
    ("MonotonicLogicalClock", "tick"), ("Clock", "tick"), ("ObservabilityRuntime", "metrics"),
    ("ObservabilityRuntime", "logs"), ("InMemoryPubSub", "topic_offsets"), ("VelmoraLockLease", "release"),
    ("VelmoraLockLease", "__enter__"), ("Graph", "lineage_intern_value_count"), ("Graph", "catalog"),
    ("Graph", "retention_violations"), ("Graph", "topology"), ("Graph", "validate_graph"), ("Graph", "credit_snapshot"),
])
def test_methods_without_parameters_show_only_self(owner, name):
    method = getattr(getattr(vn, owner), name)
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ is None


def test_method_self_of_another_class_is_refused_by_the_interpreter():
    with pytest.raises(TypeError, match="doesn't apply to a 'str' object"):
        vn.RouteRef.display("x")


def test_quoting_a_text_runs_no_python_code():
    # The Unicode database behind the quoted form is loaded when the module executes. Quoting later must not
    # import it: an import runs Python code, and an interrupt raised there would have to be swallowed.
    out = run_child("""
        import sys, types
        import velmora._velmora_native as vn
        fake = types.ModuleType("unicodedata")
        def category(ch):
            raise KeyboardInterrupt
        fake.category = category
        sys.modules["unicodedata"] = fake
        print(repr(vn.ArchitectureGround("g", "no \\u200b consumer")))
    """)
    assert out.strip() == 'Ground(name="g", reason="no \\u{200b} consumer")'

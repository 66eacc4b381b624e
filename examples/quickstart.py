"""A short tour of Velmora: routes, a small graph, pub-sub, observability, clocks and a named lock."""
import struct

from velmora import (
    ArchitectureCapacitor, ArchitecturePad, ArchitectureRelay, CalibratedClock, Clock, ClockCalibrationSample,
    ControlLoop, DataStreamProcessor, FlatBufferField, FlatBufferTable, Graph, InMemoryPubSub, PubSubMessage,
    PubSubRuntime, MailboxDescriptor, WriteBinding, Layer, NamespaceRef, ObservabilityRuntime, PayloadRef, Plane, ProducerKind,
    ProducerRef, RouteRef, SchemaRef, SystemTimeProvider, TaintDomain, TaintMark, Variant, VelmoraLock,
    bridge_version, parse_sql_statement,
)

print("velmora", bridge_version())

# --- Routes: a route names one stream; it is validated when built and hashes the same in every process ---
speed_setpoint = RouteRef(NamespaceRef(Plane.Write, Layer.Shadow, "dev-1"), "motor", "speed", Variant.Desired,
                          SchemaRef("motor.speed", 3))
print(speed_setpoint, "hash", hash(speed_setpoint))
try:
    RouteRef(NamespaceRef(Plane.Read, Layer.Shadow, "dev-1"), "motor", "speed", Variant.Meta, SchemaRef("m", 1))
except ValueError as error:
    print("refused:", error)

# --- Value classes: producers, taint marks, payload references, an architecture description ---
producer = ProducerRef("sensor-7", ProducerKind.Device)
mark = TaintMark(TaintDomain.Trust, "UNSIGNED_FIRMWARE", "sensor-7")
print(producer.producer_id, producer.kind, mark.domain.value, mark.value_id)
print(PayloadRef("frame-1", 12).codec_id)  # leaving codec_id out means "identity"; None would be refused
inlet = ArchitecturePad("inlet", "sensors/raw", "input")
relay = ArchitectureRelay("clean", "sensors/raw", "sensors/clean")
buffer = ArchitectureCapacitor("smooth", "sensors/clean", "dashboard", capacity=64)
print(inlet, relay, buffer.capacity, inlet == ArchitecturePad("inlet", "sensors/raw", "input"))


# --- A graph: emit into routes, fan out along a connection, copy bytes through a materializer ---
def stream(name):
    return RouteRef(NamespaceRef(Plane.Read, Layer.Raw, "dev-1"), "motor", name, Variant.Payload,
                    SchemaRef("motor", 1))


graph = Graph()
speed, dashboard, raw, archive = stream("speed"), stream("dashboard"), stream("raw"), stream("archive")
graph.connect(speed, dashboard)                 # an emit on speed is copied to dashboard (one hop)
graph.register_materialize_bytes(raw, archive)  # raw's bytes are also placed on archive
for envelope in graph.emit(speed, b"\x10\x20", producer=producer, control_epoch=7) + \
        graph.emit_single_if_unrouted_with_lineage_no_parents_and_materializers(raw, [1, 2, 3]):
    print(envelope.payload_id, envelope.producer.producer_id, envelope.control_epoch,
          [m.value_id for m in envelope.taints])
print("routed:", graph.emit_single_if_unrouted_drop(speed, b""), "unrouted:",
      graph.emit_single_if_unrouted_drop(raw, b""))

# --- Two stages joined by a mailbox, a write binding, a control loop ---
inbox = graph.mailbox("stage-2", MailboxDescriptor(capacity=4, overflow_policy="drop_oldest"))
graph.connect(speed, inbox)      # speed's copies queue in the mailbox...
print("queued:", len(graph.emit(speed, b"early")), inbox.depth())
graph.connect(inbox, archive)    # ...and are delivered once its egress has a sink
print("delivered:", inbox.delivered_messages(), graph.latest(archive).payload_id)


def motor(plane, layer, variant):
    return RouteRef(NamespaceRef(plane, layer, "dev-1"), "motor", "speed", variant, SchemaRef("motor.speed", 3))


request = motor(Plane.Write, Layer.Raw, Variant.Request)
graph.register_binding("speed", WriteBinding(request, speed_setpoint, motor(Plane.Write, Layer.Shadow, Variant.Reported),
                                             motor(Plane.Write, Layer.Shadow, Variant.Effective)))
own, mirror = graph.writable_port(request).write(b"\x2a"), graph.latest(speed_setpoint)
print("mirrored:", own.payload_id, "->", mirror.payload_id, mirror.producer.kind)
graph.install(ControlLoop("governor", [speed], request))
tick = graph.tick_control_loop("governor")
print("tick:", tick.control_epoch, tick.payload_id, [m.value_id for m in tick.taints])

# --- Reading the graph back: none of these calls changes it ---
print("catalog:", [route.display() for route in graph.catalog()][:4], "...")
print("replay of speed:", [(e.seq_source, graph.payload_by_id(e.payload_id)) for e in graph.replay(speed)])
for snapshot in graph.retention_snapshot()[:3]:
    print(snapshot.route_display, "latest", snapshot.latest_seq_source, "kept", snapshot.replay_count,
          "of", snapshot.history_limit, "payloads", snapshot.payload_count)
print("topology:", graph.topology()[:2], "violations:", graph.retention_violations())
print("credit of the mailbox ingress:", [(c.available, c.dropped_messages) for c in graph.credit_snapshot()
                                         if c.route_display.startswith("write.internal.stage-2")])

# --- Pub-sub broker and observability records ---
broker = InMemoryPubSub(retained_messages=100)
reader = broker.subscribe("orders", name="reader")
audit = broker.subscribe("*")  # "*" matches every topic; the name is generated
for i in range(3):
    print(broker.publish("orders", f"order-{i}".encode()))
broker.publish("audit", b"login")
print([m.payload for m in broker.poll(reader.name, max_messages=2)], broker.topic_offsets())
print(audit.name, len(broker.poll(audit.name)), broker.latest())

observability = ObservabilityRuntime(retained_records=10)
point = observability.record_histogram("request.latency", 0.2, unit="s", attributes_json='{"route": "/orders"}')
print(point.explicit_bounds_json, point.bucket_counts_json, len(observability.metrics()))

# --- A pub-sub runtime mirrors every message into SQL, FlatBuffer fields as columns ---
def reading(temperature, label):
    """A FlatBuffer root table: a float32 at slot 0 and a string at slot 1."""
    text = label.encode()
    vtable = struct.pack("<HHHH", 8, 12, 4, 8)
    table = struct.pack("<ifI", 8, temperature, 4) + struct.pack("<I", len(text)) + text
    return struct.pack("<I", 12) + vtable + table


runtime = PubSubRuntime(name="plant", retained_messages=100)
runtime.register_flatbuffer_pad("thermo", FlatBufferTable("Reading", [FlatBufferField("temperature", 0, "float32"),
                                                                       FlatBufferField("label", 1, "string")]))
for i, (temperature, label) in enumerate([(20.5, "hall"), (31.0, "boiler"), (19.25, "hall")]):
    runtime.publish("plant/temps", reading(temperature, label), pad_name="thermo", event_time=100 + i)
runtime.publish("plant/log", b"started")
for row in runtime.query("SELECT offset, label, temperature FROM stream_messages WHERE topic = :t "
                         "AND temperature > :min ORDER BY offset", {"t": "plant/temps", "min": 20}):
    print("board row:", row)
print("latest:", runtime.latest("plant/temps").event_time, runtime.query_one("SELECT count(*) AS n FROM stream_messages"))

processor = DataStreamProcessor()
processor.ingest_many([PubSubMessage("orders", f"order-{i}".encode(), i) for i in range(3)])
print("processor:", processor.query("SELECT topic, offset, process_sequence FROM stream_messages LIMIT 2"))
print("classified:", parse_sql_statement("with recent as (select 1) delete from orders where id in (select * from recent)"))

# --- Clocks and the named lock ---
print("wall clock ns:", SystemTimeProvider().now_ns())
calibrated = CalibratedClock([ClockCalibrationSample(0, 1_000), ClockCalibrationSample(10**9, 10**9 + 1_000)])
print("calibrated ns (wall clock + 1 us):", calibrated.now_ns())
ticks = Clock()
print("ticks:", ticks.tick(), ticks.tick())

lock = VelmoraLock.for_resource("quickstart-db")
with lock.take(owner="quickstart") as lease:
    print("holding", lease.lock_name, "as", lease.owner, "in", lock.path)
print("released:", lease.is_released)

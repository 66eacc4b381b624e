"""PubSubRuntime: publishing with its board metadata and instrumentation, the board sync (rows, projection,
retention, failures mid-batch), queries and latest on the board, and pad registration."""

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly
from _flatbuffer_writer import build, scalar, string

SQL_FAILED = "stream SQL operation failed: "


@pytest.fixture
def rt():
    return vn.PubSubRuntime()


def table(*fields):
    return vn.FlatBufferTable("T", [vn.FlatBufferField(*f) for f in fields])


def board(rt, columns="topic, offset"):
    return [tuple(r.values()) for r in rt.query(f"SELECT {columns} FROM stream_messages ORDER BY offset")]


def columns(rt):
    return [(r["name"], r["type"]) for r in rt.query("SELECT name, type FROM pragma_table_info('stream_messages')")]


# --- construction and publish ---


def test_board_subscription_and_deliveries(rt):
    d = rt.publish("t", b"x")
    assert (d.topic, d.offset, d.delivered_to, d.subscriber_count) == ("t", 0, ["pubsub.stream_processor"], 1)
    named = vn.PubSubRuntime(name=" rt ")
    assert named.publish("t", [1]).delivered_to == [" rt .stream_processor"]


@pytest.mark.parametrize("kwargs, error", [
    ({"name": " "}, "pubsub name must be a non-empty string"),
    ({"name": " ", "retained_messages": 0}, "pubsub name must be a non-empty string"),
    ({"retained_messages": 0}, "retained_messages must be positive"),
])
def test_constructor_refusals(kwargs, error):
    with raises_exactly(ValueError, error):
        vn.PubSubRuntime(**kwargs)


@pytest.mark.parametrize("args, kwargs, exc, error", [
    (("", b"x"), {}, ValueError, "pubsub topic must be a non-empty string"),
    (("t", b""), {}, ValueError, "pubsub payload must be non-empty bytes"),
    (("t", "x"), {}, TypeError, "argument 'payload': a str is not accepted where a byte sequence is expected"),
    (("t", b"x"), {"event_time": 2**63}, OverflowError, None),
    (("t", b"x"), {"pad_name": 1}, TypeError, "argument 'pad_name': 'int' object is not an instance of 'str'"),
])
def test_publish_refusals_change_nothing(rt, args, kwargs, exc, error):
    with pytest.raises(exc) as info:
        rt.publish(*args, **kwargs)
    if error:
        assert str(info.value) == error
    assert rt.drain() == [] and rt.observability_logs() == []


def test_observability_of_a_publish():
    rt = vn.PubSubRuntime()
    rt.publish('a"b', b"x" * 11)
    m = rt.observability_metrics()
    assert [(p.name, p.unit, p.sum) for p in m] == [
        ("velmora.pubsub.publish.payload_bytes", "By", 11.0),
        ("velmora.pubsub.publish.delivered_subscribers", "{subscriber}", 1.0)]
    assert m[0].bucket_counts_json == "[0,0,0,0,0,0,0,0,0,1]"
    assert m[0].attributes_json == '{"topic":"a\\"b"}'
    [log] = rt.observability_logs()
    assert log.body == 'published topic=a"b payload_bytes=11 delivered_subscribers=1'
    small = vn.PubSubRuntime(retained_messages=1)
    small.publish("t", b"x")
    assert [p.name for p in small.observability_metrics()] == ["velmora.pubsub.publish.delivered_subscribers"]
    assert len(small.observability_logs()) == 1


# --- the board sync ---


def test_drain_records_carry_the_metadata(rt):
    rt.publish("t", b"one", pad_name="p", event_time=5, key="k")
    rt.publish("u", b"two", pad_name="")
    records = rt.drain()
    got = [(r.pad_name, r.topic, r.payload, r.offset, r.process_sequence, r.event_time, r.key, r.seq_source)
           for r in records]
    assert got == [("p", "t", b"one", 0, 1, 5, "k", 1), ("", "u", b"two", 1, 2, 2, None, 2)]
    assert rt.drain() == []
    assert board(rt, "pad_name, topic, offset, process_sequence, event_time, message_key, payload") == [
        ("p", "t", 0, 1, 5, "k", b"one"), ("", "u", 1, 2, 2, None, b"two")]


def test_messages_evicted_before_a_sync_never_reach_the_board():
    rt = vn.PubSubRuntime(retained_messages=2)
    for i in range(3):
        rt.publish("t", bytes([i + 1]), key=f"k{i}")
    assert [(r.offset, r.key, r.process_sequence) for r in rt.drain()] == [(1, "k1", 1), (2, "k2", 2)]
    # The board keeps the last two offsets too.
    rt.publish("t", b"x", key="k3")
    rt.drain()
    assert board(rt, "offset, message_key") == [(2, "k2"), (3, "k3")]


def test_every_reader_syncs_first(rt):
    rt.publish("t", b"x")
    with pytest.raises(ValueError, match="^stream processor SQL must be a SELECT or WITH query$"):
        rt.query("DELETE FROM stream_messages")
    assert rt.drain() == []
    rt.publish("t", b"y")
    assert rt.query_one("SELECT count(*) AS n FROM stream_messages") == {"n": 2}
    rt.publish("t", b"z")
    assert rt.latest("t").payload == b"z"


def test_parameters_of_the_wrong_kind_are_refused_before_the_sync(rt):
    rt.publish("t", b"x")
    with pytest.raises(TypeError, match="^argument 'parameters': 'list' object is not an instance of 'dict'$"):
        rt.query("SELECT 1", [])
    assert len(rt.drain()) == 1


def test_query_one_and_latest(rt):
    rt.publish("t", b"a", event_time=10)
    rt.publish("t", b"b", event_time=3)
    assert rt.latest("t").payload == b"a"
    assert rt.latest("other") is None
    assert rt.query_one("SELECT payload FROM stream_messages WHERE event_time = :e", {"e": 3}) == {"payload": b"b"}
    assert rt.query_one("SELECT * FROM stream_messages WHERE topic = 'x'") is None
    with pytest.raises(ValueError, match="^board SQL returned more than one row$"):
        rt.query_one("SELECT * FROM stream_messages")


# --- FlatBuffer pads ---


def test_registration_adds_typed_columns_once(rt):
    rt.register_flatbuffer_pad("p", table(("temperature", 0, "float32"), ("label", 1, "string"), ("n", 2, "int64")))
    rt.register_flatbuffer_pad("q", table(("temperature", 3, "int32")))
    assert columns(rt)[7:] == [("temperature", "REAL"), ("label", "TEXT"), ("n", "INTEGER")]


def test_projection_of_registered_pads_only(rt):
    payload = build([scalar("f", 0.5), string("hot"), None])
    rt.publish("t", payload, pad_name="p")  # published before the registration: still projected
    rt.register_flatbuffer_pad("p", table(("temperature", 0, "float32"), ("label", 1, "string"), ("n", 2, "int64")))
    rt.publish("t", payload, pad_name="P")
    rt.publish("t", payload)
    rt.drain()
    assert board(rt, "pad_name, temperature, label, n") == [("p", 0.5, "hot", None), ("P", None, None, None),
                                                           (None, None, None, None)]


def test_a_failed_registration_keeps_earlier_columns_and_registers_nothing(rt):
    with pytest.raises(RuntimeError) as info:
        rt.register_flatbuffer_pad("p", table(("a", 0, "int32"), ("select", 1, "int32"), ("b", 2, "int32")))
    assert str(info.value).startswith(SQL_FAILED + 'near "select": syntax error')
    assert [c for c, _ in columns(rt)[7:]] == ["a"]
    rt.publish("t", build([scalar("i", 1)]), pad_name="p")
    rt.drain()
    assert board(rt, "a") == [(None,)]


@pytest.mark.parametrize("name", ["topic", "OFFSET", "Payload", "message_key", "pad_name", "process_sequence",
                                  "event_time"])
def test_fields_named_like_base_columns_are_refused_before_any_change(rt, name):
    with raises_exactly(ValueError, "flatbuffer field name must not be a stream_messages base column: " + name):
        rt.register_flatbuffer_pad("p", table(("ok", 0, "int32"), (name, 1, "int64")))
    assert len(columns(rt)) == 7


def test_registration_argument_checks(rt):
    with pytest.raises(ValueError, match="^pad name must be a non-empty string$"):
        rt.register_flatbuffer_pad(" ", table(("a", 0, "int32")))
    with pytest.raises(TypeError, match="^argument 'table'"):
        rt.register_flatbuffer_pad("p", [vn.FlatBufferField("a", 0, "int32")])


def publish_with_one_short(rt, bad=3, count=10):
    """`count` messages on pad "p" (one int32 field), keyed k0, k1, ..., with event times on the even ones; the
    payload of offset `bad` is too short for the pad's table."""
    rt.register_flatbuffer_pad("p", table(("a", 0, "int32")))
    for i in range(count):
        payload = b"shrt" if i == bad else build([scalar("i", i)])
        rt.publish(f"t{i % 2}", payload, pad_name="p", event_time=100 + i if i % 2 == 0 else None, key=f"k{i}")


# A long backlog is synced in several batches: (200, 150) fails in a later one, (200, 10) before the rest.
@pytest.mark.parametrize("bad, count", [(3, 10), (0, 10), (9, 10), (150, 200), (10, 200)])
def test_a_projection_failure_stops_the_sync_and_the_next_sync_stores_the_rest(bad, count):
    rt = vn.PubSubRuntime()
    publish_with_one_short(rt, bad, count)
    with raises_exactly(ValueError, "FlatBuffer field is out of bounds"):
        rt.drain()
    # The failing message keeps its row without projections and its sequence number; it is not taken again.
    rest = [(r.pad_name, r.topic, r.payload, r.offset, r.process_sequence, r.event_time, r.key)
            for r in rt.drain()]
    assert rest == [("p", f"t{i % 2}", build([scalar("i", i)]), i, i + 1, 100 + i if i % 2 == 0 else i + 1,
                     f"k{i}") for i in range(bad + 1, count)]
    assert rt.drain() == []
    assert board(rt, "offset, process_sequence, a") == [(i, i + 1, None if i == bad else i) for i in range(count)]


def test_messages_left_after_a_failed_sync_still_leave_with_the_ring():
    rt = vn.PubSubRuntime(retained_messages=8)
    publish_with_one_short(rt)  # offsets 0 and 1 are evicted before the sync
    with pytest.raises(ValueError):
        rt.drain()
    for i in range(10, 1010):
        rt.publish("t", build([scalar("i", i)]), pad_name="p", key=f"k{i}")
    # Only what the ring still holds reaches the board: the rest of the failed batch was evicted meanwhile.
    assert [(r.offset, r.key) for r in rt.drain()] == [(i, f"k{i}") for i in range(1002, 1010)]
    assert board(rt, "offset, a") == [(i, i) for i in range(1002, 1010)]


def test_a_failing_field_keeps_the_earlier_fields_and_skips_retention():
    rt = vn.PubSubRuntime(retained_messages=1)
    rt.register_flatbuffer_pad("p", table(("a", 0, "int32"), ("big", 1, "uint64")))
    rt.publish("t", b"first")
    rt.drain()
    rt.publish("t", build([scalar("i", 7), scalar("Q", 2**63)]), pad_name="p")
    with pytest.raises(ValueError, match="^uint64 FlatBuffer value exceeds SQL integer range$"):
        rt.drain()
    assert board(rt, "offset, a, big") == [(0, None, None), (1, 7, None)]


# --- borrows ---


def test_methods_borrow_as_specified(rt):
    assert rt.observability_logs() == [] and rt.observability_metrics() == []
    with pytest.raises(TypeError):
        vn.PubSubRuntime.drain(vn.DataStreamProcessor())

"""DataStreamProcessor and DataStreamRecord: the store's exact schema, row writes with the store-wide
sequence and offset retention, the latest row, and the query path (admission, parameters, rows as dicts)."""

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly

I16, I20 = " " * 16, " " * 20
TABLE_SQL = "CREATE TABLE stream_messages (\n" + "\n".join(
    [I20 + c for c in ("pad_name TEXT,", "topic TEXT NOT NULL,", "offset INTEGER NOT NULL,",
                       "process_sequence INTEGER NOT NULL,", "event_time INTEGER NOT NULL,", "message_key TEXT,",
                       "payload BLOB NOT NULL,", "PRIMARY KEY (topic, offset)")] + [I16 + ")"])
INDEX_SQL = {
    "stream_messages_offset_idx": "ON stream_messages(offset)",
    "stream_messages_topic_pad_offset_idx": "ON stream_messages(topic, pad_name, offset)",
    "stream_messages_topic_pad_event_sequence_idx":
        "ON stream_messages(topic, pad_name, event_time, process_sequence)",
}
SQL_FAILED = "stream SQL operation failed: "


@pytest.fixture
def proc():
    return vn.DataStreamProcessor()


def msg(topic="t", payload=b"p", offset=0):
    return vn.PubSubMessage(topic, payload, offset)


def rows(proc, columns="topic, offset"):
    return [tuple(r.values()) for r in proc.query(f"SELECT {columns} FROM stream_messages ORDER BY offset, topic")]


def record_tuple(r):
    return (r.pad_name, r.topic, r.payload, r.offset, r.process_sequence, r.event_time, r.key, r.seq_source)


# --- the store: schema, writes, retention, latest ---


def test_schema_texts_are_exact_in_sqlite_master(proc):
    got = {r["name"]: (r["type"], r["sql"]) for r in proc.query("SELECT type, name, sql FROM sqlite_master")}
    assert got.pop("stream_messages") == ("table", TABLE_SQL)
    assert got.pop("sqlite_autoindex_stream_messages_1") == ("index", None)
    assert got == {name: ("index", f"CREATE INDEX {name}\n{I16}{on}") for name, on in INDEX_SQL.items()}


def test_first_ingest_record_and_its_getters(proc):
    record = proc.ingest(msg("a", b"xy", 7))
    assert record_tuple(record) == (None, "a", b"xy", 7, 1, 1, None, 8)
    assert record.payload is not record.payload
    assert rows(proc, "pad_name, topic, offset, process_sequence, event_time, message_key, payload") == [
        (None, "a", 7, 1, 1, None, b"xy")]
    with pytest.raises(TypeError):
        vn.DataStreamRecord()


def test_event_time_key_and_the_sequence_across_topics(proc):
    assert record_tuple(proc.ingest(msg("a", offset=1), event_time=-5, key="k")) == (
        None, "a", b"p", 1, 1, -5, "k", 2)
    assert proc.ingest(msg("b", offset=2)).event_time == 2
    assert proc.ingest(msg("a", offset=3), key=None, event_time=None).process_sequence == 3


def test_seq_source_wraps_at_two_to_the_64(proc):
    record = proc.query("SELECT 1")  # the store works; offsets of 2**63 and more cannot be stored
    assert record == [{"1": 1}]
    with pytest.raises(RuntimeError, match="^" + SQL_FAILED + "out of range integral type conversion attempted$"):
        proc.ingest(msg(offset=2**64 - 1))
    assert proc.ingest(msg(offset=2**63 - 1)).seq_source == 2**63
    # The failed write used up sequence 1.
    assert proc.latest("t").process_sequence == 2


def test_same_topic_and_offset_twice_keeps_one_row_with_the_second_write(proc):
    proc.ingest(msg(payload=b"one"), key="k1", event_time=10)
    second = proc.ingest(msg(payload=b"two"), key="k2")
    assert second.process_sequence == 2
    assert rows(proc, "process_sequence, event_time, message_key, payload") == [(2, 2, "k2", b"two")]


@pytest.mark.parametrize("retained, writes, kept", [
    (1, [("t", 0), ("t", 1), ("t", 2)], [("t", 2)]),
    (1, [("t", 0)], [("t", 0)]),
    # Retention is by offset across topics.
    (3, [("a", 5), ("a", 6), ("a", 7), ("a", 8), ("a", 9), ("b", 10)], [("a", 8), ("a", 9), ("b", 10)]),
    # A lower offset after a higher one deletes nothing the higher one kept.
    (2, [("t", 10), ("t", 3)], [("t", 3), ("t", 10)]),
])
def test_retention_by_offset(retained, writes, kept):
    proc = vn.DataStreamProcessor(retained_messages=retained)
    for topic, offset in writes:
        proc.ingest(msg(topic, offset=offset))
    assert rows(proc) == kept


def test_latest_orders_by_event_time_then_sequence(proc):
    assert proc.latest("t") is None
    proc.ingest(msg(offset=0))
    proc.ingest(msg(offset=1))
    assert proc.latest("t").offset == 1
    proc.ingest(msg(offset=2), event_time=100)
    proc.ingest(msg(offset=3))
    assert proc.latest("t").offset == 2
    proc.ingest(msg(offset=4), event_time=-5)
    assert proc.latest("t").offset == 2
    assert proc.latest(" t") is None


@pytest.mark.parametrize("change, error", [
    ("payload = 'text'", "invalid column type TEXT at index 2, name payload"),
    ("offset = -1", "integer -1 out of range at index 3"),
    ("event_time = 1.5", "invalid column type REAL at index 5, name event_time"),
    ("message_key = CAST(x'ff' AS TEXT)", "invalid UTF-8 text at index 6: invalid utf-8 sequence of 1 bytes from index 0"),
])
def test_latest_refuses_columns_that_do_not_fit(proc, change, error):
    proc.ingest(msg())
    proc.query(f"WITH x AS (SELECT 1) UPDATE stream_messages SET {change}")
    with raises_exactly(RuntimeError, SQL_FAILED + error):
        proc.latest("t")


def test_ingest_many_writes_in_order_and_stops_at_the_first_failure(proc):
    records = proc.ingest_many([msg("a", offset=1), msg("b", offset=2)])
    assert [(r.topic, r.process_sequence, r.event_time, r.key) for r in records] == [
        ("a", 1, 1, None), ("b", 2, 2, None)]
    assert proc.ingest_many([]) == []
    assert proc.ingest_many(()) == []
    with pytest.raises(RuntimeError, match="out of range integral type conversion attempted"):
        proc.ingest_many([msg("c", offset=3), msg("d", offset=2**63), msg("e", offset=4)])
    assert rows(proc) == [("a", 1), ("b", 2), ("c", 3)]
    # Each attempted write used up a sequence number: the next is 3 above the one before the call.
    assert proc.ingest(msg("f", offset=5)).process_sequence == 5


@pytest.mark.parametrize("messages, error", [
    ("ab", "argument 'messages': a str is not accepted where a list is expected"),
    ([None], "argument 'messages': 'None' is not an instance of 'PubSubMessage'"),
    (5, "argument 'messages': 'int' object is not an instance of 'Sequence'"),
])
def test_ingest_many_refuses_before_writing(proc, messages, error):
    good = [msg(offset=1)] + (messages if isinstance(messages, list) else [])
    with raises_exactly(TypeError, error):
        proc.ingest_many(good if isinstance(messages, list) else messages)
    assert rows(proc) == []


def test_constructor_and_argument_conversions():
    with pytest.raises(ValueError, match="^retained_messages must be positive$"):
        vn.DataStreamProcessor(retained_messages=0)
    with pytest.raises(TypeError):
        vn.DataStreamProcessor(5)
    proc = vn.DataStreamProcessor()
    with pytest.raises(TypeError, match="^argument 'message': 'str' object is not an instance of 'PubSubMessage'$"):
        proc.ingest("m")
    with pytest.raises(OverflowError):
        proc.ingest(msg(), event_time=2**63)
    with pytest.raises(TypeError, match="^argument 'key'"):
        proc.ingest(msg(), key=b"k")
    with pytest.raises(TypeError, match="^argument 'parameters': 'list' object is not an instance of 'dict'$"):
        proc.query("SELECT 1", [1])
    assert rows(proc) == []


# --- the query path ---


@pytest.mark.parametrize("sql, expected", [
    ("  select 1 AS x  ", [{"x": 1}]),
    ("Select\t1 AS x", [{"x": 1}]),
    ("SELECT 1 AS a, 2 AS a", [{"a": 2}]),
    ("SELECT NULL AS n, 1.5 AS r, 'té' AS t, x'0001' AS b", [{"n": None, "r": 1.5, "t": "té", "b": b"\x00\x01"}]),
    ("SELECT CAST(x'ff' AS TEXT) AS t", [{"t": "\ufffd"}]),
    ("SELECT * FROM stream_messages", []),
    ("SELECT 1 AS x; DELETE FROM stream_messages", [{"x": 1}]),
])
def test_query_results(proc, sql, expected):
    assert proc.query(sql) == expected


def test_the_rule_is_not_a_security_boundary_but_the_tail_never_runs(proc):
    proc.ingest_many([msg(offset=1), msg(offset=2)])
    assert proc.query("SELECT 1 AS x; DELETE FROM stream_messages") == [{"x": 1}]
    assert len(rows(proc)) == 2
    assert proc.query("WITH x AS (SELECT 1) DELETE FROM stream_messages") == []
    assert rows(proc) == []


@pytest.mark.parametrize("owner", [vn.DataStreamProcessor, vn.PubSubRuntime])
def test_extension_loading_is_off(owner):
    # With loading on, SQLite would try the file and say it cannot open it.
    with raises_exactly(RuntimeError, SQL_FAILED + "not authorized"):
        owner().query("SELECT load_extension('no_such_extension')")


@pytest.mark.parametrize("sql, error", [
    (" \u3000\n", "stream processor SQL must be non-empty"),
    ("DELETE FROM stream_messages", "stream processor SQL must be a SELECT or WITH query"),
    ("-- c\nSELECT 1", "stream processor SQL must be a SELECT or WITH query"),
    ("SELECT*FROM stream_messages", "stream processor SQL must be a SELECT or WITH query"),
    ("(SELECT 1)", "stream processor SQL must be a SELECT or WITH query"),
])
def test_admission_rule(proc, sql, error):
    with raises_exactly(ValueError, error):
        proc.query(sql)


def test_an_ideographic_space_ends_the_first_word_but_not_for_sqlite(proc):
    with pytest.raises(RuntimeError, match="^" + SQL_FAILED + ".*syntax error"):
        proc.query("WITH\u3000x AS (SELECT 2 AS y) SELECT y FROM x")


def test_compile_error_names_the_trimmed_text_and_offset(proc):
    with raises_exactly(RuntimeError, SQL_FAILED + 'near "FRO": syntax error in SELECT * FRO x at offset 9'):
        proc.query("  SELECT * FRO x  ")
    with pytest.raises(RuntimeError, match="^" + SQL_FAILED + "no such table: nope"):
        proc.query("SELECT * FROM nope")


COUNT = "SELECT count(*) AS n FROM stream_messages WHERE topic = :t"


@pytest.mark.parametrize("parameters, n", [({"t": "a"}, 1), ({":t": "a"}, 1), (None, 0), ({}, 0),
                                           ({"t": "b", ":t": "a"}, 1), ({"t": "a", ":t": "b"}, 0)])
def test_parameter_names(proc, parameters, n):
    proc.ingest(msg("a"))
    assert proc.query_one(COUNT, parameters) == {"n": n}


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("value, expected", [
    (None, None), (True, 1), (False, 0), (-(2**63), -(2**63)), (2**70, 1.1805916207174113e21), (Index(), 7),
    (Floaty(), 2.5), (0.25, 0.25), (b"", b""), (bytearray(b"ab"), b"ab"), ([1, 2], b"\x01\x02"), ("s", "s"),
])
def test_parameter_value_cascade(proc, value, expected):
    got = proc.query_one("SELECT :v AS v, typeof(:v) AS t", {"v": value})
    assert got["v"] == expected and type(got["v"]) is type(expected)
    if value == b"":
        assert got["t"] == "blob"


@pytest.mark.parametrize("parameters, exc, error", [
    ({"u": 1}, RuntimeError, SQL_FAILED + "Invalid parameter name: :u"),
    ({"@t": 1}, RuntimeError, SQL_FAILED + "Invalid parameter name: :@t"),
    ({"t\0x": 1}, RuntimeError, SQL_FAILED + "Invalid parameter name: :t\0x"),
    ({" ": 1}, ValueError, "SQL parameter name must be a non-empty string"),
    ({1: 1}, TypeError, "'int' object is not an instance of 'str'"),
    ({"t": object()}, TypeError, "SQL parameters must be None, bool, int, float, str, or bytes"),
    ({"t": [1, 300]}, TypeError, "SQL parameters must be None, bool, int, float, str, or bytes"),
    ({"t": 10**400}, TypeError, "SQL parameters must be None, bool, int, float, str, or bytes"),
])
def test_parameter_errors(proc, parameters, exc, error):
    with raises_exactly(exc, error):
        proc.query(COUNT, parameters)


def test_interrupts_in_parameter_conversion_pass_unchanged(proc):
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt("stop")

    with pytest.raises(KeyboardInterrupt):
        proc.query(COUNT, {"t": Interrupting()})


def test_query_one(proc):
    assert proc.query_one("SELECT * FROM stream_messages") is None
    proc.ingest_many([msg(offset=1), msg(offset=2)])
    assert proc.query_one("SELECT offset FROM stream_messages WHERE offset = 2") == {"offset": 2}
    with pytest.raises(ValueError, match="^stream processor SQL returned more than one row$"):
        proc.query_one("SELECT * FROM stream_messages")


def test_a_failing_step_reports_the_sql_error(proc):
    with pytest.raises(RuntimeError, match="^" + SQL_FAILED):
        proc.query("WITH x AS (SELECT 1) INSERT INTO stream_messages (topic) VALUES ('t')")

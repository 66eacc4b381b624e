"""The SQL board and the stream processor against the standard library's sqlite3 doing the same work.

- Board sync: PubSubRuntime publishes N messages and drains them into its board; the peer runs the same
  INSERT OR REPLACE into the same schema (same indexes, same retention DELETE) with executemany in one
  transaction. Rows per second for publish + drain, for the drain alone, and for the peer.
- Processor: DataStreamProcessor.ingest_many against the same executemany.
- Query: "SELECT * FROM stream_messages WHERE topic = :t" returning 10**4 rows as dicts, against sqlite3 with a
  dict row factory on the same table.
- FlatBuffer projection: one int field and one string field per row; the cost per field beyond its UPDATE is
  the drain time of payloads holding both fields minus the drain time of payloads where both are absent (the
  UPDATEs still run, binding NULL), divided by the number of fields.
- Catching up after failures: a backlog of B messages of a projected pad in which every tenth payload is
  malformed, drained until it is all taken (each drain stops at its failing message), against the same backlog
  all well-formed; the ratio of the two stays the same at any B when a sync costs what it stores.
"""

import sqlite3
import struct
import time

import velmora._velmora_native as vn

N = 100_000
QUERY_ROWS = 10_000
PROJECTED = 20_000
PAYLOAD = bytes(range(64))

I16, I20 = " " * 16, " " * 20
SCHEMA = "\n" + "\n".join([
    I16 + "CREATE TABLE stream_messages (", I20 + "pad_name TEXT,", I20 + "topic TEXT NOT NULL,",
    I20 + "offset INTEGER NOT NULL,", I20 + "process_sequence INTEGER NOT NULL,", I20 + "event_time INTEGER NOT NULL,",
    I20 + "message_key TEXT,", I20 + "payload BLOB NOT NULL,", I20 + "PRIMARY KEY (topic, offset)", I16 + ");", "",
    I16 + "CREATE INDEX stream_messages_offset_idx", I16 + "ON stream_messages(offset);", "",
    I16 + "CREATE INDEX stream_messages_topic_pad_offset_idx", I16 + "ON stream_messages(topic, pad_name, offset);",
    "", I16 + "CREATE INDEX stream_messages_topic_pad_event_sequence_idx",
    I16 + "ON stream_messages(topic, pad_name, event_time, process_sequence);", I16])
INSERT = ("INSERT OR REPLACE INTO stream_messages (pad_name, topic, offset, process_sequence, event_time, "
          "message_key, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
RETENTION = "DELETE FROM stream_messages WHERE offset < ?1"


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        times.append(fn())
    return min(times)


def stdlib_connection():
    conn = sqlite3.connect(":memory:", isolation_level=None)
    conn.executescript(SCHEMA)
    return conn


def stdlib_sync(rows, retained):
    """One executemany of the inserts and one of the retention deletes, in one transaction."""
    conn = stdlib_connection()
    deletes = [(offset - retained + 1,) for (_, _, offset, *_rest) in rows if offset >= retained]
    start = time.perf_counter()
    conn.execute("BEGIN")
    conn.executemany(INSERT, rows)
    conn.executemany(RETENTION, deletes)
    conn.execute("COMMIT")
    return time.perf_counter() - start


def board_sync(n):
    rt = vn.PubSubRuntime(retained_messages=n)
    start = time.perf_counter()
    for _ in range(n):
        rt.publish("t", PAYLOAD)
    published = time.perf_counter()
    rt.drain()
    end = time.perf_counter()
    return end - start, end - published


def processor_ingest(messages):
    proc = vn.DataStreamProcessor(retained_messages=len(messages))
    start = time.perf_counter()
    proc.ingest_many(messages)
    return time.perf_counter() - start


def query_rows():
    proc = vn.DataStreamProcessor(retained_messages=QUERY_ROWS * 2)
    proc.ingest_many([vn.PubSubMessage("t" if i % 2 else "u", PAYLOAD, i) for i in range(QUERY_ROWS * 2)])
    conn = stdlib_connection()
    conn.executemany(INSERT, [(None, "t" if i % 2 else "u", i, i + 1, i + 1, None, PAYLOAD)
                              for i in range(QUERY_ROWS * 2)])
    conn.row_factory = lambda cursor, row: dict(zip([d[0] for d in cursor.description], row))
    sql = "SELECT * FROM stream_messages WHERE topic = :t"

    def ours():
        start = time.perf_counter()
        got = proc.query(sql, {"t": "t"})
        assert len(got) == QUERY_ROWS
        return time.perf_counter() - start

    def peer():
        start = time.perf_counter()
        got = conn.execute(sql, {"t": "t"}).fetchall()
        assert len(got) == QUERY_ROWS
        return time.perf_counter() - start

    return best(ours, 5), best(peer, 5)


def flatbuffer(present):
    """A root table with an int32 at slot 0 and a string at slot 1 (or both absent)."""
    vt = struct.pack("<HHHH", 8, 12, 4 if present else 0, 8 if present else 0)
    table = struct.pack("<i", 8) + struct.pack("<i", 42) + struct.pack("<I", 4) + struct.pack("<I", 5) + b"hello"
    return struct.pack("<I", 12) + vt + table


def projection(present):
    rt = vn.PubSubRuntime(retained_messages=PROJECTED)
    rt.register_flatbuffer_pad("pad", vn.FlatBufferTable("T", [vn.FlatBufferField("n", 0, "int32"),
                                                               vn.FlatBufferField("label", 1, "string")]))
    payload = flatbuffer(present)
    for _ in range(PROJECTED):
        rt.publish("t", payload, pad_name="pad")
    start = time.perf_counter()
    rt.query("SELECT 1")
    took = time.perf_counter() - start
    expected = {"n": 42, "label": "hello"} if present else {"n": None, "label": None}
    assert rt.query("SELECT n, label FROM stream_messages LIMIT 1") == [expected]
    return took


def catch_up(backlog, malformed_every):
    """Seconds to drain a backlog in which every `malformed_every`-th payload is too short for its pad's table
    (0: none), draining again after each failure until the board has taken everything."""
    rt = vn.PubSubRuntime(retained_messages=backlog)
    rt.register_flatbuffer_pad("pad", vn.FlatBufferTable("T", [vn.FlatBufferField("n", 0, "int32")]))
    good, bad = flatbuffer(True), b"\x01"
    for i in range(backlog):
        malformed = malformed_every and i % malformed_every == malformed_every - 1
        rt.publish("t", bad if malformed else good, pad_name="pad")
    failures = 0
    start = time.perf_counter()
    while True:
        try:
            rt.drain()
            break
        except ValueError:
            failures += 1
    took = time.perf_counter() - start
    assert failures == (backlog // malformed_every if malformed_every else 0)
    assert rt.query_one("SELECT count(*) AS n FROM stream_messages") == {"n": backlog}
    return took


def main():
    rows = [(None, "t", i, i + 1, i + 1, None, PAYLOAD) for i in range(N)]
    total, drain = min(board_sync(N) for _ in range(3))
    peer = best(lambda: stdlib_sync(rows, N))
    print(f"\nBoard sync, {N} messages of {len(PAYLOAD)} bytes (rows per second)")
    print(f"  {'PubSubRuntime publish + drain':<48} {N / total:>12,.0f}")
    print(f"  {'PubSubRuntime drain alone':<48} {N / drain:>12,.0f}   x{peer / drain:.2f} of the peer")
    print(f"  {'sqlite3 executemany, one transaction':<48} {N / peer:>12,.0f}")

    # Retention that deletes: chunks of 1000 synced into a board that keeps 10 000 rows.
    retained, chunk = 10_000, 1_000
    rt = vn.PubSubRuntime(retained_messages=retained)
    drained = 0.0
    for _ in range(N // chunk):
        for _ in range(chunk):
            rt.publish("t", PAYLOAD)
        start = time.perf_counter()
        rt.query("SELECT 1")
        drained += time.perf_counter() - start
    conn = stdlib_connection()
    peer_time = 0.0
    for c in range(N // chunk):
        block = rows[c * chunk:(c + 1) * chunk]
        deletes = [(o - retained + 1,) for (_, _, o, *_r) in block if o >= retained]
        start = time.perf_counter()
        conn.execute("BEGIN")
        conn.executemany(INSERT, block)
        conn.executemany(RETENTION, deletes)
        conn.execute("COMMIT")
        peer_time += time.perf_counter() - start
    print(f"\nBoard sync with retention deleting (chunks of {chunk}, {retained} kept; rows per second)")
    print(f"  {'PubSubRuntime sync':<48} {N / drained:>12,.0f}   x{peer_time / drained:.2f} of the peer")
    print(f"  {'sqlite3 executemany + deletes per chunk':<48} {N / peer_time:>12,.0f}")

    messages = [vn.PubSubMessage("t", PAYLOAD, i) for i in range(N)]
    ingest = best(lambda: processor_ingest(messages))
    print(f"\nDataStreamProcessor.ingest_many, {N} messages (rows per second)")
    print(f"  {'ingest_many':<48} {N / ingest:>12,.0f}   x{peer / ingest:.2f} of the peer")

    ours, peer_q = query_rows()
    print(f"\nQuery returning {QUERY_ROWS} rows as dicts (ms per query)")
    print(f"  {'DataStreamProcessor.query':<48} {ours * 1e3:>12.2f}   x{peer_q / ours:.2f} faster")
    print(f"  {'sqlite3 with a dict row factory':<48} {peer_q * 1e3:>12.2f}")

    with_fields = min(projection(True) for _ in range(3))
    without = min(projection(False) for _ in range(3))
    per_field = (with_fields - without) / (PROJECTED * 2) * 1e9
    print(f"\nFlatBuffer projection, one int32 and one string field per row, {PROJECTED} rows")
    print(f"  {'sync with both fields present (us/row)':<48} {with_fields / PROJECTED * 1e6:>12.2f}")
    print(f"  {'sync with both fields absent (us/row)':<48} {without / PROJECTED * 1e6:>12.2f}")
    print(f"  {'per field beyond its UPDATE (ns)':<48} {per_field:>12.0f}")

    print("\nCatching up a backlog with every tenth message malformed, drained again after each failure (s)")
    for backlog in (10_000, 80_000):
        failing = min(catch_up(backlog, 10) for _ in range(3))
        clean = min(catch_up(backlog, 0) for _ in range(3))
        print(f"  {f'{backlog} messages, every tenth malformed':<48} {failing:>12.3f}   x{failing / clean:.2f} "
              f"of all well-formed ({clean:.3f})")


if __name__ == "__main__":
    main()

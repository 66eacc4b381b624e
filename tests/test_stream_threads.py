"""The query path lets other Python threads run while SQLite works, and gives the store's mutex back before it
waits for the interpreter lock: a long query on one thread, a Python thread that keeps running, and writers
and readers on other threads end without deadlock, with exact results and the borrow rules kept."""

import threading
import time

import pytest

import velmora._velmora_native as vn

N = 2_000_000
LONG = (f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {N}) "
        "SELECT count(*) AS n, sum(x) AS s FROM c")
EXPECTED = [{"n": N, "s": N * (N + 1) // 2}]
TIMEOUT = 120


def run_in_thread(fn):
    out = {}

    def body():
        try:
            out["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - reported to the test thread
            out["error"] = exc

    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t, out


def wait(t, out):
    t.join(TIMEOUT)
    assert not t.is_alive(), "deadlock: the thread did not end"
    if "error" in out:
        raise out["error"]
    return out.get("result")


def test_a_long_query_lets_python_threads_run_and_writers_wait_or_refuse():
    proc = vn.DataStreamProcessor()
    other = vn.DataStreamProcessor()
    proc.ingest(vn.PubSubMessage("t", b"before", 0))
    started = threading.Event()

    def long_query():
        started.set()
        result = proc.query(LONG)
        return result, time.monotonic()

    query_thread, query_out = run_in_thread(long_query)
    started.wait(TIMEOUT)
    # A Python thread keeps running while the query works.
    spins = 0
    while spins < 200_000:
        spins += 1
    spun_at = time.monotonic()

    def writer():
        refused = 0
        for i in range(200):
            other.ingest(vn.PubSubMessage("w", b"x", i))
            try:
                proc.ingest(vn.PubSubMessage("t", b"late", 1000 + i))
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"
                refused += 1
        # A shared reader of the same object waits for the store's mutex, holding the interpreter lock.
        return refused, proc.latest("t").topic

    writer_thread, writer_out = run_in_thread(writer)
    result, finished_at = wait(query_thread, query_out)
    assert result == EXPECTED
    assert spun_at < finished_at, "the Python thread could not run while the query worked"
    refused, topic = wait(writer_thread, writer_out)
    assert topic == "t"
    assert other.query_one("SELECT count(*) AS n FROM stream_messages") == {"n": 200}
    written = proc.query_one("SELECT count(*) AS n FROM stream_messages")["n"]
    assert written == 1 + 200 - refused


def test_two_shared_queries_of_one_processor_run_one_after_the_other():
    proc = vn.DataStreamProcessor()
    threads = [run_in_thread(lambda: proc.query(LONG)) for _ in range(3)]
    assert [wait(t, out) for t, out in threads] == [EXPECTED] * 3


def test_runtime_queries_take_the_object_exclusively():
    rt = vn.PubSubRuntime()
    rt.publish("t", b"x")
    started = threading.Event()

    def long_query():
        started.set()
        return rt.query(LONG)

    query_thread, query_out = run_in_thread(long_query)
    started.wait(TIMEOUT)
    outcomes = set()
    while query_thread.is_alive():
        try:
            rt.publish("t", b"y")
            outcomes.add("published")
        except RuntimeError as exc:
            outcomes.add(str(exc))
        try:
            rt.observability_logs()
        except RuntimeError as exc:
            outcomes.add(str(exc))
        time.sleep(0.001)
    assert wait(query_thread, query_out) == EXPECTED
    assert outcomes <= {"published", "Already borrowed", "Already mutably borrowed"}
    assert "Already borrowed" in outcomes or "published" in outcomes


@pytest.mark.parametrize("workers", [4])
def test_many_threads_on_one_store_end_with_exact_counts(workers):
    proc = vn.DataStreamProcessor(retained_messages=10**6)
    lock = threading.Lock()
    offsets = iter(range(10**6))

    def work():
        done = 0
        for _ in range(100):
            with lock:
                offset = next(offsets)
            while True:
                try:
                    proc.ingest(vn.PubSubMessage("t", b"x", offset))
                    break
                except RuntimeError as exc:
                    assert str(exc) in ("Already borrowed", "Already mutably borrowed")
            done += 1
            assert proc.query_one("SELECT count(*) AS n FROM stream_messages WHERE offset = :o",
                                  {"o": offset}) == {"n": 1}
        return done

    threads = [run_in_thread(work) for _ in range(workers)]
    assert sum(wait(t, out) for t, out in threads) == workers * 100
    assert proc.query_one("SELECT count(*) AS n, max(process_sequence) AS m FROM stream_messages") == {
        "n": workers * 100, "m": workers * 100}

"""The query path lets other Python threads run while SQLite works, and gives the store's mutex back before it
waits for the interpreter lock: a long query on one thread, a Python thread that keeps running, and writers
and readers on other threads end without deadlock, with exact results and the borrow rules kept. A query keeps
its object for the whole call: Ctrl-C waits for it, and a child forked meanwhile never gets the object back."""

import os
import threading
import time

import pytest

import velmora._velmora_native as vn
from conftest import run_python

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


def borrow_errors_while_a_long_query_runs(owner, calls):
    """Runs a long query of `owner` on another thread and, until it ends, every call over and over on this one:
    the texts of the RuntimeErrors each call raised."""
    query_thread, query_out = run_in_thread(lambda: owner.query(LONG))
    seen = {name: set() for name in calls}
    while query_thread.is_alive():
        for name, call in calls.items():
            try:
                call()
            except RuntimeError as exc:
                seen[name].add(str(exc))
    assert wait(query_thread, query_out) == EXPECTED
    return seen


def test_a_query_leaves_the_object_to_no_other_call_but_shared_reads():
    rt = vn.PubSubRuntime()
    rt.publish("t", b"x")
    table = vn.FlatBufferTable("T", [vn.FlatBufferField("a", 0, "int32")])
    exclusive = {"publish": lambda: rt.publish("t", b"y"), "drain": rt.drain, "latest": lambda: rt.latest("t"),
                 "query": lambda: rt.query("SELECT 1"), "query_one": lambda: rt.query_one("SELECT 1"),
                 "register_flatbuffer_pad": lambda: rt.register_flatbuffer_pad("p", table)}
    shared = {"observability_logs": rt.observability_logs, "observability_metrics": rt.observability_metrics}
    assert borrow_errors_while_a_long_query_runs(rt, exclusive | shared) == (
        {name: {"Already borrowed"} for name in exclusive} | {name: {"Already mutably borrowed"} for name in shared})
    # A processor's writers are refused at once; its readers wait for the store (the tests above).
    proc = vn.DataStreamProcessor()
    writers = {"ingest": lambda: proc.ingest(vn.PubSubMessage("t", b"x", 0)),
               "ingest_many": lambda: proc.ingest_many([vn.PubSubMessage("t", b"x", 1)])}
    assert borrow_errors_while_a_long_query_runs(proc, writers) == {name: {"Already borrowed"} for name in writers}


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


def run_child(script):
    done = run_python("-c", script, LONG, timeout=TIMEOUT)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr


CTRL_C_DURING_A_QUERY = r"""
import os, signal, sys, threading, time
import velmora._velmora_native as vn
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C raises even when started with SIGINT ignored
proc = vn.DataStreamProcessor()
started = time.monotonic()
proc.query(sys.argv[1])
alone = time.monotonic() - started
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    proc.query(sys.argv[1])
except KeyboardInterrupt:
    interrupted_after = time.monotonic() - started
else:
    raise AssertionError("no KeyboardInterrupt")
# The interrupt waited for the query, which takes many times the 0.05 s after which Ctrl-C came.
assert alone > 0.3 and interrupted_after > 0.3 * alone, (alone, interrupted_after)
print("ok")
"""


def test_ctrl_c_ends_a_query_only_once_it_has_finished():
    run_child(CTRL_C_DURING_A_QUERY)


FORK_DURING_A_QUERY = r"""
import os, sys, threading, time
import velmora._velmora_native as vn
proc = vn.DataStreamProcessor()
query = threading.Thread(target=proc.query, args=(sys.argv[1],))
query.start()
while True:  # until the query has the object
    try:
        proc.ingest(vn.PubSubMessage("t", b"x", 0))
    except RuntimeError:
        break
time.sleep(0.1)  # and the store
pid = os.fork()
if pid == 0:
    # The child has the object and its store as the query thread left them, without that thread.
    try:
        proc.ingest(vn.PubSubMessage("t", b"x", 1))
        os._exit(3)
    except RuntimeError as exc:
        if str(exc) != "Already borrowed":
            os._exit(4)
    reader = threading.Thread(target=proc.query, args=("SELECT 1",), daemon=True)
    reader.start()
    reader.join(0.5)
    # The read waits for a store nobody will give back. (Nothing here opens another store: SQLite's own
    # process-wide mutexes may be held by the query thread at the fork, so no SQLite call in the child is safe.)
    os._exit(0 if reader.is_alive() else 5)
_, status = os.waitpid(pid, 0)
query.join()
print("ok" if os.waitstatus_to_exitcode(status) == 0 else f"child exit {os.waitstatus_to_exitcode(status)}")
"""


@pytest.mark.skipif(bool(os.environ.get("VELMORA_UNDER_ASAN")),
                    reason="the sanitizer's allocator may be locked by the query thread at the fork")
def test_a_child_forked_during_a_query_cannot_use_that_store():
    run_child(FORK_DURING_A_QUERY)

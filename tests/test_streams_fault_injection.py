"""Running out of memory in any call of the broker, the pub-sub runtime, the stream processor and
observability. With the failing-allocation injector (tests/fault_inject/fail_alloc.c) each allocation a call
makes fails once in turn (SQLite's own included), at the sizes where their containers grow, and after each
failure the objects are usable and as they were, or as the whole call leaves them, and go on answering as
objects that never saw the failure. None of these calls may poison its object."""

import json
import os
import sys

import pytest

import velmora._velmora_native as vn
from conftest import build_tool, run_python

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_inject")
sys.path.insert(0, HERE)
import streams_sweep  # noqa: E402

# `make build` puts the injector beside the development build's package directory.
INJECTOR = os.path.join("tools", "libvelmora_fail_alloc.so")

needs_injector = pytest.mark.skipif(bool(os.environ.get("VELMORA_UNDER_ASAN")),
                                    reason="the sanitizer's allocator is the one preloaded in that run")

# `make fault-sweep` sets it: every size of every backlog call, and longer random runs.
FULL = bool(os.environ.get("VELMORA_FULL_SWEEP"))

# Calls that sync the board before their own work: a sync stores what it can and moves the board's cursor over
# that only, so after a failure the backlog may be partly stored (never lost nor stored twice), and a failure
# of the answer after a completed sync leaves the sync done.
SYNCING = {"rt.drain", "rt.query", "rt.query_one", "rt.latest"}

# The large sizes `make test` sweeps; `make fault-sweep` sweeps them all.
SAMPLED_LARGE = {"rt.drain@20000", "broker.poll@4096", "broker.publish@8192", "rt.publish@4096",
                 "dp.ingest_many@8192"}
SIZED = [name for name, (_, size) in streams_sweep.SIZED.items()
         if FULL or size < streams_sweep.LARGE_SIZES[0] or name in SAMPLED_LARGE]


def run_child(*args):
    """Runs the sweep with the injector preloaded and hands back its last output line as JSON."""
    injector = build_tool(INJECTOR, "the failing-allocation injector")
    done = run_python(os.path.join(HERE, "streams_sweep.py"), *args, timeout=600, LD_PRELOAD=injector,
                      PYTHONMALLOC="malloc")
    assert done.returncode == 0 and done.stdout.strip(), done.stdout[-2000:] + done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@needs_injector
@pytest.mark.parametrize("name", list(streams_sweep.CALLS) + SIZED)
def test_a_failed_allocation_changes_nothing_and_poisons_nothing(name):
    report = run_child("sweep", name)
    base = name.split("@")[0]
    attempts = report["attempts"]  # [n, what the call raised, what the objects were left as]
    # Each failure raised MemoryError, or was absorbed and the call answered as it does without one.
    assert all(raised in ("MemoryError", report["answer"]) for _, raised, _ in attempts), attempts
    left = {state for _, _, state in attempts}
    if base in SYNCING:
        assert left <= {"before", "partial", "done"}, attempts
    else:
        # A raise means nothing changed: a poll hands over nothing and takes nothing, a publish or an ingest
        # stored nothing (a retry stores it once), a record was not added.
        assert all(state == "before" for _, raised, state in attempts if raised == "MemoryError"), attempts
        assert left <= {"before", "done"}, attempts
    # The run the injector did not reach answers as a run without it.
    assert report["last"] == [report["answer"], True]


@needs_injector
@pytest.mark.parametrize("seed", range(12 if FULL else 3))
def test_random_calls_with_random_failures_answer_as_a_twin_without_them(seed):
    report = run_child("random", str(seed), str(2000 if FULL else 300))
    outcomes = [entry[3] for entry in report["log"]]
    assert set(outcomes) <= {"same", "before", "done"}, [e for e in report["log"] if e[3] not in
                                                          ("same", "before", "done")]
    assert "before" in outcomes  # the failures did happen
    assert report["same_at_end"]


def test_the_table_calls_every_method_of_the_stream_classes():
    world = streams_sweep.World()
    called = set()
    for call in streams_sweep.CALLS.values():
        fn, args, _ = call(world)
        called.add(f"{type(args[0]).__name__}.{args[1]}" if fn is getattr else
                   f"{type(fn.__self__).__name__}.{fn.__name__}")
    classes = (vn.InMemoryPubSub, vn.PubSubRuntime, vn.DataStreamProcessor, vn.ObservabilityRuntime)
    public = {f"{cls.__name__}.{n}" for cls in classes for n in dir(cls) if not n.startswith("_")}
    assert called == public
    assert set(streams_sweep.BACKLOG_CALLS) <= set(streams_sweep.CALLS)

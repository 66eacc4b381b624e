"""Running out of memory in any call of a graph, its ports or its mailboxes. With the failing-allocation
injector (tests/fault_inject/fail_alloc.c) each allocation a call makes fails once in turn, and after each
failure the graph is usable and as it was (or as the whole call leaves it, when the failure came after it
had given the lock back), or poisoned because the failure came part way through a change."""

import json
import os
import sys

import pytest

import velmora._velmora_native as vn
from conftest import build_tool, run_python

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_inject")
sys.path.insert(0, HERE)
import graph_sweep  # noqa: E402

# `make build` puts the injector beside the development build's package directory.
INJECTOR = os.path.join("tools", "libvelmora_fail_alloc.so")

needs_injector = pytest.mark.skipif(bool(os.environ.get("VELMORA_UNDER_ASAN")),
                                    reason="the sanitizer's allocator is the one preloaded in that run")

# The calls that can fail part way through a change, and are then the only ones allowed to poison the graph:
# each writes several records one after another (an emit that propagates, materializes or first registers
# its route; a connection that delivers a mailbox's waiting queue). Every other call either only reads or
# makes ready what it allocates before it changes anything.
PART_WAY = {
    "emit_routed", "emit_unknown", "emit_profile", "port_write", "port_write_mailbox", "connect_delivering",
    "emit_single_if_unrouted_and_materializer_drop", "emit_single_if_unrouted_and_materializer_drop_python",
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers",
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop",
    "emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python",
    "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python",
    "emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python",
}


def run_child(*args):
    """Runs a script with the injector preloaded and hands back its last output line as JSON."""
    injector = build_tool(INJECTOR, "the failing-allocation injector")
    done = run_python(*args, LD_PRELOAD=injector, PYTHONMALLOC="malloc")
    assert done.returncode == 0 and done.stdout.strip(), done.stdout[-2000:] + done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@needs_injector
@pytest.mark.parametrize("name", list(graph_sweep.CALLS))
def test_a_failed_allocation_poisons_only_a_change_under_way(name):
    report = run_child(os.path.join(HERE, "graph_sweep.py"), name)
    attempts = report["attempts"]  # [n, what the call raised, what the graph was left as]
    # Each failure raised MemoryError, or was absorbed and the call answered as it does without one.
    assert all(raised in ("MemoryError", report["answer"]) for _, raised, _ in attempts), attempts
    assert all(raised == "MemoryError" or left in ("before", "done") for _, raised, left in attempts), attempts
    # Never half changed: as it was, as the whole call leaves it, or poisoned.
    left = [left for _, _, left in attempts]
    assert set(left) <= {"before", "done", "poisoned"}, attempts
    if name in PART_WAY:
        assert report["changes"] and "poisoned" in left, attempts
        # Once a failure poisons, the change has begun: no later failure can leave the graph as it was.
        assert "before" not in left[left.index("poisoned"):], attempts
    else:
        assert "poisoned" not in left, attempts
    # The run the injector did not reach answers as a run without it.
    assert report["last"] == [report["answer"], True]


def test_the_table_calls_every_method_of_a_graph_and_its_handles():
    world = graph_sweep.World()
    called = set()
    for call in graph_sweep.CALLS.values():
        fn, *args = call(world)
        called.add(f"{type(args[0]).__name__}.{args[1]}" if fn is getattr else
                   f"{type(fn.__self__).__name__}.{fn.__name__}")
    public = {f"{cls.__name__}.{n}" for cls in (vn.Graph, vn.ReadablePort, vn.WritablePort, vn.Mailbox)
              for n in dir(cls) if not n.startswith("_")}
    assert called == public


INJECTOR_CHECK = """
import ctypes, gc, json
lib = ctypes.CDLL(None)
lib.fail_alloc_arm.argtypes, lib.fail_alloc_arm.restype = [ctypes.c_long], None
lib.fail_alloc_disarm.restype = ctypes.c_int
gc.disable()
size = 1 << 20
seen = []
for n in (0, 1 << 40):
    lib.fail_alloc_arm(n)
    try:
        block = bytearray(size)
        raised = False
    except MemoryError:
        raised = True
    seen.append([raised, lib.fail_alloc_disarm()])
lib.fail_alloc_arm(0)
lib.fail_alloc_disarm()
block = bytearray(size)  # disarmed: nothing fails
print(json.dumps(seen))
"""


@needs_injector
def test_the_injector_fails_the_chosen_allocation_and_only_while_armed():
    # The judge of the table: an injector that failed nothing would let every sweep pass.
    assert run_child("-c", INJECTOR_CHECK) == [[True, 1], [False, 0]]

"""Running out of memory in any call of a graph, its ports or its mailboxes. With the failing-allocation
injector (tests/fault_inject/fail_alloc.c) each allocation a call makes fails once in turn, at the states of
the call's ends and at the sizes where the graph's containers grow, and after each failure the graph is as it
was (and the same call then made again leaves it exactly as one clean call does), or, when the call absorbed the
failure and answered as it does without one, as one clean call leaves it. A poisoned graph fails the test. Random
sequences of calls beside a twin graph that never sees a failure check the same over many states at once."""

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

def run_child(*args):
    """Runs a script with the injector preloaded and hands back its last output line as JSON."""
    injector = build_tool(INJECTOR, "the failing-allocation injector")
    done = run_python(*args, LD_PRELOAD=injector, PYTHONMALLOC="malloc")
    assert done.returncode == 0 and done.stdout.strip(), done.stdout[-2000:] + done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@needs_injector
@pytest.mark.parametrize("name", list(graph_sweep.CALLS) + list(graph_sweep.AXES))
def test_a_failed_allocation_changes_nothing(name):
    report = run_child(os.path.join(HERE, "graph_sweep.py"), name)
    # [n, what the call raised, what the graph was left as, whether a second call then did exactly one call's work]
    attempts = report["attempts"]
    # A raise means nothing changed; a failure the call absorbed answers and changes as a clean call does.
    assert all(left == "before" for _, raised, left, _ in attempts if raised == "MemoryError"), attempts
    assert all(raised == report["answer"] and (left == "done" or left == "before" and not report["changes"])
               for _, raised, left, _ in attempts if raised != "MemoryError"), attempts
    # A call that failed, made again, does its work once: nothing lost, nothing twice.
    assert all(again for _, _, left, again in attempts if left == "before"), attempts
    # The run the injector did not reach answers as a run without it.
    assert report["last"] == [report["answer"], True]


# Seeds of the random sequences: the suite runs a few, `make fault-sweep` many more and longer.
SEEDS = range(200) if graph_sweep.FULL else range(6)
STEPS = 2000 if graph_sweep.FULL else 500


@needs_injector
@pytest.mark.parametrize("seed", SEEDS)
def test_random_calls_beside_a_twin_lose_nothing_and_change_nothing_by_half(seed):
    report = run_child(os.path.join(HERE, "graph_sweep.py"), "--random", str(seed), str(STEPS))
    assert report["bad"] is None, report
    assert report["failures"] > 0 and report["before"] > 0, report  # the injector did reach the calls
    # Every envelope written into a mailbox is queued, delivered once, or counted as dropped, refused or
    # coalesced; every delivery is one envelope on the egress route.
    assert all(offered and delivered for _, offered, delivered in report["counted"]), report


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


REENTRANT_GC = """
import ctypes, gc, json, sys
sys.path.insert(0, %r)
import velmora._velmora_native as vn
from graph_common import outcome, route, whole_state
lib = ctypes.CDLL(None)
lib.fail_alloc_arm.argtypes, lib.fail_alloc_arm.restype = [ctypes.c_long], None
lib.fail_alloc_disarm.restype = ctypes.c_int

CALL, SHAPE = %r, %r

def world():
    # The call hands back more envelopes than the one a graph that has not seen it makes ready: an emit whose
    # propagation through a mailbox is planned ahead, or one that cannot be (it writes a route twice: its count
    # is known only once it has run), or an emit materialized onto the route itself and a new route. Every
    # collection during the call changes the same graph.
    g = vn.Graph()
    box = g.mailbox("box", vn.MailboxDescriptor(8))
    src, other = route("src"), route("other")
    if CALL == "emit":
        g.connect(src, box)
        g.connect(box, route("end"))
        if SHAPE == "twice":
            g.connect(src, route("end"))
    else:
        g.register_materialize_bytes(src, src)
        g.register_materialize_bytes(src, route("t"))
    g.emit(other, b"o")
    return g, box, src, other

def call(g):
    return getattr(g, CALL)

def state(w, emits):
    g, box, src, other = w
    for what in emits:  # "gc": the collection's emit; "x": the call
        if what == "gc":
            g.emit(other, b"gc")
        else:
            call(g)(src, b"x")
    return whole_state(g)

gc.set_threshold(1)
seen, n = [], 0
while True:
    w = world()
    g, box, src, other = w
    ran, kept = [], []
    def during(phase, info):
        if phase == "stop":
            ran.append(outcome(g.emit, (other, b"gc")) is None)
            # Counted after the collection, so that the next tracked allocations collect again.
            kept[:] = [[] for _ in range(4)]
    fn = call(g)
    gc.callbacks.append(during)
    lib.fail_alloc_arm(n)
    try:
        error = outcome(fn, (src, b"x"))
    except MemoryError:  # the interpreter's own allocation around the call, not the graph's
        error = "outside"
    hit = lib.fail_alloc_disarm()
    gc.callbacks.remove(during)
    if not hit:
        break
    gc_emits = ["gc"] * sum(ran)
    left = whole_state(g)
    before = state(world(), gc_emits)
    done = (state(world(), gc_emits + ["x"]), state(world(), ["x"] + gc_emits))
    if isinstance(error, MemoryError):
        ok = left == before
    elif error == "outside":
        ok = left == before or left in done
    else:
        ok = error is None and left in done
    seen.append([n, error if error in (None, "outside") else type(error).__name__, bool(ran), ok])
    n += 1
print(json.dumps(seen))
"""


@needs_injector
@pytest.mark.parametrize("call, shape", [("emit", "planned"), ("emit", "twice"),
                                         ("emit_single_if_unrouted_with_lineage_no_parents_and_materializers", "")])
def test_a_collection_that_changes_the_graph_while_an_emit_answers_leaves_it_whole(call, shape):
    # A raise means the emit changed nothing, whatever a collection during the call did to the same graph.
    seen = run_child("-c", REENTRANT_GC % (HERE, call, shape))
    assert seen and any(raised == "MemoryError" for _, raised, _, _ in seen), seen
    assert any(ran for _, _, ran, _ in seen), seen
    assert all(ok for *_, ok in seen), [s for s in seen if not s[-1]]

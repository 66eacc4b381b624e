"""parse_sql_statement with little memory left: a call refused with MemoryError, never the process ended. Each
case runs in a child process, so a crash fails the test instead of ending the run."""

import os
import sys
import tempfile
import textwrap

import pytest

from conftest import run_python

UNDER_ASAN = os.environ.get("VELMORA_UNDER_ASAN") == "1"


# What a call asks to be free before the parser runs: 448 bytes per byte of text, and 16 MiB on the calling
# thread or 96 MiB when it runs on a thread of the module's own (as it does from a thread with a small stack).
def room(text, where):
    return ((96 if where == "thread" else 16) << 20) + 448 * len(text.encode())


MIB = 1 << 20
# The heaviest texts per byte that were found, at the largest size admitted: each list item is a node or
# three in the parse tree, again in its protobuf form, packed, unpacked and rebuilt for printing.
# They are written as the printer writes them, since a printed form over the size limit is refused.
HEAVY_TEXTS = {
    "names": "SELECT " + "a, " * (MIB // 3 - 8) + "a",
    "stars": "SELECT *" + ", *" * (MIB // 3 - 8),
    "order keys": "SELECT 1 FROM t ORDER BY " + "a, " * (MIB // 3 - 20) + "a",
    # The heaviest small text: 128 columns of a 256-token source, the bound on multi-column assignments.
    "assignment at its bound": "UPDATE t SET (" + ", ".join(["a"] * 128) + ") = ROW(" + ", ".join(["1"] * 126) + ")",
}
LIGHT_TEXTS = {
    "ordinary": "SELECT a, b FROM t WHERE x = 1 ORDER BY a",
    "longest chain": "SELECT " + " + ".join(["1"] * 52),
    "long literal": "SELECT '" + "x" * (MIB - 16) + "'",
}

# Runs the text from stdin under limits of the current size plus each headroom of argv[3:], in turn, of the
# address space (argv[2] "AS") or of the data segment ("DATA"), on the main thread or (argv[1] "thread") on a
# thread with a small stack, made before any limit. Each
# answer is "ok", "ValueError" or "MemoryError"; after each the limit is lifted and a plain text classified,
# which must succeed. Writes the answers as one line; a child the library ends writes only what came before.
MEMORY_CHILD = textwrap.dedent(r"""
    import os, resource, sys, threading
    import velmora._velmora_native as vn

    text = sys.stdin.read()
    vn.parse_sql_statement("SELECT 1")
    which, field = {"AS": (resource.RLIMIT_AS, "VmSize:"), "DATA": (resource.RLIMIT_DATA, "VmData:")}[sys.argv[2]]
    headrooms = [int(h) for h in sys.argv[3:]]
    answers = []

    def current_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1]) << 10

    def run():
        for headroom in headrooms:
            resource.setrlimit(which, (current_size() + headroom, resource.RLIM_INFINITY))
            try:
                vn.parse_sql_statement(text)
                answer = "ok"
            except ValueError:
                answer = "ValueError"
            except MemoryError:
                answer = "MemoryError"
            resource.setrlimit(which, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            usable = vn.parse_sql_statement("SELECT 2") == {"kind": "select", "sql": "SELECT 2"}
            answers.append(answer if usable else "unusable")
            print("answered", len(answers), file=sys.stderr, flush=True)

    if sys.argv[1] == "thread":
        threading.stack_size(64 << 10)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()
    print(" ".join(answers))
""")

skip_under_asan = pytest.mark.skipif(UNDER_ASAN or sys.platform != "linux",
                                     reason="the sanitizer's shadow memory needs more address space than any limit "
                                            "here leaves; the address space limit is read on Linux")


def memory_answers(text, where, headrooms, limit="AS"):
    done = run_python("-c", MEMORY_CHILD, where, limit, *headrooms, stdin=text, cwd=tempfile.gettempdir(), timeout=300)
    assert done.returncode == 0, f"the child ended (status {done.returncode}):\n{done.stderr[-2000:]}"
    return done.stdout.split()


@skip_under_asan
@pytest.mark.parametrize("limit", ["AS", "DATA"])
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("label", [*LIGHT_TEXTS, *HEAVY_TEXTS])
def test_too_little_memory_is_a_memory_error_and_nothing_else(label, where, limit):
    # From no headroom to enough, every call answers, the process lives and the next call succeeds.
    text = LIGHT_TEXTS[label] if label in LIGHT_TEXTS else HEAVY_TEXTS[label][:MIB // 4].rstrip(", ")
    headrooms = [0, 1 << 20, 4 << 20, 16 << 20, 32 << 20, 64 << 20, room(text, where) + (4 << 20)]
    answers = memory_answers(text, where, headrooms, limit)
    assert answers[0] == "MemoryError"
    assert answers[-1] == "ok"
    assert set(answers) <= {"ok", "MemoryError"}, answers
    # Once a call succeeds, a larger headroom does not fail.
    assert answers == sorted(answers, key=lambda a: a == "ok"), answers


@skip_under_asan
@pytest.mark.parametrize("limit", ["AS", "DATA"])
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("label", [*HEAVY_TEXTS, "ordinary"])
def test_the_heaviest_texts_succeed_with_the_room_a_call_asks_for(label, where, limit):
    # With just the room the check asks for (and a little for the interpreter's answer), the parser's
    # allocations all succeed: the figure covers the heaviest texts, so the library never meets a failure it
    # cannot report.
    text = HEAVY_TEXTS.get(label) or LIGHT_TEXTS[label]
    assert memory_answers(text, where, [room(text, where) + (2 << 20)], limit) == ["ok"]

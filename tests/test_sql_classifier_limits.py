"""parse_sql_statement with little memory left: a call refused with MemoryError, never the process ended. Each
case runs in a child process, so a crash fails the test instead of ending the run."""

import os
import re
import sys
import tempfile
import textwrap

import pytest

import velmora._velmora_native as vn
from conftest import run_python

UNDER_ASAN = os.environ.get("VELMORA_UNDER_ASAN") == "1"


MIB = 1 << 20


# What a call asks to be free before the parser runs, as the room check reads it in its header: so much per byte
# of text, and a fixed part on the calling thread or on a thread of the module's own (where a call from a thread
# with a small stack runs).
def _figures():
    header = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "src", "sql_classifier", "memory.hpp")
    with open(header) as f:
        source = f.read()

    def constant(name):
        m = re.search(name + r"\s*=\s*(?:std::size_t\{(\d+)\}\s*<<\s*(\d+)|(\d+))\s*;", source)
        return int(m.group(1)) << int(m.group(2)) if m.group(1) else int(m.group(3))

    return constant("kPerTextByte"), constant("kFixed"), constant("kFixedOnOwnThread")


PER_BYTE, FIXED, FIXED_ON_OWN_THREAD = _figures()


def room(text, where):
    return (FIXED_ON_OWN_THREAD if where == "thread" else FIXED) + PER_BYTE * len(text.encode())


# The heaviest texts per byte that a search of shapes found (bench/sql_room.py), each at its heaviest size: each
# list item is a node or three in the parse tree, again in its protobuf form, packed, unpacked and rebuilt for
# printing, and in the two JSON trees compared. A list written without spaces prints half as long again, and its
# printed form is parsed too up to 2/3 MiB (the heaviest per byte, ORDER BY keys, at 3/8 MiB); one written as the
# printer writes it, at the largest size admitted.
HEAVY_TEXTS = {
    "order keys": "SELECT 1 ORDER BY " + "a," * (384 << 9) + "a",
    "names": "SELECT " + "a," * (680 << 9) + "a",
    "stars": "SELECT *" + ", *" * (MIB // 3 - 8),
    "order keys as printed": "SELECT 1 FROM t ORDER BY " + "a, " * (MIB // 3 - 20) + "a",
    # The heaviest small texts: 128 columns of a 256-token source, and 2,048 of a literal of 961 bytes, the bound on
    # the bytes multi-column assignments' copies take in the tree.
    "assignment at its bound": "UPDATE t SET (" + ", ".join(["a"] * 128) + ") = ROW(" + ", ".join(["1"] * 126) + ")",
    "a literal's copies at their bound": "UPDATE t SET (" + ", ".join(["a"] * 2048) + ") = '" + "x" * 959 + "'",
}
LIGHT_TEXTS = {
    "ordinary": "SELECT a, b FROM t WHERE x = 1 ORDER BY a",
    "longest chain": "SELECT " + " + ".join(["1"] * 52),
    "long literal": "SELECT '" + "x" * (MIB - 16) + "'",
}

# Runs the text from stdin under limits of the current size plus each headroom of argv[3:], in turn, of the
# address space (argv[2] "AS") or of the data segment ("DATA"), on the main thread or (argv[1] "thread") on a
# thread with a 64 KiB stack, made before any limit. Each
# answer is "ok", "ValueError" or "MemoryError"; after each the limit is lifted and a plain text classified,
# which must succeed. Writes the answers as one line; a child the library ends writes only what came before.
MEMORY_CHILD = textwrap.dedent(r"""
    import os, resource, sys
    import velmora._velmora_native as vn
    from _small_stack import run_on_stack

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
        run_on_stack(run)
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
    # Just below the room the check asks for, the call is refused; with it (and a little for the interpreter's
    # answer) and above, the parser's allocations all succeed: the figure covers the heaviest texts, so the
    # library never meets a failure it cannot report.
    text = HEAVY_TEXTS.get(label) or LIGHT_TEXTS[label]
    need = room(text, where)
    assert memory_answers(text, where, [need - MIB, need + 2 * MIB, need + 46 * MIB], limit) == [
        "MemoryError", "ok", "ok"]


# Multi-column assignments whose source runs on past a word that could be read as its end: a column label after
# `.`, a keyword pair split by a comment. The parser puts the whole source into the tree once per column, so the
# tree grows with the square of the text and no figure per byte covers it: the guards before the parser refuse
# them, and with no parser run, a limit just above the figure cannot end the process.
HIDDEN_SOURCES = {
    f"{source} at {size} bytes": "UPDATE t SET (" + ", ".join(["a"] * ((size - 40) // 6)) + ") = " + source +
    " + f(" + ", ".join(["1"] * ((size - 40) // 6)) + ")"
    for source in ("x.from", "x.where", "x IS DISTINCT /**/ FROM y") for size in (2048, 6400)
}
# And one literal as the source, which the tree holds once per column: 32,768 columns of a 64 KiB one ended the
# process under a limit of 6 GiB.
HIDDEN_SOURCES.update({
    f"one literal of {size >> 10} KiB": "UPDATE t SET (" + ", ".join(["a"] * (size // 2)) + ") = '" + "x" * size + "'"
    for size in (16 << 10, 64 << 10)
})


@skip_under_asan
@pytest.mark.parametrize("limit", ["AS", "DATA"])
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("label", HIDDEN_SOURCES)
def test_texts_whose_tree_outgrows_the_figure_end_no_process_under_a_limit(label, where, limit):
    text = HIDDEN_SOURCES[label]
    try:
        vn.parse_sql_statement(text)
        answer = "ok"
    except ValueError as error:
        answer = str(error)
    if answer == "ok" or "printed" in answer:
        pytest.skip("this build's multi-assignment count lets it through to the parser")
    need = room(text, where)
    answers = memory_answers(text, where, [need + h * MIB for h in (2, 8, 24, 46)], limit)
    assert set(answers) <= {"MemoryError", "ValueError"}, answers


@skip_under_asan
@pytest.mark.parametrize("text", [
    # One literal as the source of as many columns as fit: 32,768 columns of a 64 KiB one (128 KiB) crashed under
    # this limit, and larger ones ended the process with "Terminating process due to FATAL error".
    "UPDATE t SET (" + ", ".join(["a"] * 32768) + ") = '" + "x" * (64 << 10) + "'",
    "UPDATE t SET (" + ", ".join(["a"] * (MIB // 6)) + ") = $$" + "x" * (MIB // 2 - 64) + "$$",
    "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (" + ", ".join(["a"] * (MIB // 8)) + ") = ROW(E'"
    + "x" * (MIB // 2) + "', 1)",
    HEAVY_TEXTS["names"],
], ids=["128 KiB", "1 MiB", "1 MiB in ON CONFLICT", "1 MiB list"])
def test_texts_of_up_to_a_mebibyte_answer_under_a_6_gib_address_space_limit(text):
    assert len(text.encode()) <= MIB
    answer = "ok"
    try:
        vn.parse_sql_statement(text)
    except ValueError:
        answer = "ValueError"
    assert memory_answers(text, "main", [6 << 30]) == [answer]
    assert memory_answers(text, "thread", [6 << 30]) == [answer]

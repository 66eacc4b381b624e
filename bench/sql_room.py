"""The room a parse_sql_statement call takes, searched over shapes of text, and the figure the code checks held
against it. Rerun it after any change to the classifier's pipeline (what it parses, prints or compares, or what
its guards let through to the parser):

    make sql-room [SQL_ROOM_ARGS="--quick --seed N --random N --jobs N"]

Each text is classified once in a new process (the allocator's arenas start empty there, as they do for the first
call of a process; a process that freed memory before only needs less) with no limit in force, and the growth of
the process's address space from just before the call to its peak (VmPeak) is the text's need: with a limit of
that much above the size before the call, the same allocations happen and none fails. It is measured on the
calling thread (the main thread) and on the module's own thread (the call comes from a thread with a 64 KiB
stack, so the module runs it on a thread of its own, whose new allocator arena reserves 64 MiB at once).

Shapes: lists whose items are one or a few tree nodes for two or three bytes of text (select lists, ORDER BY
and GROUP BY keys, function arguments, IN lists, VALUES rows, ARRAY and ROW constructors, SET lists), written
with and without spaces, at sizes from 1 KiB to the largest text admitted; long literals of every kind (a plain,
an escape string of control characters, a dollar quote, a
Unicode escape string) in every place one stands: a list element, a multi-column assignment's source at the
bound of its copies (few columns of a long literal, many of a short one), a column default, a COPY option, a
JSON path; multi-column assignments at the bound of their copies; multi-column assignments whose source a guard
may read as shorter than it is (`x.from`, `x.where`, `IS DISTINCT /**/ FROM`) or that is one long literal, whose
tree grows with the square of the text; and a random search over list contexts, items, spacing and sizes. The
heaviest texts found by the search are measured again at other sizes.

Then the check: kPerTextByte, kFixed and kFixedOnOwnThread are read from src/sql_classifier/memory.hpp, and every
need is held against call_need. It prints the worst bytes per byte of text above the fixed part, by shape and
thread, the figures that the worst found suggests (a quarter of margin on the part per byte, half on the fixed
part), and every text whose need exceeds the figure the code checks. Finally a sweep: the heaviest texts are
classified under RLIMIT_AS and RLIMIT_DATA limits around the figure, on both threads, where every call must
answer (its answer without a limit, or MemoryError) and no process may end. Exit status 1 when a need exceeds
the figure or a process ended.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
MAX_TEXT = MIB  # kMaxTextBytes

# --- the shapes ------------------------------------------------------------------------------------------

# List contexts: (prefix, suffix) around the items. Each item is a node or a few for a few bytes of text.
CONTEXTS = {
    "select list": ("SELECT ", ""),
    "order by": ("SELECT 1 ORDER BY ", ""),
    "group by": ("SELECT 1 FROM t GROUP BY ", ""),
    "function args": ("SELECT f(", ")"),
    "in list": ("SELECT 1 WHERE a IN (", ")"),
    "values row": ("VALUES (", ")"),
    "array": ("SELECT ARRAY[", "]"),
    "row": ("SELECT ROW(", ")"),
    "insert columns": ("INSERT INTO t (", ") VALUES (1)"),
    "distinct on": ("SELECT DISTINCT ON (", ") 1"),
    "coalesce": ("SELECT coalesce(", ")"),
}
# Items that fit every context above (the insert columns take names only).
ITEMS = ["a", "1", "*", "$1", "a.b", "-a", "NULL", "'x'", "a[1]", "f()", "(a)", "a::t", "a+b"]
NAME_ITEMS = ["a", "a.b"]
SEPARATORS = [",", ", "]


def item_fits(context, item):
    if context == "insert columns":
        return item in NAME_ITEMS
    if item == "*":  # a star is a column reference in a select list or a function call's only form
        return context in ("select list", "function args")
    return True


def list_text(context, item, separator, size):
    prefix, suffix = CONTEXTS[context]
    unit = item + separator
    count = max(1, (size - len(prefix) - len(suffix) - len(item)) // len(unit))
    return prefix + unit * count + item + suffix


def assignment_at_bound(size):
    # 128 columns of a 256-token source: the most copies the multi-assignment bound admits in one text, padded
    # to the size with a list of plain assignments.
    head = "UPDATE t SET (" + ", ".join(["a"] * 128) + ") = ROW(" + ", ".join(["1"] * 126) + ")"
    return head + ", a = 1" * max(0, (size - len(head)) // 7)


# Long literals: `literal(kind, n)` is a constant of n bytes of text; each place puts one or more of them into a
# statement of about `size` bytes.
LITERALS = {
    "string": lambda n: "'" + "x" * (n - 2) + "'",
    "control escapes": lambda n: "E'" + "\\x01" * ((n - 3) // 4) + "'",
    "dollar quote": lambda n: "$$" + "x" * (n - 4) + "$$",
    "Unicode escapes": lambda n: "U&'" + "\\0001" * ((n - 4) // 5) + "'",
}
# The bound on a multi-column assignment's copies (multi_assign.hpp): each copy of a token counts 63 bytes and
# its text.
ASSIGNMENT_BYTES, TOKEN_BYTES = 2 << 20, 63


def long_literal(place, kind, size):
    write = LITERALS[kind]
    if place == "list element":
        count = max(1, size // 4096)
        return "SELECT " + ", ".join([write(max(8, size // count - 2))] * count)
    if place == "source":
        # `size` is the columns: as many copies of one literal as the bound admits.
        columns = size
        text = "UPDATE t SET (" + ", ".join(["a"] * columns) + ") = "
        return text + write(ASSIGNMENT_BYTES // columns - TOKEN_BYTES)
    if place == "default":
        return "CREATE TABLE t (a text DEFAULT " + write(size - 40) + ")"
    if place == "copy option":
        return "COPY t FROM STDIN (NULL " + write(size - 40) + ")"
    if place == "json path":
        return "SELECT jsonb_path_query(a, " + write(size - 40) + ") FROM t"
    raise ValueError(place)


def copied_literal(size):
    # One literal as a multi-column assignment's source, which the tree holds once per column.
    return "UPDATE t SET (" + ", ".join(["a"] * (size // 6)) + ") = '" + "x" * (size // 2) + "'"


def hidden_source(kind, size):
    # A multi-column assignment whose source runs on past a word a guard may read as its end.
    source = {"from": "x.from", "where": "x.where", "distinct": "x IS DISTINCT /**/ FROM y"}[kind]
    columns = max(1, (size - 40) // 6)
    return "UPDATE t SET (" + ", ".join(["a"] * columns) + ") = " + source + " + f(" + ", ".join(["1"] * columns) + ")"


def make_text(shape):
    family = shape["family"]
    if family == "list":
        return list_text(shape["context"], shape["item"], shape["sep"], shape["size"])
    if family == "assignment at bound":
        return assignment_at_bound(shape["size"])
    if family == "hidden source":
        return hidden_source(shape["kind"], shape["size"])
    if family == "long literal":
        return long_literal(shape["place"], shape["kind"], shape["size"])
    if family == "copied literal":
        return copied_literal(shape["size"])
    if family == "plain":
        return "SELECT 1"
    raise ValueError(family)


def label(shape):
    if shape["family"] == "list":
        return f"{shape['context']}: {shape['item']!r}{shape['sep']!r}"
    if shape["family"] == "hidden source":
        return f"hidden source: {shape['kind']}"
    if shape["family"] == "long literal":
        return f"long literal: {shape['kind']} as {shape['place']}" + (
            f" of {shape['size']} columns" if shape["place"] == "source" else "")
    return shape["family"]


# Quadratic shapes: their need grows with the square of the text for as long as the guards before the parser
# let them through, so no figure per byte covers them; they must be refused before the parser.
def quadratic(shape):
    return shape["family"] in ("hidden source", "copied literal")


# A list written without spaces prints half as long again, and is the heaviest just below the size at which
# its printed form is refused (2/3 MiB); one written as the printer writes it, at the largest size admitted.
SIZES = [1 << 10, 4 << 10, 16 << 10, 64 << 10, 160 << 10, 256 << 10, 384 << 10, 448 << 10, 512 << 10,
         640 << 10, 680 << 10, 768 << 10, 896 << 10, MAX_TEXT - 64]


def family_shapes(quick):
    sizes = [4 << 10, 64 << 10, 448 << 10, 680 << 10, MAX_TEXT - 64] if quick else SIZES
    shapes = [{"family": "plain", "size": 8}]
    for context in ("select list", "order by", "group by", "function args"):
        for item in ("a", "1", "*"):
            if not item_fits(context, item):
                continue
            for sep in SEPARATORS:
                shapes += [{"family": "list", "context": context, "item": item, "sep": sep, "size": s} for s in sizes]
    shapes += [{"family": "assignment at bound", "size": s} for s in (2048, 64 << 10, 512 << 10)]
    for kind in LITERALS:
        for place in ("list element", "default", "copy option", "json path"):
            shapes += [{"family": "long literal", "place": place, "kind": kind, "size": s} for s in sizes]
        shapes += [{"family": "long literal", "place": "source", "kind": kind, "size": c} for c in (2, 64, 2048)]
    for kind in ("from", "where", "distinct"):
        shapes += [{"family": "hidden source", "kind": kind, "size": s} for s in (1024, 2048, 3200, 6400)]
    shapes += [{"family": "copied literal", "size": s} for s in (32 << 10, 128 << 10)]
    return shapes


def random_shapes(count, rng):
    shapes = []
    while len(shapes) < count:
        context = rng.choice(list(CONTEXTS))
        item = rng.choice(ITEMS)
        if not item_fits(context, item):
            continue
        # Log-uniform sizes: small texts show the fixed part, large ones the part per byte.
        size = min(MAX_TEXT - 64, int(2 ** rng.uniform(10, 20)))
        shapes.append({"family": "list", "context": context, "item": item, "sep": rng.choice(SEPARATORS),
                       "size": size})
    return shapes


# --- the child processes ----------------------------------------------------------------------------------

CHILD_TIMEOUT = 300
# A new thread's first allocation makes the allocator reserve an arena of 64 MiB (64-bit glibc), mapping twice
# that and giving half back at once to align it: a peak no limit requires (under one it maps the arena alone,
# and when it cannot, the thread allocates from the main arena or maps its chunks one by one). So the module's
# own thread is measured with one arena for the process, and the arena's size is added: a thread's arena holds
# the small chunks the main arena would, in heaps of 64 MiB of which only the last is partly unused.
ARENA = 64 << 20


def status_field(name):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) << 10
    raise RuntimeError(name)


def answer_of(vn, text):
    try:
        result = vn.parse_sql_statement(text)
        return "ok " + result["kind"]
    except ValueError as error:
        return "ValueError " + str(error)[:120]
    except MemoryError:
        return "MemoryError"


def child(spec):
    """Classifies one text, with no limit (headroom None: prints the need) or with the limit `limit` at each of
    `headrooms` above the size just before the call (prints the answers, and checks the process still works)."""
    import resource

    import velmora._velmora_native as vn

    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from _small_stack import run_on_stack

    text = make_text(spec["shape"])
    vn.parse_sql_statement("SELECT 1")
    out = {"bytes": len(text.encode())}

    def measure():
        before = status_field("VmSize")
        out["answer"] = answer_of(vn, text)
        out["need"] = status_field("VmPeak") - before + (ARENA if spec["where"] == "thread" else 0)

    def sweep():
        which, field = {"AS": (resource.RLIMIT_AS, "VmSize"), "DATA": (resource.RLIMIT_DATA, "VmData")}[spec["limit"]]
        answers = []
        for headroom in spec["headrooms"]:
            resource.setrlimit(which, (status_field(field) + headroom, resource.RLIM_INFINITY))
            answer = answer_of(vn, text)
            resource.setrlimit(which, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            if vn.parse_sql_statement("SELECT 2") != {"kind": "select", "sql": "SELECT 2"}:
                answer = "unusable"
            answers.append(answer)
            # What came before an ending process is still told.
            print(json.dumps({"partial": answers}), file=sys.stderr, flush=True)
        out["answers"] = answers

    work = measure if spec.get("headrooms") is None else sweep
    if spec["where"] == "thread":
        run_on_stack(work)
    else:
        work()
    print(json.dumps(out))


def child_env(one_arena=False):
    # The children import the package this process imports, from the root directory (a source tree in the
    # working directory cannot shadow it).
    import velmora

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__))),
                                         env.get("PYTHONPATH", "")])
    if one_arena:
        env["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=1"
    return env


def run_child(spec):
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)],
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT, cwd="/",
                          env=child_env(spec["where"] == "thread" and spec.get("headrooms") is None))
    if done.returncode != 0:
        partial = []
        for line in done.stderr.splitlines():
            if line.startswith('{"partial"'):
                partial = json.loads(line)["partial"]
        return {"ended": done.returncode, "partial": partial, "stderr": done.stderr[-600:]}
    return json.loads(done.stdout.splitlines()[-1])


# --- the figure -------------------------------------------------------------------------------------------

def code_figures():
    with open(os.path.join(ROOT, "src", "sql_classifier", "memory.hpp")) as header:
        source = header.read()

    def constant(name):
        m = re.search(name + r"\s*=\s*(?:std::size_t\{(\d+)\}\s*<<\s*(\d+)|(\d+))\s*;", source)
        return int(m.group(1)) << int(m.group(2)) if m.group(1) else int(m.group(3))

    return {"per_byte": constant("kPerTextByte"), "main": constant("kFixed"), "thread": constant("kFixedOnOwnThread")}


def call_need(figures, size, where):
    return figures[where] + figures["per_byte"] * size


def measure_all(shapes, jobs):
    specs = [{"shape": shape, "where": where} for shape in shapes for where in ("main", "thread")]
    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for spec, result in zip(specs, pool.map(run_child, specs)):
            results.append((spec, result))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="fewer sizes and random shapes")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--random", type=int, default=None, help="random shapes to try (default 60, quick 20)")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    if args.child:
        return child(json.loads(args.child))

    rng = random.Random(args.seed)
    figures = code_figures()
    shapes = family_shapes(args.quick) + random_shapes(args.random or (20 if args.quick else 60), rng)
    results = measure_all(shapes, args.jobs)

    # The heaviest random shapes are measured again at the sizes of the families.
    def per_byte(spec, result, fixed):
        return (result["need"] - fixed[spec["where"]]) / max(1, result["bytes"])

    fixed = {where: max(r["need"] for s, r in results if "need" in r and s["where"] == where
                        and s["shape"]["family"] == "plain") for where in ("main", "thread")}
    searched = [(s, r) for s, r in results if "need" in r and s["shape"]["family"] == "list"
                and s["shape"]["size"] >= 16 << 10]
    searched.sort(key=lambda sr: per_byte(*sr, fixed), reverse=True)
    again = []
    for spec, _ in searched[:4]:
        for size in (SIZES if not args.quick else (64 << 10, 448 << 10, MAX_TEXT - 64)):
            shape = dict(spec["shape"], size=size)
            if shape not in again:
                again.append(shape)
    results += measure_all(again, args.jobs)
    # And the heaviest of all at sizes around the one where it was heaviest: the allocator's thresholds make the
    # need per byte rise and fall with the size.
    spec, result = max(((s, r) for s, r in results if "need" in r and s["shape"]["family"] == "list"
                        and s["shape"]["size"] >= 16 << 10), key=lambda sr: per_byte(*sr, fixed))
    near = [dict(spec["shape"], size=min(MAX_TEXT - 64, int(spec["shape"]["size"] * f)))
            for f in (0.8, 0.85, 0.9, 0.95, 1.05, 1.1, 1.15, 1.2)]
    results += measure_all(near, args.jobs)

    # A child whose call raised something else than an answer: counted with those that ended.
    ended = [(s, r) for s, r in results if "ended" in r or "need" not in r]
    measured = [(s, r) for s, r in results if "need" in r]
    small = [(s, r) for s, r in measured if r["bytes"] <= 4096 and not quadratic(s["shape"])]
    fixed = {where: max(r["need"] for s, r in small if s["where"] == where) for where in ("main", "thread")}
    linear = [(s, r) for s, r in measured if not quadratic(s["shape"]) and r["bytes"] >= 16 << 10]

    print(f"{len(measured)} texts measured on both threads, {len(ended)} children ended")
    print(f"fixed part (the largest need of a text of up to 4 KiB): main {fixed['main'] / MIB:.1f} MiB, "
          f"own thread {fixed['thread'] / MIB:.1f} MiB")
    worst = {}
    for spec, result in linear:
        key = (label(spec["shape"]), spec["where"])
        value = per_byte(spec, result, fixed)
        if value > worst.get(key, (0, 0))[0]:
            worst[key] = (value, result["bytes"], result["answer"][:40])
    print("bytes per byte of text above the fixed part, the worst of each shape and thread:")
    for (name, where), (value, size, answer) in sorted(worst.items(), key=lambda kv: -kv[1][0])[:24]:
        print(f"  {value:7.1f}  {where:6}  {size:8d} bytes  {name:34}  {answer}")
    # The worst of each other family too, by the whole need per byte (long literals come far below the lists).
    families = {}
    for spec, result in measured:
        if spec["shape"]["family"] in ("list", "plain"):
            continue
        value = (result["need"] - fixed[spec["where"]]) / max(1, result["bytes"])
        key = label(spec["shape"])
        if value > families.get(key, (float("-inf"),))[0]:
            families[key] = (value, result["bytes"], spec["where"], result["need"], result["answer"][:40])
    print("the other shapes, the worst of each: bytes per byte above the fixed part, and the whole need:")
    for name, (value, size, where, need, answer) in sorted(families.items(), key=lambda kv: -kv[1][0]):
        print(f"  {value:7.1f}  {where:6}  {size:8d} bytes  {need / MIB:6.1f} MiB  {name:48}  {answer}")
    heaviest_label = max(worst.items(), key=lambda kv: kv[1][0])[0][0]
    by_size = sorted({(r["bytes"], s["where"], round(per_byte(s, r, fixed))) for s, r in linear
                      if label(s["shape"]) == heaviest_label})
    print(f"{heaviest_label}, by size: " + ", ".join(f"{size >> 10} KiB {where} {value:.0f}"
                                                    for size, where, value in by_size))
    top = max(value for value, _, _ in worst.values())
    suggested = {"per_byte": int(top * 1.25) + 1}
    for where in ("main", "thread"):
        suggested[where] = -(-int(fixed[where] * 1.5) // MIB) * MIB
    print(f"worst found: {top:.1f} bytes per byte; suggested with margin: kPerTextByte {suggested['per_byte']}, "
          f"kFixed {suggested['main'] >> 20} MiB, kFixedOnOwnThread {suggested['thread'] >> 20} MiB")
    print(f"the code checks: kPerTextByte {figures['per_byte']}, kFixed {figures['main'] >> 20} MiB, "
          f"kFixedOnOwnThread {figures['thread'] >> 20} MiB")

    over = [(s, r) for s, r in measured if r["need"] > call_need(figures, r["bytes"], s["where"])]
    for spec, result in over:
        kind = "grows with the square of the text" if quadratic(spec["shape"]) else "linear"
        asked = call_need(figures, result["bytes"], spec["where"])
        print(f"OVER THE FIGURE ({kind}): {label(spec['shape'])} at {result['bytes']} bytes on {spec['where']}: "
              f"needs {result['need'] / MIB:.1f} MiB, the check asks {asked / MIB:.1f} MiB; "
              f"answer {result['answer'][:80]}")
    for spec, result in ended:
        print(f"ENDED: {label(spec['shape'])} on {spec['where']}: status {result.get('ended', 0)}: "
              f"{result.get('stderr', '')[-200:]}")

    # The sweep: the heaviest linear texts of each thread, and the quadratic ones, under limits around the figure.
    heaviest = sorted(linear, key=lambda sr: sr[1]["need"] / call_need(figures, sr[1]["bytes"], sr[0]["where"]),
                      reverse=True)
    picked = []
    for spec, _ in heaviest:
        if spec["shape"] not in picked:
            picked.append(spec["shape"])
    picked = picked[:4]
    picked += [s for s in family_shapes(True) if quadratic(s)][::2]
    sweeps = []
    for shape in picked:
        for where in ("main", "thread"):
            for limit in ("AS", "DATA"):
                need = call_need(figures, len(make_text(shape).encode()), where)
                headrooms = [h for h in (need - 8 * MIB, need - MIB, need + MIB, need + 2 * MIB, need + 8 * MIB,
                                         need + 24 * MIB, need + 46 * MIB) if h > 0]
                sweeps.append({"shape": shape, "where": where, "limit": limit, "headrooms": headrooms})
    # Every answer is the call's answer without a limit, or MemoryError; from 1 MiB above the figure up (the
    # interpreter's own answer takes a little), a text whose need is linear gets its answer.
    unlimited = {json.dumps(s["shape"], sort_keys=True): r["answer"] for s, r in measured}
    failed_sweeps = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for spec, result in zip(sweeps, pool.map(run_child, sweeps)):
            answers = result.get("answers", result.get("partial")) or []
            expected = unlimited.get(json.dumps(spec["shape"], sort_keys=True))
            need = call_need(figures, len(make_text(spec["shape"]).encode()), spec["where"])
            wrong = [a for a in answers if a not in ("MemoryError", expected)]
            short = [h for h, a in zip(spec["headrooms"], answers)
                     if a == "MemoryError" and h > need + MIB and not quadratic(spec["shape"])]
            verdict = "ENDED" if "answers" not in result else "WRONG" if wrong else "SHORT" if short else "ok"
            failed_sweeps += verdict != "ok"
            summary = ", ".join(sorted({a.split(" ")[0] for a in answers}))
            print(f"sweep {verdict:5} {spec['limit']:4} {spec['where']:6} {label(spec['shape']):34} "
                  f"{len(make_text(spec['shape']))} bytes: {summary}"
                  + (f" (status {result['ended']} after {len(answers)} answers)" if "ended" in result else "")
                  + (f" (MemoryError {min(short) - need >> 20} MiB above the figure)" if short else "")
                  + (f" (answered {wrong[0][:60]!r}, not {str(expected)[:60]!r})" if wrong else ""))
    print(f"{len(sweeps)} sweeps, {failed_sweeps} ended a process, answered otherwise or fell short of the figure")
    return 1 if over or ended or failed_sweeps else 0


if __name__ == "__main__":
    sys.exit(main())

"""parse_sql_statement: the kind of one SQL statement and its printed form; every other text is refused with
ValueError, and no text can take the process down."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly

ONE_STATEMENT = "SQL planner requires exactly one statement"


@pytest.mark.parametrize("sql, kind", [
    ("SELECT 1", "select"),
    ("SELECT 1;", "select"),
    ("WITH x AS (SELECT 1) SELECT * FROM x", "select"),
    ("VALUES (1), (2)", "select"),
    ("(SELECT 1) UNION ALL (SELECT 2)", "select"),
    ("INSERT INTO t (a) VALUES (1)", "insert"),
    ("UPDATE t SET a = 1 WHERE b = 2", "update"),
    ("DELETE FROM t WHERE a = 1", "delete"),
    ("WITH gone AS (SELECT 1) DELETE FROM t", "delete"),
    ("EXPLAIN SELECT 1", "unsupported"),
    ("CREATE TABLE t (a int)", "unsupported"),
    ("MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", "unsupported"),
    ("DROP TABLE t", "unsupported"),
])
def test_kind_of_the_one_statement(sql, kind):
    result = vn.parse_sql_statement(sql)
    assert type(result) is dict
    assert list(result) == ["kind", "sql"]
    assert result["kind"] == kind


def test_the_statement_comes_back_in_normal_form():
    assert vn.parse_sql_statement("select A ,b from T where b=1") == {
        "kind": "select", "sql": "SELECT a, b FROM t WHERE b = 1"}
    assert vn.parse_sql_statement(sql="create table t (a int)")["sql"] == "CREATE TABLE t (a int)"
    assert vn.parse_sql_statement("SELECT 'ä€😀'")["sql"] == "SELECT 'ä€😀'"


@pytest.mark.parametrize("sql", ["", "  \n\t", "-- comment only", "/* block */", ";", "SELECT 1; SELECT 2"])
def test_exactly_one_statement(sql):
    with raises_exactly(ValueError, ONE_STATEMENT):
        vn.parse_sql_statement(sql)


@pytest.mark.parametrize("sql, message", [
    ("SELEC 1", 'invalid SQL: syntax error at or near "SELEC" (line 1, column 1)'),
    ("SELECT 'abc", """invalid SQL: unterminated quoted string at or near "'abc" (line 1, column 8)"""),
    ("SELECT 1 +\n", "invalid SQL: syntax error at end of input (line 2, column 1)"),
    ("SELECT 1\0; DROP TABLE t", "invalid SQL: text contains a NUL character"),
    ("SELECT " + "(" * 51 + "1" + ")" * 51,
     "invalid SQL: recursion limit exceeded (nesting deeper than 50 levels)"),
    ("SELECT 1" + " + 1" * 5000, "invalid SQL: recursion limit exceeded (expressions chained or nested too deeply)"),
    ("SELECT '" + "x" * (1 << 20) + "'", "invalid SQL: statement is longer than 1048576 bytes"),
])
def test_refusals_carry_the_invalid_prefix(sql, message):
    with raises_exactly(ValueError, message):
        vn.parse_sql_statement(sql)


def test_fifty_levels_of_nesting_are_accepted():
    assert vn.parse_sql_statement("SELECT " + "(" * 50 + "1" + ")" * 50)["sql"] == "SELECT 1"
    nested = "SELECT " + "(SELECT " * 49 + "1" + ")" * 49
    assert vn.parse_sql_statement(nested)["kind"] == "select"


def test_argument_conversion():
    with pytest.raises(TypeError, match="^argument 'sql': "):
        vn.parse_sql_statement(b"SELECT 1")
    with pytest.raises(TypeError, match="^argument 'sql': "):
        vn.parse_sql_statement(None)
    with pytest.raises(UnicodeEncodeError):
        vn.parse_sql_statement("SELECT '\udcff'")

    class Text(str):
        pass

    assert vn.parse_sql_statement(Text("select 1"))["sql"] == "SELECT 1"


HOSTILE_CHILD = textwrap.dedent(r"""
    import json, random, sys, threading
    import velmora._velmora_native as vn

    def texts():
        yield "SELECT " + "(" * 60 + "1" + ")" * 60
        yield "SELECT " + "(" * 200 + "1" + ")" * 200
        yield "SELECT " + "(" * 100_000 + "1" + ")" * 100_000
        yield "SELECT 1" + " + 1" * 5_000
        yield "SELECT 1" + " + 1" * 100_000
        yield "SELECT 1" + " + 1" * 400
        yield "SELECT " + "NOT " * 5_000 + "true"
        yield "SELECT 1" + "::int" * 5_000
        yield "SELECT 1, 2 WHERE a AND b" + " UNION SELECT 1, 2 WHERE a AND b" * 3_000
        yield "SELECT 1 FROM a" + " JOIN a ON x AND y" * 5_000
        yield "SELECT " + "CASE WHEN x THEN 1 ELSE " * 5_000 + "0" + " END" * 5_000
        yield "SELECT 1\0garbage"
        yield "SELECT '" + "x" * 10_000_000 + "'"
        yield "INSERT INTO t VALUES " + ", ".join(["(1, 'a')"] * 1_200_000)
        # The deepest texts that are still printed, also on the small stack.
        yield "SELECT 1" + " + 1" * 190
        yield "SELECT 1" + " UNION SELECT 1" * 350
        yield "SELECT " + "(SELECT " * 50 + "1" + ")" * 50
        yield "SELECT " + "CASE WHEN x THEN 1 ELSE " * 120 + "0" + " END" * 120
        rng = random.Random(14)
        for size in (1, 10, 100, 1_000, 10_000):
            for _ in range(20):
                yield bytes(rng.randrange(256) for _ in range(size)).decode("utf-8", "replace")
                yield bytes(rng.randrange(256) for _ in range(size)).decode("latin-1")
        sql_bits = ["(", ")", "[", "]", "+", "-", "NOT", "SELECT", "UNION", "CASE", "WHEN", "THEN", "END",
                    "1", "x", ",", "AND", "::int", "'s'", ";", "JOIN", "ON", "FROM"]
        for _ in range(300):
            yield " ".join(rng.choice(sql_bits) for _ in range(rng.randrange(1, 3000)))

    def run(answers):
        for text in texts():
            try:
                result = vn.parse_sql_statement(text)
                answers.append("ok" if set(result) == {"kind", "sql"} else repr(result))
            except ValueError as exc:
                message = str(exc)
                ok = type(exc) is ValueError and (message.startswith("invalid SQL: ")
                                                  or message == "SQL planner requires exactly one statement")
                answers.append("refused" if ok else f"{type(exc).__name__}: {message[:200]}")

    main_answers, thread_answers = [], []
    run(main_answers)
    threading.stack_size(1 << 20)
    worker = threading.Thread(target=run, args=(thread_answers,))
    worker.start()
    worker.join()
    print(json.dumps({"main": main_answers, "thread": thread_answers}))
""")


def test_hostile_texts_never_take_the_process_down(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", HOSTILE_CHILD], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"the child died (status {done.returncode}):\n{done.stderr[-4000:]}"
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["main"] == report["thread"]
    unexpected = [a for a in report["main"] if a not in ("ok", "refused")]
    assert not unexpected
    # The first texts are too deep, hold a NUL or are too large; the next ones are deep but within bounds.
    assert report["main"][:18] == ["refused"] * 14 + ["ok"] * 4


def test_the_module_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", vn.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit__velmora_native"]


# The heaviest texts the limits admit, each beside one just past its limit: (label, text, accepted). Run on
# threads of every stack size, each must come back with the same answer as on an 8 MiB main thread.
def _chain(n, link, head="SELECT 1"):
    return head + link * n


DEEP_TEXTS = [
    ("196 + terms", "SELECT " + " + ".join(["1"] * 196), True),
    ("197 + terms", "SELECT " + " + ".join(["1"] * 197), False),
    ("392 UNIONed selects", _chain(391, " UNION SELECT 1"), True),
    ("393 UNIONed selects", _chain(392, " UNION SELECT 1"), False),
    ("124 nested CASEs", "SELECT " + "CASE WHEN x THEN 1 ELSE " * 124 + "0" + " END" * 124, True),
    ("125 nested CASEs", "SELECT " + "CASE WHEN x THEN 1 ELSE " * 125 + "0" + " END" * 125, False),
    ("50 parentheses", "SELECT " + "(" * 50 + "1" + ")" * 50, True),
    ("51 parentheses", "SELECT " + "(" * 51 + "1" + ")" * 51, False),
    ("50 nested subqueries", "SELECT " + "(SELECT " * 50 + "1" + ")" * 50, True),
    ("51 nested subqueries", "SELECT " + "(SELECT " * 51 + "1" + ")" * 51, False),
    ("49 subqueries around 49 + terms", "SELECT " + "(SELECT " * 49 + _chain(48, " + 1", "1") + ")" * 49, True),
    ("49 subqueries around 50 + terms", "SELECT " + "(SELECT " * 49 + _chain(49, " + 1", "1") + ")" * 49, False),
    ("197 JOINs", _chain(196, " JOIN a ON x", "SELECT 1 FROM a"), True),
    ("198 JOINs", _chain(197, " JOIN a ON x", "SELECT 1 FROM a"), False),
    ("195 NOTs in an UPDATE", "UPDATE t SET a = " + "NOT " * 195 + "true", True),
    # Parsed in full (the deepest parse the checks before parsing let through), then refused for printing.
    ("999 prefix operators", "SELECT " + "@ " * 999 + "1", False),
    ("1000 prefix operators", "SELECT " + "@ " * 1000 + "1", False),
    # Each IS NULL wraps the BETWEEN before it, and the AND of a BETWEEN ends no chain: a tree 90,000 levels
    # deep, whose parse alone would take some 30 MiB of stack.
    ("300 BETWEENs each under 300 IS NULLs", "SELECT x" + (" BETWEEN 1 AND 2" + " IS NULL" * 300) * 300, False),
    ("97 BETWEENs each under an IS NULL", "SELECT x" + " BETWEEN 1 AND 2 IS NULL" * 97, True),
    ("98 BETWEENs each under an IS NULL", "SELECT x" + " BETWEEN 1 AND 2 IS NULL" * 98, False),
]

# Reads the texts as JSON from stdin and classifies them in turn on one thread made with the stack size of
# argv[1] (0: on the main thread, its stack limited to argv[2] bytes when given); a line on stderr before each
# text names the one that takes the process down.
STACK_CHILD = textwrap.dedent(r"""
    import json, resource, sys, threading
    import velmora._velmora_native as vn

    texts = json.load(sys.stdin)
    answers = []

    def run():
        for i, text in enumerate(texts):
            print(f"text {i}", file=sys.stderr, flush=True)
            try:
                answers.append(["ok", vn.parse_sql_statement(text)])
            except ValueError as exc:
                answers.append([type(exc).__name__, str(exc)])

    stack = int(sys.argv[1])
    if len(sys.argv) > 2:
        resource.setrlimit(resource.RLIMIT_STACK, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_STACK)[1]))
    if stack:
        threading.stack_size(stack)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()
    print(json.dumps(answers))
""")


def _classify_in_child(cwd, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", STACK_CHILD, *map(str, args)], env=env,
                          cwd=cwd, input=json.dumps([text for _, text, _ in DEEP_TEXTS]), capture_output=True,
                          text=True, timeout=300)
    if done.returncode != 0:
        started = [line for line in done.stderr.splitlines() if line.startswith("text ")]
        last = DEEP_TEXTS[int(started[-1].split()[1])][0] if started else "before the first text"
        pytest.fail(f"the child died (status {done.returncode}) on {last!r}:\n{done.stderr[-3000:]}")
    answers = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(answers) == len(DEEP_TEXTS)
    return answers


@pytest.fixture(scope="module")
def child_dir(tmp_path_factory):
    # Away from the source tree, whose velmora/ holds no built extension.
    return tmp_path_factory.mktemp("stack")


@pytest.fixture(scope="module")
def main_thread_answers(child_dir):
    answers = _classify_in_child(child_dir, 0)
    for (label, _, accepted), (status, payload) in zip(DEEP_TEXTS, answers):
        assert status == ("ok" if accepted else "ValueError"), (label, payload)
        if not accepted:
            assert payload.startswith("invalid SQL: recursion limit exceeded"), (label, payload)
    return answers


@pytest.mark.parametrize("stack", [32 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20, 8 << 20])
def test_deep_texts_answer_alike_on_every_thread_stack(stack, child_dir, main_thread_answers):
    answers = _classify_in_child(child_dir, stack)
    for (label, _, _), got, want in zip(DEEP_TEXTS, answers, main_thread_answers):
        assert got == want, label


@pytest.mark.skipif(sys.platform != "linux", reason="the stack limit of the main thread is Linux's")
def test_deep_texts_answer_alike_on_a_main_thread_under_a_small_stack_limit(child_dir, main_thread_answers):
    # As under `ulimit -s 256`: the main thread's stack may not grow past 256 KiB.
    assert _classify_in_child(child_dir, 0, 256 << 10) == main_thread_answers

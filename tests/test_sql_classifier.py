"""parse_sql_statement: the kind of one SQL statement and its printed form; every other text is refused with
ValueError, and no text can take the process down."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly, run_python, sql_answers_in_a_child
from _libpg_query import PG_MAJOR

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
    assert vn.parse_sql_statement(result["sql"])["kind"] == kind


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
    import json, random, sys
    from _small_stack import run_on_stack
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
        # The deepest texts that are still printed, also on the small stack; the chains are then refused,
        # since their printed forms nest deeper than the limit.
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
    run_on_stack(lambda: run(thread_answers), 1 << 20)
    print(json.dumps({"main": main_answers, "thread": thread_answers}))
""")


def test_hostile_texts_never_take_the_process_down(tmp_path):
    done = run_python("-c", HOSTILE_CHILD, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, f"the child died (status {done.returncode}):\n{done.stderr[-4000:]}"
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["main"] == report["thread"]
    unexpected = [a for a in report["main"] if a not in ("ok", "refused")]
    assert not unexpected
    # The first texts are too deep, hold a NUL or are too large, the next two print too deep; the next ones are
    # deep but within bounds.
    assert report["main"][:18] == ["refused"] * 16 + ["ok"] * 2


def test_the_module_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", vn.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit__velmora_native"]


# The heaviest texts the limits admit, each beside one just past its limit: (label, text, accepted). Run on
# threads of every stack size, each must come back with the same answer as on an 8 MiB main thread. A chain is
# printed with a pair of parentheses per link, so chains of more than 52 terms are refused for the nesting of
# their printed forms, but only once they have been parsed and printed: the longest ones the checks before
# printing admit are the deepest work the classifier does.
def _chain(n, link, head="SELECT 1"):
    return head + link * n


DEEP_TEXTS = [
    ("52 + terms", "SELECT " + " + ".join(["1"] * 52), True),
    ("53 + terms", "SELECT " + " + ".join(["1"] * 53), False),
    ("52 UNIONed selects", _chain(51, " UNION SELECT 1"), True),
    ("53 UNIONed selects", _chain(52, " UNION SELECT 1"), False),
    ("196 + terms", "SELECT " + " + ".join(["1"] * 196), False),
    ("197 + terms", "SELECT " + " + ".join(["1"] * 197), False),
    ("392 UNIONed selects", _chain(391, " UNION SELECT 1"), False),
    ("393 UNIONed selects", _chain(392, " UNION SELECT 1"), False),
    ("124 nested CASEs", "SELECT " + "CASE WHEN x THEN 1 ELSE " * 124 + "0" + " END" * 124, True),
    ("125 nested CASEs", "SELECT " + "CASE WHEN x THEN 1 ELSE " * 125 + "0" + " END" * 125, False),
    ("124 CASEs nested in the operand", "SELECT " + "CASE " * 124 + "1" + " WHEN 1 THEN 1 END" * 124, True),
    ("125 CASEs nested in the operand", "SELECT " + "CASE " * 125 + "1" + " WHEN 1 THEN 1 END" * 125, False),
    ("97 CASEs nested in THEN", "SELECT " + "CASE WHEN x THEN " * 97 + "1" + " END" * 97, True),
    ("98 CASEs nested in THEN", "SELECT " + "CASE WHEN x THEN " * 98 + "1" + " END" * 98, False),
    ("97 CASEs nested in WHEN", "SELECT " + "CASE WHEN " * 97 + "x" + " THEN 1 END" * 97, True),
    ("98 CASEs nested in WHEN", "SELECT " + "CASE WHEN " * 98 + "x" + " THEN 1 END" * 98, False),
    ("65 CASEs nested in WHEN x =", "SELECT " + "CASE WHEN x = " * 65 + "1" + " THEN 1 END" * 65, True),
    ("66 CASEs nested in WHEN x =", "SELECT " + "CASE WHEN x = " * 66 + "1" + " THEN 1 END" * 66, False),
    ("50 parentheses", "SELECT " + "(" * 50 + "1" + ")" * 50, True),
    ("51 parentheses", "SELECT " + "(" * 51 + "1" + ")" * 51, False),
    ("50 nested subqueries", "SELECT " + "(SELECT " * 50 + "1" + ")" * 50, True),
    ("51 nested subqueries", "SELECT " + "(SELECT " * 51 + "1" + ")" * 51, False),
    ("49 subqueries around 49 + terms", "SELECT " + "(SELECT " * 49 + _chain(48, " + 1", "1") + ")" * 49, False),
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
# argv[1] (0: on the main thread, its stack limited to argv[2] bytes when given, after a first call when
# argv[3] is "after-a-call"); a line on stderr before each text names the one that takes the process down.
STACK_CHILD = textwrap.dedent(r"""
    import json, resource, sys
    from _small_stack import run_on_stack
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
    if sys.argv[3:] == ["after-a-call"]:
        vn.parse_sql_statement("SELECT 1")
    if len(sys.argv) > 2:
        resource.setrlimit(resource.RLIMIT_STACK, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_STACK)[1]))
    if stack:
        run_on_stack(run, stack)
    else:
        run()
    print(json.dumps(answers))
""")


def _classify_in_child(cwd, *args):
    done = run_python("-c", STACK_CHILD, *args, stdin=json.dumps([text for _, text, _ in DEEP_TEXTS]), cwd=cwd,
                      timeout=300)
    if done.returncode != 0:
        started = [line for line in done.stderr.splitlines() if line.startswith("text ")]
        last = DEEP_TEXTS[int(started[-1].split()[1])][0] if started else "before the first text"
        pytest.fail(f"the child died (status {done.returncode}) on {last!r}:\n{done.stderr[-3000:]}")
    answers = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(answers) == len(DEEP_TEXTS)
    return answers


@pytest.fixture(scope="module")
def child_dir(tmp_path_factory):
    # Away from the source tree, so that only the build under test is importable from the working directory.
    return tmp_path_factory.mktemp("stack")


@pytest.fixture(scope="module")
def main_thread_answers(child_dir):
    answers = _classify_in_child(child_dir, 0)
    for (label, _, accepted), (status, payload) in zip(DEEP_TEXTS, answers):
        assert status == ("ok" if accepted else "ValueError"), (label, payload)
        if not accepted:
            assert payload.startswith(("invalid SQL: recursion limit exceeded",
                                       "invalid SQL: the statement cannot be printed back: its printed form would "
                                       "not parse: recursion limit exceeded")), (label, payload)
    return answers


# The stack the classifier was measured to need on this build: threads just above it run some texts in place
# with barely that much left.
NEED = (768 if os.environ.get("VELMORA_UNDER_ASAN") == "1" else 512) << 10


@pytest.mark.parametrize("stack", [32 << 10, 64 << 10, 128 << 10, 256 << 10, NEED + (4 << 10), NEED + (16 << 10),
                                   NEED + (64 << 10), NEED + (128 << 10), 1 << 20, 8 << 20])
def test_deep_texts_answer_alike_on_every_thread_stack(stack, child_dir, main_thread_answers):
    answers = _classify_in_child(child_dir, stack)
    for (label, _, _), got, want in zip(DEEP_TEXTS, answers, main_thread_answers):
        assert got == want, label


@pytest.mark.skipif(sys.platform != "linux", reason="the stack limit of the main thread is Linux's")
@pytest.mark.parametrize("limit, when", [(256 << 10, "before"), (256 << 10, "after-a-call"), (NEED, "after-a-call")])
def test_deep_texts_answer_alike_on_a_main_thread_under_a_small_stack_limit(limit, when, child_dir,
                                                                            main_thread_answers):
    # As under `ulimit -s 256`: the main thread's stack may not grow past 256 KiB, whether the limit was set
    # before the first call or lowered after it.
    assert _classify_in_child(child_dir, 0, limit, when) == main_thread_answers
# --- statements the printer would read wrongly: each runs in a child process, so a crash names the statement --

ANSWER_CHILD = textwrap.dedent(r"""
    import json, sys
    import velmora._velmora_native as vn

    texts = json.load(sys.stdin)
    for index in range(int(sys.argv[1]), len(texts)):
        print("start", index, flush=True)
        try:
            answer = vn.parse_sql_statement(texts[index])
            try:
                answer["again"] = vn.parse_sql_statement(answer["sql"])
            except ValueError as exc:
                answer["again"] = f"{type(exc).__name__}: {exc}"
        except ValueError as exc:
            answer = {"error": f"{type(exc).__name__}: {exc}"}
        print("answer", index, json.dumps(answer), flush=True)
""")


def answers_in_children(texts):
    """Every text's answer ({"kind", "sql", "again"}, where "again" is the answer for "sql" classified in turn or
    its error, or {"error"}), run in child processes; a text that ends its child by a signal or an abort is answered
    {"died": status, "stderr": ...} and the texts after it still run."""
    answers, start = {}, 0
    while start < len(texts):
        done = run_python("-c", ANSWER_CHILD, start, stdin=json.dumps(texts), cwd=tempfile.gettempdir(), timeout=900)
        current = None
        for line in done.stdout.splitlines():
            tag, index, *rest = line.split(" ", 2)
            current = int(index)
            if tag == "answer":
                answers[current] = json.loads(rest[0])
        if done.returncode == 0:
            break
        assert current is not None and current not in answers, done.stderr[-2000:]
        answers[current] = {"died": done.returncode, "stderr": done.stderr[-600:]}
        start = current + 1
    return [answers[i] for i in range(len(texts))]


@pytest.mark.parametrize("sql, why", [
    ("COPY t FROM STDIN WITH (FORMAT 1)", 'COPY option "format" can be printed only as csv or binary'),
    ("COPY t FROM STDIN WITH (FORMAT *)", 'COPY option "format" can be printed only as csv or binary'),
    ("COPY t FROM STDIN WITH (FORMAT (a, b))", 'COPY option "format" can be printed only as csv or binary'),
    ("COPY t FROM STDIN WITH (FORMAT text)", 'COPY option "format" can be printed only as csv or binary'),
    ("COPY t TO STDOUT (FORMAT)", 'COPY option "format" can be printed only as csv or binary'),
    ("COPY t FROM STDIN WITH (DELIMITER 1)", 'COPY option "delimiter" takes a string'),
    ("COPY t FROM STDIN WITH (QUOTE *)", 'COPY option "quote" takes a string'),
    ("COPY t FROM STDIN WITH (NULL)", 'COPY option "null" takes a string'),
    ("COPY t FROM STDIN WITH (ESCAPE ('a', 'b'))", 'COPY option "escape" takes a string'),
    ("COPY t FROM STDIN WITH (ENCODING -1)", 'COPY option "encoding" takes a string'),
    ("COPY forcetest (a, b, c) FROM STDIN WITH (FORMAT csv, FORCE_NOT_NULL *)",
     'COPY option "force_not_null" takes a list of columns'),
    ("COPY t FROM STDIN WITH (FORCE_NULL 1)", 'COPY option "force_null" takes a list of columns'),
    ("COPY t FROM STDIN WITH (FORCE_NULL x)", 'COPY option "force_null" takes a list of columns'),
    ("COPY t TO STDOUT (FORCE_QUOTE)", 'COPY option "force_quote" takes * or a list of columns'),
    ("COPY t TO STDOUT (FORCE_QUOTE 'a')", 'COPY option "force_quote" takes * or a list of columns'),
    ("COPY t TO STDOUT (HEADER *)", 'COPY option "header" takes a boolean'),
    ("COPY t FROM STDIN (FREEZE -1)", 'COPY option "freeze" takes a boolean'),
    ("COPY t FROM STDIN (FREEZE (a))", 'COPY option "freeze" takes a boolean'),
    ("COPY t TO PROGRAM ''", "COPY PROGRAM needs a command that is not empty"),
    ("CREATE CONVERSION c FOR '' TO 'UTF8' FROM f", "CREATE CONVERSION needs encoding names that are not empty"),
    ("CREATE CONVERSION c FOR 'LATIN1' TO '' FROM f",
     "CREATE CONVERSION needs encoding names that are not empty"),
    ("ALTER TYPE ty ADD VALUE ''", "an enum label cannot be empty"),
    ("ALTER TYPE ty ADD VALUE IF NOT EXISTS '' AFTER 'a'", "an enum label cannot be empty"),
    ("ALTER TYPE ty RENAME VALUE 'a' TO ''", "an enum label cannot be empty"),
    ("LOAD ''", "LOAD needs a file name that is not empty"),
    ("PREPARE TRANSACTION ''", "a prepared transaction's identifier cannot be empty"),
    ("COMMIT PREPARED ''", "a prepared transaction's identifier cannot be empty"),
    ("ROLLBACK PREPARED ''", "a prepared transaction's identifier cannot be empty"),
    ("ALTER SUBSCRIPTION s CONNECTION ''",
     "ALTER SUBSCRIPTION CONNECTION needs a connection string that is not empty"),
    ("DO 'x' LANGUAGE ''", "DO needs a language name that is not empty"),
    # HEADER's text value is printed unquoted: one that is not a plain word reads back as other options.
    ("COPY t FROM STDIN WITH (HEADER ', NULL ')", 'COPY option "header" takes a boolean'),
    # Printed as fillfactor=*, fillfactor=< and so on: one operator token that no longer parses.
    ("CREATE TABLE t (a int) WITH (fillfactor = *)",
     'parameter "fillfactor" cannot be printed with an operator as its value'),
    ("ALTER TABLE t ALTER COLUMN a SET (n_distinct = <>)",
     'parameter "n_distinct" cannot be printed with an operator as its value'),
    ("CREATE INDEX ON t (a opclass (siglen = ~))",
     'parameter "siglen" cannot be printed with an operator as its value'),
    ("CREATE TABLE t WITH (fillfactor = =) AS SELECT 1",
     'parameter "fillfactor" cannot be printed with an operator as its value'),
    ("CREATE DATABASE d CONNECTION LIMIT 1.5",
     'database option "connection_limit" cannot be printed with a decimal value'),
    ("ALTER DATABASE d WITH IS_TEMPLATE -2.5", 'database option "is_template" cannot be printed with a decimal value'),
    # At every depth: in the statements EXPLAIN, CREATE SCHEMA and a function's body hold, as at the top.
    ("EXPLAIN CREATE TABLE t WITH (fillfactor = *) AS SELECT 1",
     'parameter "fillfactor" cannot be printed with an operator as its value'),
    ("CREATE SCHEMA s CREATE TABLE t (a int) WITH (fillfactor = *)",
     'parameter "fillfactor" cannot be printed with an operator as its value'),
    ("CREATE SCHEMA s CREATE INDEX ON t (a) WITH (fillfactor = <)",
     'parameter "fillfactor" cannot be printed with an operator as its value'),
    ("CREATE SCHEMA s CREATE VIEW v WITH (security_barrier = *) AS SELECT 1",
     'parameter "security_barrier" cannot be printed with an operator as its value'),
    ("CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC COPY t FROM STDIN WITH (FORMAT 1); END",
     'COPY option "format" can be printed only as csv or binary'),
    ("CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC LOAD ''; END",
     "LOAD needs a file name that is not empty"),
])
def test_shapes_the_printer_cannot_print_are_refused(sql, why):
    assert answers_in_children([sql]) == [{"error": "ValueError: invalid SQL: the statement cannot be printed back: "
                                                    + why}]


# Texts whose bytes read as parse-tree messages (a TRANSACTION statement of PREPARE kind with no identifier, an
# ALTER TYPE ... ADD VALUE with no label): the checks read the tree by its schema and never take a text for one.
@pytest.mark.parametrize("sql", [
    "SELECT E'\\n\\x01\\xc2\\xb2\\x05\\x02\\x08\\x08'",
    "SELECT E'\\n\\x01\\xc2\\xba\\x08\\x02\\x08\\x01'",
    'SELECT 1 AS "\n\x01\xb2\x05\x02\x08\x08"',
    "COMMENT ON TABLE t IS E'\\n\\x01\\xc2\\xba\\x08\\x02\\x08\\x01'",
])
def test_texts_that_read_as_tree_messages_are_texts(sql):
    answer = vn.parse_sql_statement(sql)
    assert vn.parse_sql_statement(answer["sql"]) == answer


@pytest.mark.parametrize("sql, printed", [
    ("COPY t TO STDOUT WITH (FORMAT csv, FORCE_QUOTE *)", "COPY t TO STDOUT WITH (FORMAT CSV, FORCE_QUOTE *)"),
    ("COPY t FROM STDIN WITH (FORMAT binary)", "COPY t FROM STDIN WITH (FORMAT BINARY)"),
    ("COPY t FROM STDIN WITH (HEADER match, FREEZE false)", "COPY t FROM STDIN WITH (HEADER match, FREEZE false)"),
    ("COPY t FROM STDIN WITH (FREEZE 0)", "COPY t FROM STDIN WITH (FREEZE 0)"),
    ("COPY t FROM STDIN WITH (foo *)", "COPY t FROM STDIN WITH (foo *)"),
    ("COPY t FROM PROGRAM 'gunzip'", "COPY t FROM PROGRAM 'gunzip'"),
    ("CREATE TYPE ty AS ENUM ('')", "CREATE TYPE ty AS ENUM ('')"),
    ("PREPARE TRANSACTION 'x'", "PREPARE TRANSACTION 'x'"),
    ("CREATE TABLE t (a int) WITH (fillfactor = +, b = -1, c = OPERATOR(s.*))",
     "CREATE TABLE t (a int) WITH (fillfactor=+, b=-1, c=OPERATOR(s.*))"),
    ("CREATE DATABASE d CONNECTION LIMIT -1 OWNER u", "CREATE DATABASE d CONNECTION LIMIT -1 OWNER u"),
    ("CREATE AGGREGATE a (int) (sfunc = *, stype = int)", "CREATE AGGREGATE a (int) (sfunc = *, stype = int)"),
])
def test_option_shapes_the_printer_handles_still_print(sql, printed):
    assert vn.parse_sql_statement(sql) == {"kind": "unsupported", "sql": printed}


# Every value shape the grammar admits somewhere in an option: `*`, numbers, strings (empty too), names,
# keywords, booleans, type names, operators, lists, nested lists, and no value at all.
SWEEP_VALUES = ["*", "1", "-1", "0", "1.5", "-2.5", "1e3", "'s'", "''", "'csv'", "x", "a.b", "true", "false", "on",
                "off", "none", "default", "null", "select", "all", "binary", "csv", "text", "match", "int",
                "int[]", "varchar(10)", "setof int", "+", "OPERATOR(pg_catalog.+)", "(a)", "(a, b)", "((a))",
                "('a', 'b')", "(1, 2)", "()", ""]

# Statements with an option list: {o} becomes `name value`, `name = value` or a bare `name`.
SWEEP_OPTION_LISTS = {
    "copy": [
        ("COPY t FROM STDIN WITH ({o})", "format freeze delimiter null header quote escape force_quote "
                                         "force_not_null force_null encoding convert_selectively default foo"),
        ("COPY t TO STDOUT ({o})", "format header force_quote quote foo"),
    ],
    "utility options": [
        ("EXPLAIN ({o}) SELECT 1", "analyze verbose costs settings buffers wal timing summary format foo"),
        ("VACUUM ({o}) t", "full freeze verbose analyze disable_page_skipping skip_locked index_cleanup "
                           "process_toast truncate parallel foo"),
        ("ANALYZE ({o}) t", "verbose skip_locked foo"),
        ("REINDEX ({o}) TABLE t", "concurrently tablespace verbose foo"),
        ("CLUSTER ({o}) t", "verbose foo"),
    ],
    "storage parameters": [
        ("CREATE TABLE t (a int) WITH ({o})", "fillfactor autovacuum_enabled toast.fillfactor foo"),
        ("CREATE TABLE t (a int PRIMARY KEY WITH ({o}))", "fillfactor"),
        ("CREATE TABLE t WITH ({o}) AS SELECT 1", "fillfactor"),
        ("CREATE INDEX i ON t (a) WITH ({o})", "fillfactor deduplicate_items"),
        ("CREATE INDEX i ON t (a opclass ({o}))", "siglen"),
        ("CREATE VIEW v WITH ({o}) AS SELECT 1", "check_option security_barrier"),
        ("CREATE MATERIALIZED VIEW v WITH ({o}) AS SELECT 1", "fillfactor"),
        ("ALTER TABLE t SET ({o})", "fillfactor toast.x"),
        ("ALTER TABLE t RESET ({o})", "fillfactor"),
        ("ALTER TABLE t ALTER COLUMN a SET ({o})", "n_distinct"),
        ("ALTER INDEX i SET ({o})", "fillfactor"),
        ("ALTER TABLESPACE s SET ({o})", "seq_page_cost"),
        ("CREATE TABLESPACE s LOCATION 'x' WITH ({o})", "seq_page_cost"),
    ],
    "definitions": [
        ("CREATE AGGREGATE a (int) ({o}, stype = int)", "sfunc finalfunc initcond sortop parallel hypothetical "
                                                        "finalfunc_extra"),
        ("CREATE AGGREGATE a ({o}, basetype = int)", "sfunc stype initcond"),
        ("CREATE OPERATOR === ({o})", "leftarg function commutator restrict hashes merges"),
        ("ALTER OPERATOR === (int, int) SET ({o})", "restrict join"),
        ("CREATE TYPE ty ({o})", "input internallength alignment storage like category preferred default "
                                 "element delimiter collatable"),
        ("CREATE TYPE ty AS RANGE ({o})", "subtype subtype_diff"),
        ("ALTER TYPE ty SET ({o})", "storage receive"),
        ("CREATE COLLATION c ({o})", "locale provider deterministic version"),
        ("CREATE TEXT SEARCH DICTIONARY d ({o})", "template stopwords"),
        ("ALTER TEXT SEARCH DICTIONARY d ({o})", "stopwords"),
        ("CREATE TEXT SEARCH CONFIGURATION c ({o})", "parser copy"),
    ],
    "replication and foreign data": [
        ("CREATE PUBLICATION p FOR ALL TABLES WITH ({o})", "publish publish_via_partition_root"),
        ("ALTER PUBLICATION p SET ({o})", "publish"),
        ("CREATE SUBSCRIPTION s CONNECTION 'c' PUBLICATION p WITH ({o})", "enabled slot_name copy_data"),
        ("ALTER SUBSCRIPTION s SET ({o})", "slot_name"),
        ("ALTER SUBSCRIPTION s REFRESH PUBLICATION WITH ({o})", "copy_data"),
        ("ALTER SUBSCRIPTION s SKIP ({o})", "lsn"),
        ("CREATE FOREIGN TABLE ft (a int OPTIONS ({o})) SERVER s OPTIONS ({o})", "foo"),
        ("CREATE SERVER s FOREIGN DATA WRAPPER w OPTIONS ({o})", "host"),
        ("ALTER SERVER s OPTIONS (SET {o})", "host"),
        ("CREATE USER MAPPING FOR u SERVER s OPTIONS ({o})", "user"),
        ("IMPORT FOREIGN SCHEMA r FROM SERVER s INTO l OPTIONS ({o})", "foo"),
    ],
}

# Statements that take one value in place of {v}: settings, old-style options and the strings the parse
# tree carries (an empty literal there reaches the printer as no string at all).
SWEEP_VALUE_PLACES = {
    "settings": [
        "SET x = {v}", "SET x TO {v}, {v}", "SET LOCAL x = {v}", "SET TIME ZONE {v}", "SET ROLE {v}",
        "SET SESSION AUTHORIZATION {v}", "SET NAMES {v}", "SET XML OPTION {v}", "SET TRANSACTION SNAPSHOT {v}",
        "ALTER SYSTEM SET x = {v}", "ALTER ROLE r IN DATABASE d SET x = {v}",
        "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'select 1' SET x = {v}",
        "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'select 1' COST {v}",
        "CREATE FUNCTION f() RETURNS int LANGUAGE {v} AS {v}", "DO {v} LANGUAGE {v}",
        "CREATE DATABASE d WITH OWNER {v} ENCODING = {v}", "CREATE DATABASE d CONNECTION LIMIT {v} foo {v}",
        "ALTER DATABASE d WITH ALLOW_CONNECTIONS {v}", "CREATE ROLE r PASSWORD {v} VALID UNTIL {v}",
        "CREATE SEQUENCE s INCREMENT BY {v} START {v}", "CREATE SEQUENCE s AS {v} OWNED BY {v}",
        "CREATE EXTENSION e SCHEMA {v} VERSION {v}", "ALTER EXTENSION e UPDATE TO {v}",
        "VACUUM {v} t", "EXPLAIN {v} SELECT 1",
    ],
    "old-style COPY": [
        "COPY t FROM STDIN {v}", "COPY t FROM STDIN DELIMITER {v} NULL {v}", "COPY t TO STDOUT CSV FORCE QUOTE {v}",
        "COPY t FROM STDIN CSV FORCE NOT NULL {v}", "COPY t FROM STDIN CSV QUOTE {v} ESCAPE {v}",
        "COPY t FROM STDIN ENCODING {v}", "COPY t FROM {v}", "COPY t TO PROGRAM {v}",
    ],
    "strings in statements": [
        "CREATE CONVERSION c FOR {v} TO {v} FROM f", "ALTER TYPE ty ADD VALUE {v} BEFORE {v}",
        "ALTER TYPE ty RENAME VALUE {v} TO {v}", "CREATE TYPE ty AS ENUM ({v})", "LOAD {v}",
        "PREPARE TRANSACTION {v}", "COMMIT PREPARED {v}", "ROLLBACK PREPARED {v}",
        "CREATE SUBSCRIPTION s CONNECTION {v} PUBLICATION p", "ALTER SUBSCRIPTION s CONNECTION {v}",
        "CREATE TABLESPACE s LOCATION {v}", "SECURITY LABEL FOR {v} ON TABLE t IS {v}",
        "COMMENT ON TABLE t IS {v}", "NOTIFY c, {v}", "CREATE SERVER s TYPE {v} VERSION {v} FOREIGN DATA WRAPPER w",
        "ALTER SERVER s VERSION {v}", "CREATE EVENT TRIGGER e ON ddl_command_start WHEN tag IN ({v}) "
        "EXECUTE FUNCTION f()", "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f({v})",
        "CREATE TABLE t (a int STORAGE {v} COMPRESSION {v})", "LOCK t IN {v} MODE", "FETCH {v} FROM c",
        "CREATE TABLE p1 PARTITION OF p FOR VALUES IN ({v})", "ALTER TABLE t ALTER a SET STATISTICS {v}",
    ],
}


# SET STATISTICS DEFAULT (PostgreSQL 17) leaves the command without the value its printer reads: refused before
# printing, at any place in an ALTER; a syntax error for 15's grammar.
SET_STATISTICS_DEFAULT = [
    "ALTER TABLE t ALTER a SET STATISTICS DEFAULT", "ALTER TABLE t ALTER COLUMN a SET STATISTICS DEFAULT",
    "ALTER INDEX i ALTER COLUMN 1 SET STATISTICS DEFAULT", "ALTER INDEX i ALTER 1 SET STATISTICS DEFAULT",
    "ALTER TABLE t ADD b int, ALTER a SET STATISTICS DEFAULT, ALTER b SET STATISTICS 5",
    "ALTER MATERIALIZED VIEW m ALTER a SET STATISTICS DEFAULT",
    "ALTER FOREIGN TABLE IF EXISTS f ALTER a SET STATISTICS 1, ALTER COLUMN b SET STATISTICS DEFAULT",
]


def test_set_statistics_default_is_refused_without_ending_the_process():
    answers = answers_in_children(SET_STATISTICS_DEFAULT)
    if PG_MAJOR >= 17:
        assert answers == [{"error": "ValueError: invalid SQL: the statement cannot be printed back: "
                                      "SET STATISTICS DEFAULT cannot be printed"}] * len(
            SET_STATISTICS_DEFAULT)
    else:
        for answer in answers:
            assert answer["error"].startswith('ValueError: invalid SQL: syntax error at or near "DEFAULT"'), answer
    # A number, -1 among them, is printed as ever.
    assert vn.parse_sql_statement("ALTER TABLE t ALTER a SET STATISTICS -1") == {
        "kind": "unsupported", "sql": "ALTER TABLE t ALTER COLUMN a SET STATISTICS -1"}


def sweep(family):
    texts = []
    for template, names in SWEEP_OPTION_LISTS.get(family, []):
        for name in names.split():
            for value in SWEEP_VALUES:
                for form in ([name] if value == "" else [f"{name} {value}", f"{name} = {value}"]):
                    texts.append(template.format(o=form))
        first, *_, last = names.split() * 2
        texts.append(template.format(o=f"{first} 1, {last} *"))
    for template in SWEEP_VALUE_PLACES.get(family, []):
        texts.extend(template.replace("{v}", value) for value in SWEEP_VALUES)
    return list(dict.fromkeys(texts))


@pytest.mark.parametrize("family", [*SWEEP_OPTION_LISTS, *SWEEP_VALUE_PLACES])
def test_option_value_sweep_never_takes_the_process_down(family):
    texts = sweep(family)
    answers = answers_in_children(texts)
    died = [(text, answer) for text, answer in zip(texts, answers) if "died" in answer]
    assert not died, f"{len(died)} statements ended the process, the first: {died[0]}"
    for text, answer in zip(texts, answers):
        if "error" in answer:
            assert answer["error"].startswith("ValueError: invalid SQL: "), (text, answer)
        else:
            assert answer["kind"] == "unsupported" and answer["sql"], (text, answer)
            # What comes back is the same statement: classified again, it prints the same.
            assert answer["again"] == {"kind": "unsupported", "sql": answer["sql"]}, (text, answer)
    # The sweep reaches the printer, not only the parser's syntax errors.
    assert sum("sql" in answer for answer in answers) > len(texts) // 10


# --- time: the parser's scanner reads some runs of operator characters again for every token they hold ------

MIB = 1 << 20
RESCAN = "invalid SQL: comment starts or operators run together too long to be scanned in linear time"

QUADRATIC_SHAPES = [
    "SELECT 1 " + "/*" * (MIB // 4 - 8) + "*/" * (MIB // 4 - 8),
    "SELECT 1 " + "/**/" * (MIB // 4 - 8),
    "SELECT 1 /* " + "+/*+*/" * (MIB // 6 - 8) + " */",
    "SELECT 1 " + "+-" * (MIB // 2 - 8) + "1",
    "SELECT 1 " + "+/**/" * (MIB // 5 - 8) + "1",
    "SELECT 1 " + ("/**/" * 4_000 + " ") * 60,
]


def test_texts_the_scanner_would_read_in_quadratic_time_are_refused_at_once():
    # Each of these took the scanner minutes; refused, each takes milliseconds.
    answers = sql_answers_in_a_child(QUADRATIC_SHAPES)
    assert [message for message, _ in answers] == [RESCAN] * len(QUADRATIC_SHAPES)
    assert max(seconds for _, seconds in answers) < 5


@pytest.mark.parametrize("sql", [
    # Operator characters the scanner reads once: in literals, quoted names, dollar quotes, line comments.
    "SELECT '" + "/**/" * 100_000 + "'",
    "SELECT E'\\'" + "/**/" * 100_000 + "'",
    'SELECT 1 AS "' + "/**/" * 100_000 + '"',
    "SELECT $q$ $a$ " + "/**/" * 100_000 + "$q$",
    "SELECT 1 -- " + "/**/" * 100_000,
    "SELECT 1 /* " + "x" * 400_000 + " */",
    # Runs that hold a few tokens, and deep comments spaced out: each is read a bounded number of times.
    "SELECT 1 " + "/* " * 100_000 + "*/ " * 100_000,
    "SELECT 1 " + ("/*" + "*" * 70 + "*/\n") * 5_000,
    "SELECT " + ", ".join(["a*-1"] * 50_000),
    "SELECT " + ", ".join(["1" + "+-" * 7 + "1"] * 15_000),
    "SELECT 1 " + ("/**/" * 15 + " ") * 8_000,
])
def test_texts_the_scanner_reads_in_linear_time_are_accepted(sql):
    assert vn.parse_sql_statement(sql)["kind"] == "select"


# --- what the classifier is: the grammar's age, and what "select" means ------------------------------------

# Syntax that came with PostgreSQL 16: a syntax error for an older library's grammar, read by a newer one.
@pytest.mark.parametrize("sql, printed", [
    ("SELECT 1 IS JSON", "SELECT 1 IS JSON"),
    ("SELECT 0x1F", "SELECT 31"),
    ("SELECT 1_000", "SELECT 1000"),
    ("SELECT 0o17, 0b101, 1_000.5, 0X_1f, .5_5e1_0", "SELECT 15, 5, 1_000.5, 31, .5_5e1_0"),
])
def test_syntax_newer_than_the_grammar_follows_the_library(sql, printed):
    if PG_MAJOR >= 16:
        assert vn.parse_sql_statement(sql) == {"kind": "select", "sql": printed}
    else:
        with pytest.raises(ValueError, match=r"^invalid SQL: (syntax error|trailing junk)"):
            vn.parse_sql_statement(sql)


@pytest.mark.parametrize("sql, kind, printed", [
    # "select" is the top kind, not a promise that nothing is written.
    ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "select",
     "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"),
    ("SELECT 1 INTO t2", "select", "SELECT 1 INTO t2"),
    ("WITH x AS (SELECT 1) DELETE FROM t", "delete", "WITH x AS (SELECT 1) DELETE FROM t"),
])
def test_kind_is_the_top_kind(sql, kind, printed):
    assert vn.parse_sql_statement(sql) == {"kind": kind, "sql": printed}


# What the printer of PostgreSQL 15's library leaves out (an index's storage parameters in a constraint, a
# column's compression, NULLS NOT DISTINCT) or the parentheses it drops, so that the statement is refused there;
# 17's prints them.
@pytest.mark.parametrize("sql, kind, printed_15, printed_17", [
    ("CREATE TABLE t (a int, PRIMARY KEY (a) WITH (fillfactor = 1))", "unsupported",
     "CREATE TABLE t (a int, PRIMARY KEY (a))", "CREATE TABLE t (a int, PRIMARY KEY (a) WITH (fillfactor=1))"),
    ("CREATE TABLE t (a text COMPRESSION pglz)", "unsupported", "CREATE TABLE t (a text)",
     "CREATE TABLE t (a text COMPRESSION pglz)"),
    ("ALTER TABLE t ADD UNIQUE NULLS NOT DISTINCT (a)", "unsupported", "ALTER TABLE t ADD UNIQUE (a)",
     "ALTER TABLE t ADD UNIQUE NULLS NOT DISTINCT (a)"),
    ("SELECT (x AT TIME ZONE 'UTC')::date", "select", "SELECT x AT TIME ZONE 'UTC'::date",
     "SELECT (x AT TIME ZONE 'UTC')::date"),
])
def test_what_the_printer_loses_follows_the_library(sql, kind, printed_15, printed_17):
    if PG_MAJOR >= 17:
        assert vn.parse_sql_statement(sql) == {"kind": kind, "sql": printed_17}
        assert vn.parse_sql_statement(printed_17) == {"kind": kind, "sql": printed_17}
    else:
        with pytest.raises(ValueError, match=r"^invalid SQL: the statement cannot be printed back: its printed form "
                                             r"would be another statement$"):
            vn.parse_sql_statement(sql)
        assert vn.parse_sql_statement(printed_15) == {"kind": kind, "sql": printed_15}



# --- multi-column assignments: the parser writes the source out once per column ------------------------------

ASSIGNMENT_BOUND = ("invalid SQL: a multi-column assignment writes its source once per column, and the columns times "
                    "the source's size in the tree come to more than 2097152 bytes")
KIB64 = 64 << 10


def _columns(n):
    return "(" + ", ".join(["a"] * n) + ")"


def _row(n):
    return "ROW(" + ", ".join(["1"] * n) + ")"


MULTI_ASSIGNMENTS = {
    "ROW source": "UPDATE t SET " + _columns(KIB64 // 6) + " = " + _row(KIB64 // 6),
    "one-value ROW": "UPDATE t SET " + _columns(KIB64 // 3 - 10) + " = ROW(1)",
    "subquery source": "UPDATE t SET " + _columns(KIB64 // 6) + " = (SELECT " + ", ".join(["1"] * (KIB64 // 6)) + ")",
    "ON CONFLICT": "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = 1, " + _columns(KIB64 // 6) + " = "
                   + _row(KIB64 // 6),
    "MERGE": "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN UPDATE SET " + _columns(KIB64 // 6) + " = "
             + _row(KIB64 // 6),
    "source past IS DISTINCT FROM": "UPDATE t SET " + _columns(KIB64 // 6) + " = x IS DISTINCT FROM "
                                    + _row(KIB64 // 6),
    # One token, copied per column: 0.4 s at 32 KB, and at 128 KiB the process ended.
    "one long literal": "UPDATE t SET " + _columns(8192) + " = '" + "x" * (16 << 10) + "'",
    "one longer literal": "UPDATE t SET " + _columns(32768) + " = $$" + "x" * (64 << 10) + "$$",
    "a long literal in a ROW": "UPDATE t SET " + _columns(4096) + " = ROW(1, E'" + "x" * (16 << 10) + "')",
}


def test_multi_column_assignments_past_the_bound_are_refused_at_once():
    # Each took the parser minutes and gigabytes (quadratic in the text); refused before it runs.
    answers = sql_answers_in_a_child(list(MULTI_ASSIGNMENTS.values()))
    assert [message for message, _ in answers] == [ASSIGNMENT_BOUND] * len(MULTI_ASSIGNMENTS)
    assert max(seconds for _, seconds in answers) < 0.1, answers


@pytest.mark.parametrize("sql", [
    # The bound is 2 MiB of copies, each token counting 63 bytes and its text: 128 columns of 254 tokens, 16,258
    # bytes a copy, come near it, and 64 of a literal of 32,705 bytes are at it.
    "UPDATE t SET " + _columns(128) + " = " + _row(126),
    "UPDATE t SET " + _columns(64) + " = '" + "x" * 32_703 + "'",
    "UPDATE t SET (a, b, c) = (SELECT x, y, z FROM u WHERE u.k = t.k) WHERE t.k IN (" + ", ".join(["1"] * 10_000) + ")",
    "SELECT 1 FROM t WHERE (a, b) = (SELECT " + ", ".join(["1"] * 10_000) + ")",
])
def test_multi_column_assignments_within_the_bound_are_accepted_in_time(sql):
    [(answer, seconds)] = sql_answers_in_a_child([sql])
    assert answer == "accepted"
    # The sanitizer build runs our code several times slower.
    assert seconds < (1.0 if os.environ.get("VELMORA_UNDER_ASAN") == "1" else 0.1)


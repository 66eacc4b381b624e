"""parse_sql_statement against a pure-Python SQL parser (sqlglot) doing the same work: parse one statement and
print it back. sqlglot is a peer for this comparison only, not a dependency: it is installed into the running
interpreter's environment when missing. Prints ns per call for each side and the ratio (Python / native).

Then against the same engine: pglast's parse and print (libpg_query's own protobuf parse and deparse, with the
PostgreSQL version of the libpg_query the module is built with; `make bench` installs the matching pglast when
it is missing), timed in turns with the classifier, and the ratio of the classifier's time to it, whose target
is at most 1.3: what the classifier adds to a plain parse and print (its checks, the parse of the printed text
and the comparison of the trees) costs less than a third of them.

With VELMORA_SQL_BASELINE set to another build's package directory (the directory holding its `velmora`
package, for instance that of an older commit built in a scratch worktree), the same statements are timed in
turn on that build in child processes, and the ratio of this build's time to it is printed.

Then the time per MiB of texts of up to the largest size the classifier admits, for each shape that could make
the parser's scanner or grammar do more than one pass of work per byte: of the slowest text of the shape that the
classifier accepts and of the slowest it refuses, at 1/4 MiB and at 1 MiB (linear time shows as the same figure
at both sizes), and the slowest accepted and refused texts of all.
"""

import importlib
import json
import os
import subprocess
import sys

from _timing import ns_per_call, ns_per_call_interleaved

import velmora._velmora_native as vn


def load_peer():
    try:
        return importlib.import_module("sqlglot")
    except ImportError:
        print("installing sqlglot for this benchmark only")
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "sqlglot"],
                       check=True)
        importlib.invalidate_caches()
        return importlib.import_module("sqlglot")


SELECT_200 = ("SELECT o.id, o.customer_id, o.total_amount, o.created_at FROM orders AS o "
              "WHERE o.status = 'shipped' AND o.total_amount > 100 AND o.created_at >= '2024-01-01' "
              "ORDER BY o.created_at DESC LIMIT 50")

CTE_JOINS = """WITH recent AS (
    SELECT customer_id, SUM(total_amount) AS spent, COUNT(*) AS orders
    FROM orders
    WHERE created_at >= '2024-01-01' AND status <> 'cancelled'
    GROUP BY customer_id
), ranked AS (
    SELECT customer_id, spent, orders,
           RANK() OVER (ORDER BY spent DESC) AS spend_rank
    FROM recent
)
SELECT c.id, c.name, r.spent, r.orders, r.spend_rank, a.city, a.country
FROM customers AS c
JOIN ranked AS r ON r.customer_id = c.id
LEFT JOIN addresses AS a ON a.customer_id = c.id AND a.kind = 'billing'
LEFT JOIN (
    SELECT customer_id, MAX(created_at) AS last_ticket FROM tickets GROUP BY customer_id
) AS t ON t.customer_id = c.id
WHERE r.spend_rank <= 100 AND (t.last_ticket IS NULL OR t.last_ticket < '2024-06-01')
ORDER BY r.spend_rank, c.name
LIMIT 100"""

INSERT_100 = "INSERT INTO readings (sensor_id, taken_at, value, unit) VALUES " + ", ".join(
    f"({i}, '2024-01-01 00:{i % 60:02d}:00', {i * 1.5}, 'kPa')" for i in range(100))

CASES = [
    (f"SELECT, {len(SELECT_200)} characters", SELECT_200),
    ("20 lines, CTEs and joins", CTE_JOINS),
    ("INSERT with 100 value rows", INSERT_100),
]


def main():
    sqlglot = load_peer()
    env = {"vn": vn, "sqlglot": sqlglot}
    print(f"parse_sql_statement vs sqlglot {sqlglot.__version__} (parse + render, postgres dialect)")
    print(f"  {'statement':<34} {'native ns':>11} {'sqlglot ns':>12} {'ratio':>8}")
    for label, sql in CASES:
        env["sql"] = sql
        # Both sides must accept the text; the native answer names the kind the planner gets.
        assert vn.parse_sql_statement(sql)["kind"] in ("select", "insert")
        sqlglot.parse_one(sql, dialect="postgres").sql(dialect="postgres")
        native = ns_per_call("vn.parse_sql_statement(sql)", env, number=2_000, repeat=5)
        peer = ns_per_call("sqlglot.parse_one(sql, dialect='postgres').sql(dialect='postgres')", env,
                           number=100, repeat=5)
        print(f"  {label:<34} {native:>11.0f} {peer:>12.0f} {peer / native:>7.1f}x")

    against_the_same_engine()

    baseline = os.environ.get("VELMORA_SQL_BASELINE")
    if baseline:
        compare_with(baseline)

    # What the checks before parsing cost: a refusal of a 51-deep nesting reads the text once, before the scanner.
    env["deep"] = "SELECT " + "(" * 51 + "1" + ")" * 51
    refused = ns_per_call("try:\n    vn.parse_sql_statement(deep)\nexcept ValueError:\n    pass", env,
                          number=20_000, repeat=5)
    print(f"  {'refusal before parsing (51 deep)':<34} {refused:>11.0f}")

    worst_shapes()


def library_major():
    """The PostgreSQL major version of the module's libpg_query, told by its grammar (MERGE ... RETURNING came
    with 17, a JSON object constructor with 16)."""
    for major, sql in ((17, "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE RETURNING *"),
                       (16, "SELECT JSON_OBJECT('a' : 1)")):
        try:
            vn.parse_sql_statement(sql)
            return major
        except ValueError:
            pass
    return 15


RATIO_TARGET = 1.3


def against_the_same_engine():
    major = library_major()
    try:
        pglast = importlib.import_module("pglast")
        from pglast.parser import deparse_protobuf, get_postgresql_version, parse_sql_protobuf
    except ImportError:
        print(f"\n(pglast for PostgreSQL {major} is not installed: `make bench` installs it)")
        return
    if get_postgresql_version()[0] != major:
        print(f"\n(pglast {pglast.__version__} carries PostgreSQL {get_postgresql_version()[0]}, the module's "
              f"libpg_query {major}: not compared)")
        return
    env = {"vn": vn, "parse": parse_sql_protobuf, "deparse": deparse_protobuf}
    print(f"\nparse_sql_statement vs pglast {pglast.__version__} (PostgreSQL {major}: libpg_query's parse + deparse), "
          f"in turns; target at most {RATIO_TARGET}x")
    print(f"  {'statement':<34} {'native ns':>11} {'pglast ns':>12} {'ratio':>8}")
    for label, sql in CASES:
        env["sql"] = sql
        assert deparse_protobuf(parse_sql_protobuf(sql))
        native, peer = ns_per_call_interleaved(["vn.parse_sql_statement(sql)", "deparse(parse(sql))"], env,
                                               number=500, repeat=15)
        mark = "" if native / peer <= RATIO_TARGET else "  over the target"
        print(f"  {label:<34} {native:>11.0f} {peer:>12.0f} {native / peer:>7.2f}x{mark}")


BASELINE_CHILD = r"""
import json, sys, timeit
sys.path[:0] = sys.argv[1:]
import bench_sql
import velmora._velmora_native as vn
print(json.dumps([min(timeit.repeat(lambda: vn.parse_sql_statement(sql), number=1000, repeat=3)) / 1000 * 1e9
                  for _, sql in bench_sql.CASES]))
"""


def compare_with(baseline):
    """This build against the build in `baseline`, each timed in a child process, in turns, best of three turns."""
    here = os.path.dirname(os.path.abspath(__file__))
    ours = os.path.dirname(os.path.dirname(os.path.abspath(vn.__file__)))
    best = {"this build": None, "baseline": None}
    for _ in range(3):
        for name, pkg in (("this build", ours), ("baseline", baseline)):
            done = subprocess.run([sys.executable, "-c", BASELINE_CHILD, pkg, here], capture_output=True, text=True,
                                  check=True, env=dict(os.environ, PYTHONPATH=""))
            times = json.loads(done.stdout)
            best[name] = times if best[name] is None else [min(a, b) for a, b in zip(best[name], times)]
    print(f"\nparse_sql_statement against the build in {baseline}")
    print(f"  {'statement':<34} {'this ns':>11} {'baseline ns':>12} {'ratio':>8}")
    for (label, _), ours_ns, base_ns in zip(CASES, best["this build"], best["baseline"]):
        print(f"  {label:<34} {ours_ns:>11.0f} {base_ns:>12.0f} {ours_ns / base_ns:>7.2f}x")


# Texts of up to the largest size the classifier admits, by shape: each shape could make the parser's scanner
# or grammar do more than one pass of work per byte, and holds the texts of that shape the classifier accepts
# and those it refuses (a refusal too must come in linear time), the forms once misread among them. Each text is
# built to `size` bytes or just under.
MIB = 1 << 20


def fill(head, unit, tail, size, sep=""):
    count = max(1, (size - len(head) - len(tail) + len(sep)) // (len(unit) + len(sep)))
    return head + sep.join([unit] * count) + tail


def nested(k):
    return "(" * k + "1" + ")" * k


def halves(head, first, middle, second, tail, size):
    count = max(1, (size - len(head) - len(middle) - len(tail)) // (len(first) + len(second)))
    return head + first * count + middle + second * count + tail


SHAPES = {
    "one string literal": {
        "closed": lambda n: fill("SELECT '", "x", "'", n),
        "unterminated": lambda n: fill("SELECT '", "x", "", n),
    },
    "string of doubled quotes": {"closed": lambda n: fill("SELECT '", "''", "'", n)},
    "escape string of escapes": {
        "closed": lambda n: fill("SELECT E'", "\\\\\\'", "'", n),
        "unterminated": lambda n: fill("SELECT E'", "\\\\\\'", "", n),
    },
    "strings continued over lines": {
        "newlines": lambda n: fill("SELECT 'a'", "\n'a'", "", n),
        "comment lines between": lambda n: fill("SELECT 'a'", "\n-- c\n'a'", "", n),
    },
    # An escape string continued on the next line stays an escape string.
    "E-string continued": {
        "signs inside it (once refused)": lambda n: fill("SELECT E'row:'\n'it\\'s ", "+-", "' AS banner", n),
        "nested comments after (once quadratic)": lambda n: halves(
            "SELECT E'a'\n'\\'' AS x ", "/*", " c ", "*/", " , 'b' AS y", n),
    },
    "dollar quote": {
        "tagged": lambda n: fill("SELECT $q$", "x", "$q$", n),
        "unterminated": lambda n: fill("SELECT $q$", "x", "", n),
    },
    "dollar quote of other tags": {"tagged": lambda n: fill("SELECT $q$", "$a$", "$q$", n)},
    # A digit or a parameter before '$' leaves a dollar quote to start; "$e" is '$' and a name.
    "dollar quote after 1, $1 or $": {
        "signs inside the quote": lambda n: fill("SELECT 1+$a$ ", "+-", " $a$", n),
        "1$a$, signs (once slow to refuse)": lambda n: fill("SELECT 1$a$ $a$ ", "+-", "", n),
        "$1$a$, signs (once slow to refuse)": lambda n: fill("SELECT $1$a$ $a$ ", "+-", "", n),
        "$e'..', signs (once slow to refuse)": lambda n: fill("SELECT $e'\\' ' ", "+-", "", n),
    },
    "one block comment": {
        "closed": lambda n: fill("SELECT 1 /* ", "x", " */", n),
        "unterminated": lambda n: fill("SELECT 1 /* ", "x", "", n),
    },
    "nested comments": {
        "spaced": lambda n: "SELECT 1 " + "/* " * ((n - 9) // 6) + "*/ " * ((n - 9) // 6),
        "written together": lambda n: halves("SELECT 1 ", "/*", "", "*/", "", n),
    },
    "empty comments": {
        "spaced": lambda n: fill("SELECT 1 ", "/**/ ", "", n),
        "written together": lambda n: fill("SELECT 1 ", "/**/", "", n),
    },
    "line comments": {"lines": lambda n: fill("SELECT 1", "\n-- a comment line", "", n)},
    "comment runs": {
        "at the rescan bound": lambda n: fill("SELECT 1 ", "/**/" * 15 + " ", "", n),
        "over the rescan bound": lambda n: fill("SELECT 1 ", "/**/" * 40 + " ", "", n),
    },
    "sign runs": {
        "at the rescan bound": lambda n: fill("SELECT ", "1" + "+-" * 7 + "1", "", n, sep=", "),
        "one run": lambda n: fill("SELECT 1 ", "+-", "1", n),
    },
    "comment banners": {"banners": lambda n: fill("SELECT 1", "\n/*" + "*" * 70 + "*/", "", n)},
    "quoted names": {"names": lambda n: fill("SELECT ", '"a""b"', "", n, sep=", ")},
    "63-byte names": {"names": lambda n: fill("SELECT ", "n" * 63, "", n, sep=", ")},
    "white space": {"spaces": lambda n: fill("SELECT 1", " ", "", n)},
    "columns a*-1": {"columns": lambda n: fill("SELECT ", "a*-1", "", n, sep=", ")},
    "50-deep parentheses": {
        "50 deep": lambda n: fill("SELECT ", nested(50), "", n, sep=", "),
        "51 deep": lambda n: fill("SELECT ", nested(51), "", n, sep=", "),
    },
    "+ chains": {
        "190 terms": lambda n: fill("SELECT ", " + ".join(["1"] * 190), "", n, sep=", "),
        "one chain": lambda n: fill("SELECT 1", " + 1", "", n),
    },
    "CASE nested 100 deep": {"columns": lambda n: fill(
        "SELECT ", "CASE WHEN x THEN 1 ELSE " * 100 + "0" + " END" * 100, "", n, sep=", ")},
    "IN list": {"list": lambda n: fill("SELECT 1 WHERE a IN (", "12345", ")", n, sep=", ")},
    "INSERT value rows": {"rows": lambda n: fill("INSERT INTO t VALUES ", "(1, 'a', 2.5)", "", n, sep=", ")},
}

CALL = "try:\n    vn.parse_sql_statement(text)\nexcept ValueError:\n    pass"


def time_text(make):
    """The answer at 1 MiB and the ms per MiB at 1/4 MiB and at 1 MiB."""
    per_mib, answer = [], None
    for size in (MIB // 4, MIB):
        text = make(size)
        assert len(text.encode()) <= MIB
        try:
            answer = vn.parse_sql_statement(text)["kind"]
        except ValueError as exc:
            answer = "refused: " + str(exc).removeprefix("invalid SQL: ")
        ns = ns_per_call(CALL, {"vn": vn, "text": text}, number=1, repeat=3)
        per_mib.append(ns / 1e6 * MIB / len(text.encode()))
    return answer, per_mib


def worst_shapes():
    print(f"\ntexts of up to {MIB} bytes, per shape: the slowest accepted and the slowest refused text, in ms per "
          "MiB at 1/4 MiB and at 1 MiB (the same figure at both sizes: linear time)")
    print(f"  {'shape: text':<58} {'@256K':>8} {'@1M':>8}  answer")
    slowest = {"accepted": None, "refused": None}
    for shape, texts in SHAPES.items():
        worst = {}
        for label, make in texts.items():
            answer, per_mib = time_text(make)
            side = "refused" if answer.startswith("refused") else "accepted"
            if side not in worst or per_mib[1] > worst[side][2][1]:
                worst[side] = (label, answer, per_mib)
        for side in ("accepted", "refused"):
            if side not in worst:
                continue
            label, answer, per_mib = worst[side]
            name = f"{shape}: {label}"
            print(f"  {name:<58} {per_mib[0]:>8.1f} {per_mib[1]:>8.1f}  {answer[:64]}")
            if slowest[side] is None or per_mib[1] > slowest[side][1]:
                slowest[side] = (name, per_mib[1])
    for side in ("accepted", "refused"):
        print(f"  slowest {side} text: {slowest[side][0]}, {slowest[side][1]:.1f} ms per MiB")


if __name__ == "__main__":
    main()

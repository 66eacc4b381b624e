"""parse_sql_statement against a pure-Python SQL parser (sqlglot) doing the same work: parse one statement and
print it back. sqlglot is a peer for this comparison only, not a dependency: it is installed into the running
interpreter's environment when missing. Prints ns per call for each side and the ratio (Python / native).

Then the time per MiB of the largest text the classifier admits, for each shape that could make the parser's
scanner or grammar do more than one pass of work per byte, at 1/4 MiB and at 1 MiB (linear time shows as the
same figure at both sizes), and the slowest shape.
"""

import importlib
import subprocess
import sys

from _timing import ns_per_call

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

    # What the checks before parsing cost: a refusal of a 51-deep nesting runs the scanner only.
    env["deep"] = "SELECT " + "(" * 51 + "1" + ")" * 51
    refused = ns_per_call("try:\n    vn.parse_sql_statement(deep)\nexcept ValueError:\n    pass", env,
                          number=20_000, repeat=5)
    print(f"  {'refusal before parsing (scan only)':<34} {refused:>11.0f}")

    worst_shapes()


# Texts of the largest size the classifier admits, of every shape that could make the parser's scanner or
# grammar do more than one pass of work per byte. Each is built to `size` bytes or just under.
MIB = 1 << 20


def fill(head, unit, tail, size, sep=""):
    count = max(1, (size - len(head) - len(tail) + len(sep)) // (len(unit) + len(sep)))
    return head + sep.join([unit] * count) + tail


def nested(k):
    return "(" * k + "1" + ")" * k


SHAPES = {
    "one string literal": lambda n: fill("SELECT '", "x", "'", n),
    "string of doubled quotes": lambda n: fill("SELECT '", "''", "'", n),
    "escape string of escapes": lambda n: fill("SELECT E'", "\\\\\\'", "'", n),
    "strings continued over lines": lambda n: fill("SELECT 'a'", "\n'a'", "", n),
    "dollar quote": lambda n: fill("SELECT $q$", "x", "$q$", n),
    "dollar quote of other tags": lambda n: fill("SELECT $q$", "$a$", "$q$", n),
    "one block comment": lambda n: fill("SELECT 1 /* ", "x", " */", n),
    "nested comments, spaced": lambda n: "SELECT 1 " + "/* " * ((n - 9) // 6) + "*/ " * ((n - 9) // 6),
    "empty comments, spaced": lambda n: fill("SELECT 1 ", "/**/ ", "", n),
    "line comments": lambda n: fill("SELECT 1", "\n-- a comment line", "", n),
    "comment runs at the rescan bound": lambda n: fill("SELECT 1 ", "/**/" * 15 + " ", "", n),
    "sign runs at the rescan bound": lambda n: fill("SELECT ", "1" + "+-" * 7 + "1", "", n, sep=", "),
    "comment banners": lambda n: fill("SELECT 1", "\n/*" + "*" * 70 + "*/", "", n),
    "quoted names": lambda n: fill("SELECT ", '"a""b"', "", n, sep=", "),
    "63-byte names": lambda n: fill("SELECT ", "n" * 63, "", n, sep=", "),
    "white space": lambda n: fill("SELECT 1", " ", "", n),
    "columns a*-1": lambda n: fill("SELECT ", "a*-1", "", n, sep=", "),
    "50-deep parentheses": lambda n: fill("SELECT ", nested(50), "", n, sep=", "),
    "190-term + chains": lambda n: fill("SELECT ", " + ".join(["1"] * 190), "", n, sep=", "),
    "CASE nested 100 deep": lambda n: fill(
        "SELECT ", "CASE WHEN x THEN 1 ELSE " * 100 + "0" + " END" * 100, "", n, sep=", "),
    "IN list": lambda n: fill("SELECT 1 WHERE a IN (", "12345", ")", n, sep=", "),
    "INSERT value rows": lambda n: fill("INSERT INTO t VALUES ", "(1, 'a', 2.5)", "", n, sep=", "),
}


def worst_shapes():
    print(f"\nthe largest admitted texts ({MIB} bytes or just under), per shape: ms per MiB at 1/4 MiB and at "
          "1 MiB (the same figure at both sizes: linear time)")
    print(f"  {'shape':<36} {'ms/MiB @256K':>13} {'ms/MiB @1M':>11} {'answer':>8}")
    slowest = None
    for label, make in SHAPES.items():
        per_mib = []
        for size in (MIB // 4, MIB):
            text = make(size)
            assert len(text.encode()) <= MIB, label
            try:
                answer = vn.parse_sql_statement(text)["kind"]
            except ValueError as exc:
                answer = "refused"
                print(f"  {label}: {str(exc)[:100]}")
            env = {"vn": vn, "text": text}
            stmt = "try:\n    vn.parse_sql_statement(text)\nexcept ValueError:\n    pass"
            ns = ns_per_call(stmt, env, number=1, repeat=3)
            per_mib.append(ns / 1e6 * MIB / len(text.encode()))
        print(f"  {label:<36} {per_mib[0]:>13.1f} {per_mib[1]:>11.1f} {answer:>8}")
        if slowest is None or per_mib[1] > slowest[1]:
            slowest = (label, per_mib[1])
    print(f"  slowest shape: {slowest[0]}, {slowest[1]:.1f} ms per MiB")


if __name__ == "__main__":
    main()

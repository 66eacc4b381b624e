"""parse_sql_statement against a pure-Python SQL parser (sqlglot) doing the same work: parse one statement and
print it back. sqlglot is a peer for this comparison only, not a dependency: it is installed into the running
interpreter's environment when missing. Prints ns per call for each side and the ratio (Python / native).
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


if __name__ == "__main__":
    main()

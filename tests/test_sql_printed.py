"""parse_sql_statement parses its printed text again before handing it back and compares the two parse trees: a
printed form that would not parse, or would parse as another statement, is refused, and every printed form it
hands back is the statement that was read."""

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly
from _libpg_query import PG_MAJOR


NO_PRINT = "invalid SQL: the statement cannot be printed back: "
PRINTED_UNPARSABLE = NO_PRINT + "its printed form would not parse: "
PRINTED_OTHER = NO_PRINT + "its printed form would be another statement"


# Statements in the style of PostgreSQL's regression tests whose printed forms would not parse: the printer
# drops parentheses the statement needs (around a subscripted value), glues or leaves out words, or nests a
# chain's links deeper than the limit.
@pytest.mark.parametrize("sql, why", [
    ("SELECT (ARRAY[1,2])[i]", 'syntax error at or near "["'),
    ("SELECT (ARRAY[1,2,3])[1:2]", 'syntax error at or near "["'),
    ("SELECT (CASE WHEN a THEN 1 END)[1]", 'syntax error at or near "["'),
    ("CREATE VIEW v AS SELECT (ARRAY[1])[1] AS a", 'syntax error at or near "["'),
    # The printed text passes the checks any text passes: nesting, and size.
    ("SELECT " + " + ".join(["1"] * 53), "recursion limit exceeded (nesting deeper than 50 levels)"),
    ("SELECT " + " UNION SELECT ".join(["1"] * 53), "recursion limit exceeded (nesting deeper than 50 levels)"),
    ("SELECT " + ", ".join(["1" + "+-" * 7 + "1"] * 20_000), "statement is longer than 1048576 bytes"),
])
def test_a_printed_form_that_would_not_parse_is_refused(sql, why):
    with raises_exactly(ValueError, PRINTED_UNPARSABLE + why):
        vn.parse_sql_statement(sql)


# The printer of PostgreSQL 15's library drops parentheses around a cast in an index or exclusion element and
# around an expression in a DEFAULT, and leaves out SHOW's ALL and an interval's qualifier; 17's prints them.
@pytest.mark.parametrize("sql, why_15, printed_17", [
    ("CREATE INDEX i ON t (((row(x, y)::t)))", 'syntax error at or near "("',
     "CREATE INDEX i ON t USING btree ((ROW(x, y)::t))"),
    ("CREATE INDEX i ON t ((x::text))", 'syntax error at or near "::"', "CREATE INDEX i ON t USING btree ((x::text))"),
    ("ALTER TABLE t ADD EXCLUDE USING gist (((row(x, y)::t)) WITH =)", 'syntax error at or near "("',
     "ALTER TABLE t ADD EXCLUDE USING gist ((ROW(x, y)::t) WITH =)"),
    ("ALTER TABLE t ADD EXCLUDE USING gist ((a::text) WITH =)", 'syntax error at or near "::"',
     "ALTER TABLE t ADD EXCLUDE USING gist ((a::text) WITH =)"),
    ("CREATE TABLE t (a bool DEFAULT (1 IN (1, 2)))", 'syntax error at or near "IN"',
     "CREATE TABLE t (a bool DEFAULT (1 IN (1, 2)))"),
    ("CREATE TABLE t (a bool DEFAULT (1 = ANY (ARRAY[1])))", 'syntax error at or near "ANY"',
     "CREATE TABLE t (a bool DEFAULT (1 = ANY(ARRAY[1])))"),
    ("CREATE TABLE t (a bool DEFAULT (a IS NULL))", 'syntax error at or near "NULL"',
     "CREATE TABLE t (a bool DEFAULT (a IS NULL))"),
    ("CREATE TABLE t (a bool DEFAULT (1 BETWEEN 0 AND 2))", 'syntax error at or near "BETWEEN"',
     "CREATE TABLE t (a bool DEFAULT (1 BETWEEN 0 AND 2))"),
    ("CREATE TABLE t (a bool DEFAULT (x LIKE 'a%'))", 'syntax error at or near "LIKE"',
     "CREATE TABLE t (a bool DEFAULT (x LIKE 'a%'))"),
    ("CREATE DOMAIN d AS int DEFAULT (1 IN (1))", 'syntax error at or near "IN"',
     "CREATE DOMAIN d AS int DEFAULT (1 IN (1))"),
    ("SHOW ALL", 'syntax error at or near "ALL"', "SHOW ALL"),
    ("SET TIME ZONE INTERVAL '+00:00' HOUR TO MINUTE", "syntax error at end of input",
     "SET TIME ZONE interval '+00:00' hour to minute"),
])
def test_printed_forms_mended_in_17_follow_the_library(sql, why_15, printed_17):
    if PG_MAJOR >= 17:
        assert vn.parse_sql_statement(sql) == {"kind": "unsupported", "sql": printed_17}
        assert vn.parse_sql_statement(printed_17) == {"kind": "unsupported", "sql": printed_17}
    else:
        with raises_exactly(ValueError, PRINTED_UNPARSABLE + why_15):
            vn.parse_sql_statement(sql)


# DO prints its body in dollar quotes tagged $outer$ when it holds $$, whatever else it holds: a body that holds
# both ends the quote early, and what follows is read as SQL of its own.
@pytest.mark.parametrize("sql, message", [
    ("DO '$$ $outer$; SELECT 1; DO $outer$'", PRINTED_OTHER),
    ("DO '$$ $outer$ ; SELECT 1'", PRINTED_UNPARSABLE + 'unterminated dollar-quoted string at or near "$outer$"'),
])
def test_a_printed_form_that_reads_as_other_statements_is_refused(sql, message):
    with raises_exactly(ValueError, message):
        vn.parse_sql_statement(sql)


# Regression-like statements of every kind the printer handles: each comes back, and its printed form is
# classified again as the same kind of statement.
PRINTED_CORPUS = r"""
SELECT (f(x)).a
SELECT (row(1,2)::t).a
SELECT ('{1,2}'::int[])[1]
SELECT (x).*
SELECT (a || b)[1] FROM t
SELECT ((SELECT ARRAY[1]))[1]
CREATE INDEX i ON t ((a + b))
CREATE INDEX i ON t (lower(a))
CREATE INDEX i ON t ((a COLLATE "C"))
CREATE TABLE t (a int DEFAULT (1 + 2))
CREATE TABLE t (a int DEFAULT (-1))
CREATE TABLE t (a int DEFAULT (CAST(1 AS int)))
CREATE TABLE t (a int GENERATED ALWAYS AS (b * 2) STORED)
CREATE TABLE t (a int CHECK (a IN (1, 2)))
CREATE TABLE t (a text DEFAULT ('a' || 'b'))
CREATE TABLE t (a int) PARTITION BY RANGE ((a + 1))
CREATE TABLE t (a int) PARTITION BY LIST ((a::text))
CREATE TABLE p1 PARTITION OF p FOR VALUES FROM (MINVALUE) TO (10)
CREATE TABLE p1 PARTITION OF p FOR VALUES WITH (MODULUS 2, REMAINDER 0)
CREATE TABLE p1 PARTITION OF p DEFAULT
CREATE STATISTICS s ON (a + b), c FROM t
CREATE STATISTICS s ON ((a::text)) FROM t
ALTER TABLE t ALTER COLUMN a SET DEFAULT (1 IN (1))
ALTER TABLE t ALTER COLUMN a TYPE int USING (a::int)
SELECT a FROM t ORDER BY (a IN (1, 2))
SELECT a FROM t GROUP BY ROLLUP (a, (b, c))
SELECT a FROM t GROUP BY GROUPING SETS ((a), ())
SELECT * FROM (VALUES (1), (2)) v(a)
SELECT * FROM ROWS FROM (f(1), g(2)) WITH ORDINALITY
SELECT * FROM LATERAL f(1)
SELECT * FROM t TABLESAMPLE bernoulli (10) REPEATABLE (1)
SELECT x::int[]
SELECT ARRAY(SELECT 1)
SELECT 1 OPERATOR(pg_catalog.+) 2
SELECT -(-1)
SELECT - -1
SELECT 2 ^ -1
SELECT 1 - -1
SELECT NOT (a AND b)
SELECT (a = b) IS TRUE
SELECT (a IS NULL) = b
SELECT a IS DISTINCT FROM b
SELECT (1, 2) = (1, 2)
SELECT ROW(1, 2) IN (ROW(1, 2))
SELECT a COLLATE "C" < b
SELECT (a COLLATE "C")::text
SELECT 'a'::text COLLATE "C"
SELECT x AT TIME ZONE 'UTC'
SELECT interval '1' day
SELECT INTERVAL '1 day' HOUR TO MINUTE
SELECT '1'::interval(3)
SELECT timestamp(3) '2020-01-01'
SELECT CAST(x AS timestamp with time zone)
SELECT x::bit(3)
SELECT B'101'
SELECT X'1F'
SELECT U&'d\0061t'
SELECT E'\n'
SELECT $1::int
SELECT 1 FROM t WHERE a = ANY ('{1,2}')
SELECT 1 FROM t WHERE (a, b) IN (SELECT 1, 2)
SELECT EXISTS (SELECT 1)
SELECT a FROM t WHERE a > ALL (SELECT 1)
SELECT COALESCE(a, b), NULLIF(a, b), GREATEST(a, b)
SELECT EXTRACT(year FROM x)
SELECT SUBSTRING('abc' FROM 1 FOR 2)
SELECT POSITION('a' IN 'abc')
SELECT TRIM(BOTH 'x' FROM 'xax')
SELECT OVERLAY('abc' PLACING 'x' FROM 2)
SELECT count(*) FILTER (WHERE a > 1) FROM t
SELECT string_agg(a, ',' ORDER BY a) FROM t
SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t
SELECT sum(a) OVER (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t
SELECT f(a => 1)
SELECT f(VARIADIC ARRAY[1])
SELECT xmlelement(name foo, xmlattributes(1 AS a))
SELECT XMLPARSE(DOCUMENT '<a/>')
SELECT xmlserialize(content x AS text)
SELECT CURRENT_TIMESTAMP(3)
SELECT CURRENT_USER, SESSION_USER, CURRENT_CATALOG
SELECT 1 WHERE x IS NOT DOCUMENT
SELECT DISTINCT ON (a) a FROM t
SELECT * FROM t1 NATURAL JOIN t2
SELECT * FROM t1 JOIN t2 USING (a) AS j
SELECT * FROM (t1 JOIN t2 ON true) AS j
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SEARCH DEPTH FIRST BY n SET o SELECT * FROM r
WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) CYCLE n SET c USING p SELECT * FROM r
WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x
INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b WHERE t.a > 1
INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT c DO NOTHING
INSERT INTO t (a[1], b.c) VALUES (1, 2)
INSERT INTO t OVERRIDING SYSTEM VALUE VALUES (1)
INSERT INTO t DEFAULT VALUES RETURNING *
UPDATE t SET (a, b) = (SELECT 1, 2) WHERE CURRENT OF c
UPDATE t SET a[1] = 2, b.c = 3
DELETE FROM t USING u WHERE t.a = u.a RETURNING t.*
MERGE INTO t USING s ON t.a = s.a WHEN MATCHED AND s.b > 1 THEN UPDATE SET b = s.b WHEN NOT MATCHED THEN INSERT VALUES (s.a)
CREATE RULE r AS ON INSERT TO t DO INSTEAD (SELECT 1; SELECT 2)
CREATE RULE r AS ON UPDATE TO t WHERE (new.a IN (1)) DO NOTHING
CREATE TRIGGER tr BEFORE UPDATE ON t FOR EACH ROW WHEN (old.a IS DISTINCT FROM new.a) EXECUTE FUNCTION f()
CREATE TRIGGER tr AFTER UPDATE ON t FOR EACH ROW WHEN ((old.a)::text <> (new.a)::text) EXECUTE FUNCTION f()
CREATE POLICY p ON t USING ((a IN (1, 2)))
CREATE POLICY p ON t USING (a = current_user) WITH CHECK (true)
CREATE DOMAIN d AS int CHECK (VALUE IN (1, 2))
ALTER DOMAIN d SET DEFAULT (1 + 1)
CREATE FUNCTION f(a int DEFAULT (1 IN (1))) RETURNS int AS 'select 1' LANGUAGE sql
CREATE FUNCTION f() RETURNS int LANGUAGE sql RETURN (1 IN (1))::int
CREATE FUNCTION f() RETURNS TABLE (a int) AS $$ select 1 $$ LANGUAGE sql
CREATE AGGREGATE a (int) (sfunc = f, stype = int, initcond = '0')
CREATE OPERATOR CLASS c FOR TYPE int USING btree AS OPERATOR 1 <, FUNCTION 1 f(int, int)
CREATE TYPE ty AS (a int, b text)
CREATE TYPE ty AS RANGE (subtype = int)
COMMENT ON COLUMN t.a IS 'x'
GRANT SELECT (a) ON t TO u WITH GRANT OPTION
ALTER DEFAULT PRIVILEGES IN SCHEMA s GRANT SELECT ON TABLES TO u
CREATE PUBLICATION p FOR TABLE t WHERE (a IN (1, 2))
CREATE PUBLICATION p FOR TABLE t (a, b)
CREATE PUBLICATION p FOR TABLES IN SCHEMA s
CLUSTER t USING i
REINDEX (VERBOSE) TABLE CONCURRENTLY t
VACUUM (ANALYZE) t (a)
EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1
PREPARE p (int) AS SELECT $1
EXECUTE p (1)
DECLARE c CURSOR WITH HOLD FOR SELECT 1
FETCH BACKWARD 2 FROM c
LOCK TABLE t IN ACCESS EXCLUSIVE MODE NOWAIT
SET search_path TO a, b
SET LOCAL statement_timeout = '1s'
RESET ALL
SHOW search_path
SHOW TIME ZONE
SET TIME ZONE LOCAL
BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY, DEFERRABLE
SAVEPOINT s
ROLLBACK TO SAVEPOINT s
LISTEN c
NOTIFY c, 'x'
DISCARD ALL
CHECKPOINT
ALTER SYSTEM SET work_mem = '1MB'
CREATE EXTENSION IF NOT EXISTS e WITH SCHEMA s
ALTER TABLE t ATTACH PARTITION p FOR VALUES IN (1, 2)
ALTER TABLE t DETACH PARTITION p CONCURRENTLY
ALTER TABLE t ADD CONSTRAINT c FOREIGN KEY (a) REFERENCES u (b) ON DELETE SET NULL (a)
ALTER TABLE t ALTER a ADD GENERATED ALWAYS AS IDENTITY (START WITH 1)
CREATE TABLE t (LIKE u INCLUDING ALL)
CREATE TABLE t (a int) INHERITS (u) WITH (fillfactor = 70) ON COMMIT DROP TABLESPACE s
CREATE UNLOGGED TABLE t AS SELECT 1 WITH NO DATA
CREATE MATERIALIZED VIEW v AS SELECT 1
REFRESH MATERIALIZED VIEW CONCURRENTLY v WITH DATA
COPY (SELECT 1) TO STDOUT WITH (FORMAT csv)
COPY t (a, b) FROM STDIN WHERE a > 1
SELECT 1::"char"
SELECT 'a'::"varchar"
SELECT x::character varying(3)
SELECT x::double precision
SELECT x::time(3) with time zone
SELECT x::"timestamp"
SELECT 1 AS "select"
SELECT a."b.c" FROM t a
SELECT * FROM "T"
SELECT 'it''s'
SELECT $$a'b$$
SELECT E'a\\b'
SELECT 1e10, 1.5e-3, .5
SELECT 9223372036854775808
SELECT -2147483648
SELECT (-1)::int
SELECT -1::int
SELECT (- 1) ^ 2
SELECT ((1))
SELECT (SELECT 1) + 1
SELECT ARRAY[ARRAY[1], ARRAY[2]]
SELECT '{}'::int[][]
SELECT x[1][2]
SELECT (x[1])[2]
SELECT (x).a[1]
SELECT ((x).a).b
SELECT (t.*)::text FROM t
SELECT 'a' SIMILAR TO 'b' ESCAPE 'c'
SELECT 'a' NOT ILIKE 'b'
SELECT a NOT BETWEEN SYMMETRIC 1 AND 2
SELECT a ISNULL, b NOTNULL
SELECT a IS UNKNOWN
SELECT a IS NORMALIZED
SELECT NORMALIZE(a, NFC)
SELECT CASE a WHEN 1 THEN 'x' END
SELECT (a + b)::text
SELECT a + b::text
SELECT (a::text)::int
SELECT GROUPING(a) FROM t GROUP BY a
SELECT * FROM t WHERE a = (SELECT 1) AND b IN ((SELECT 1))
SELECT 1 UNION (SELECT 2 ORDER BY 1 LIMIT 1)
(SELECT 1 ORDER BY 1) UNION SELECT 2
SELECT 1 INTERSECT ALL SELECT 2 EXCEPT SELECT 3
SELECT * FROM (SELECT 1 UNION SELECT 2) s
VALUES (1) ORDER BY 1
SELECT 1 LIMIT ALL OFFSET 2
SELECT a FROM t WINDOW w AS (PARTITION BY a)
SELECT a FROM t ORDER BY a USING <
SELECT a FROM t ORDER BY a DESC NULLS FIRST
TABLE t
SELECT * FROM ONLY t
SELECT * FROM t*
SELECT jsonb_path_query(a, '$.b') FROM t
SELECT a -> 'b' ->> 'c' FROM t
SELECT a #> '{b}' FROM t
SELECT a @> b, a <@ b, a && b
SELECT |/ 4, @ -1, ~ 1
SELECT 1 #- 2
SELECT a OPERATOR(s.===) b
""".strip().splitlines()


def test_printed_forms_of_a_corpus_are_the_statements_read():
    # The same tree prints the same: what comes back, classified again, comes back unchanged.
    differing = []
    for sql in PRINTED_CORPUS:
        first = vn.parse_sql_statement(sql)
        again = vn.parse_sql_statement(first["sql"])
        if again != first:
            differing.append((sql, first, again))
    assert not differing


# The library glues a locking clause's OF list to the wait policy after it (`OF jobsSKIP LOCKED`, `OF tNOWAIT`),
# and a COPY's FORCE QUOTE list to the option after it (`FORCE QUOTE a, bFREEZE`): the module prints the glued
# name, quoted as the library quotes it, wherever the clause stands. The clauses come last, after LIMIT,
# however they were written.
QUEUE_WORKER = "SELECT * FROM jobs WHERE state = 'ready' ORDER BY id LIMIT 10 FOR UPDATE OF jobs SKIP LOCKED"


@pytest.mark.parametrize("sql, printed", [
    (QUEUE_WORKER, QUEUE_WORKER),
    ("SELECT * FROM jobs WHERE id = 1 FOR UPDATE OF jobs NOWAIT",
     "SELECT * FROM jobs WHERE id = 1 FOR UPDATE OF jobs NOWAIT"),
    ("select * from t for no key update of s.t, c.s.u nowait",
     "SELECT * FROM t FOR NO KEY UPDATE OF s.t, c.s.u NOWAIT"),
    ("SELECT * FROM t FOR KEY SHARE OF a NOWAIT FOR UPDATE OF b SKIP LOCKED FOR SHARE",
     "SELECT * FROM t FOR KEY SHARE OF a NOWAIT FOR UPDATE OF b SKIP LOCKED FOR SHARE"),
    ("SELECT * FROM t FOR UPDATE SKIP LOCKED LIMIT 1", "SELECT * FROM t LIMIT 1 FOR UPDATE SKIP LOCKED"),
    ("SELECT * FROM t FOR SHARE", "SELECT * FROM t FOR SHARE"),
    ('SELECT * FROM t FOR UPDATE OF "select", "Jobs", nulls, "int", "left", "a""b", "x$", U&"d\\0061t" NOWAIT',
     'SELECT * FROM t FOR UPDATE OF "select", "Jobs", nulls, "int", "left", "a""b", "x$", dat NOWAIT'),
    ('SELECT * FROM t FOR UPDATE OF "from"."where" SKIP LOCKED',
     'SELECT * FROM t FOR UPDATE OF "from"."where" SKIP LOCKED'),
    ("WITH x AS (SELECT 1) SELECT * FROM x FOR UPDATE OF x SKIP LOCKED",
     "WITH x AS (SELECT 1) SELECT * FROM x FOR UPDATE OF x SKIP LOCKED"),
    ("SELECT 1 UNION SELECT 2 FOR UPDATE OF t NOWAIT", "SELECT 1 UNION SELECT 2 FOR UPDATE OF t NOWAIT"),
    ("(SELECT * FROM t FOR UPDATE OF t NOWAIT)", "SELECT * FROM t FOR UPDATE OF t NOWAIT"),
    ("SELECT * FROM (SELECT a FROM t FOR UPDATE OF t SKIP LOCKED) s",
     "SELECT * FROM (SELECT a FROM t FOR UPDATE OF t SKIP LOCKED) s"),
    ("SELECT * FROM jobs WHERE id IN (SELECT id FROM jobs LIMIT 5 FOR UPDATE OF jobs SKIP LOCKED)",
     "SELECT * FROM jobs WHERE id IN (SELECT id FROM jobs LIMIT 5 FOR UPDATE OF jobs SKIP LOCKED)"),
    ("SELECT 1 FROM jobs UNION (SELECT 2 FROM jobs FOR UPDATE OF jobs NOWAIT)",
     "SELECT 1 FROM jobs UNION (SELECT 2 FROM jobs FOR UPDATE OF jobs NOWAIT)"),
    ("WITH j AS (SELECT a FROM t FOR SHARE OF t SKIP LOCKED) SELECT * FROM j",
     "WITH j AS (SELECT a FROM t FOR SHARE OF t SKIP LOCKED) SELECT * FROM j"),
])
def test_a_selects_locking_clauses_are_printed_by_the_module(sql, printed):
    assert vn.parse_sql_statement(sql) == {"kind": "select", "sql": printed}
    assert vn.parse_sql_statement(printed) == {"kind": "select", "sql": printed}


# The same wherever the SELECT stands, and in COPY's older option list; each printed form is classified again as
# itself.
@pytest.mark.parametrize("sql, kind", [
    ("WITH n AS (SELECT id FROM jobs j LIMIT 1 FOR UPDATE OF j SKIP LOCKED) UPDATE jobs SET s = 1 FROM n "
     "WHERE jobs.id = n.id", "update"),
    ("INSERT INTO log SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT", "insert"),
    ("EXPLAIN SELECT * FROM jobs FOR UPDATE OF jobs SKIP LOCKED", "unsupported"),
    ("DECLARE c CURSOR FOR SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT", "unsupported"),
    ("CREATE TABLE x AS SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT", "unsupported"),
    ("COPY (SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT) TO STDOUT", "unsupported"),
    ("PREPARE p AS SELECT * FROM jobs FOR UPDATE OF jobs NOWAIT", "unsupported"),
    ("DELETE FROM jobs WHERE id IN (SELECT id FROM jobs FOR UPDATE OF jobs SKIP LOCKED)", "delete"),
    ("COPY t TO STDOUT CSV HEADER FORCE QUOTE a, b FREEZE", "unsupported"),
    ('COPY t TO STDOUT CSV FORCE QUOTE a, "B" HEADER', "unsupported"),
])
def test_a_glued_name_is_printed_by_the_module_wherever_it_stands(sql, kind):
    assert vn.parse_sql_statement(sql) == {"kind": kind, "sql": sql}


# Statements whose printed forms parse, but as other statements: the printer glues words into a name, drops
# parentheses that set precedence, folds a quoted name to lower case, leaves out a function, a clause or an
# empty text, or writes a value in another form. Each row expects one answer with the library the extension is
# built with: refused (OTHER), or this printed text, which is classified again as itself.
OTHER = None


@pytest.mark.parametrize("sql, on_15, on_17", [
    ("ALTER TABLE p DETACH PARTITION c FINALIZE", OTHER, OTHER),
    ("SELECT (now() - interval '1 hour') AT TIME ZONE 'UTC'", OTHER,
     "SELECT (now() - '1 hour'::interval) AT TIME ZONE 'UTC'"),
    ("SELECT (x AT TIME ZONE 'UTC')::date", OTHER, "SELECT (x AT TIME ZONE 'UTC')::date"),
    ("SELECT * FROM t WHERE (a OR b) IS NOT NULL", OTHER, OTHER),
    ("SELECT (a OR b)::int", OTHER, OTHER),
    ("SELECT (a OR b) IS TRUE", OTHER, "SELECT (a OR b) IS TRUE"),
    ("SELECT (a OR b) COLLATE \"C\"", OTHER, OTHER),
    ('CREATE UNIQUE INDEX "Ux_Email" ON users (email)', OTHER,
     'CREATE UNIQUE INDEX "Ux_Email" ON users USING btree (email)'),
    ('ALTER TABLE t ADD CONSTRAINT "Ck" CHECK (a > 0)', OTHER, 'ALTER TABLE t ADD CONSTRAINT "Ck" CHECK (a > 0)'),
    ('SELECT f("Arg" => 1)', OTHER, OTHER),
    ('FETCH 1 IN "Cur"', OTHER, 'FETCH "Cur"'),
    ("SELECT * FROM NULLIF(1, 2) n", OTHER, OTHER),
    ("SECURITY LABEL FOR selinux ON TABLE t IS ''", OTHER, OTHER),
    ("COPY t FROM ''", OTHER, OTHER),
    ("SELECT $0 + 1", OTHER, OTHER),
    ("CREATE TABLE t (a int, PRIMARY KEY (a) WITH (fillfactor = 1))", OTHER,
     "CREATE TABLE t (a int, PRIMARY KEY (a) WITH (fillfactor=1))"),
    ("CREATE TABLE t (a text COMPRESSION pglz)", OTHER, "CREATE TABLE t (a text COMPRESSION pglz)"),
    ("ALTER TABLE t ADD UNIQUE NULLS NOT DISTINCT (a)", OTHER, "ALTER TABLE t ADD UNIQUE NULLS NOT DISTINCT (a)"),
    ("ALTER TABLE t ALTER COLUMN a TYPE text COLLATE \"C\" USING (a || 'x')", OTHER, OTHER),
    ("COPY t FROM STDIN WITH (FREEZE 1)", OTHER, OTHER),
    ("COPY t FROM STDIN WITH (NULL '', DELIMITER 1.5)", OTHER, OTHER),
])
def test_a_printed_form_that_is_another_statement_is_refused_or_the_same(sql, on_15, on_17):
    printed = on_17 if PG_MAJOR >= 17 else on_15
    if printed is OTHER:
        with raises_exactly(ValueError, PRINTED_OTHER):
            vn.parse_sql_statement(sql)
    else:
        answer = vn.parse_sql_statement(sql)
        assert answer["sql"] == printed
        assert vn.parse_sql_statement(printed) == answer


# Printed forms that differ from the statement read only in a way PostgreSQL reads alike: an option without a
# value is TRUE, whether it comes back as its keyword form or with the value TRUE, and an empty comment is none.
# Each is accepted; printed again it is accepted too, and from then on prints as itself.
@pytest.mark.parametrize("sql", [
    "COPY t FROM STDIN (FREEZE)",
    "COPY t TO STDOUT (FORMAT csv, HEADER)",
    "COPY t FROM STDIN CSV HEADER FORCE NOT NULL a",
    "COPY t FROM STDIN (FORMAT csv, FREEZE, HEADER)",
    "COMMENT ON TABLE t IS ''",
    "COMMENT ON COLUMN s.t.a IS ''",
])
def test_a_printed_form_that_keeps_the_statement_is_accepted(sql):
    answer = vn.parse_sql_statement(sql)
    assert answer["kind"] == "unsupported"
    if sql.startswith("COMMENT"):
        assert answer["sql"].endswith(" IS NULL")
    again = vn.parse_sql_statement(answer["sql"])
    assert vn.parse_sql_statement(again["sql"]) == again


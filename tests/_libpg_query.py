"""The major PostgreSQL version of the libpg_query the extension under test is built with (15 on Debian 12, 17
on Debian 13), for the tests whose expectations follow the library's grammar and printer. The extension does
not report the version, so it is told by the grammar: each probe is a statement only that version and later
parse (MERGE ... RETURNING came with 17, a JSON object constructor with 16)."""

import velmora._velmora_native as vn

_PROBES = [
    (17, "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE RETURNING *"),
    (16, "SELECT JSON_OBJECT('a' : 1)"),
]


def _major():
    for major, sql in _PROBES:
        try:
            vn.parse_sql_statement(sql)
        except ValueError as exc:
            assert str(exc).startswith("invalid SQL: syntax error"), (sql, str(exc))
            continue
        return major
    return 15


PG_MAJOR = _major()

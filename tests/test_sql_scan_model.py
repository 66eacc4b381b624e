"""parse_sql_statement answers in time linear in the text where the check before the scanner once read the text
otherwise than the scanner: an escape string continued on the next line, a dollar quote after a digit
or a parameter, a lone '$' before an escape string. The model itself is held against the library's scanner
token by token in tests/cpp/test_sql_scan_model.cpp and by the fuzz_scan harness."""

import pytest

import velmora._velmora_native as vn
from conftest import sql_answers_in_a_child as answers_in_a_child

MIB = 1 << 20
RESCAN = "invalid SQL: comment starts or operators run together too long to be scanned in linear time"


def fill(head, unit, tail, size=MIB):
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


# Each took the scanner minutes (or hours) at 1 MiB, accepted or refused only after the scanner ran.
QUADRATIC = [
    # An escape string continued on the next line stays an escape string: "\'" does not close it, so the
    # comment starts after it are outside any literal.
    "SELECT E'a'\n'\\'' AS x " + "/*" * (MIB // 4 - 16) + " c " + "*/" * (MIB // 4 - 16) + " , 'b' AS y",
    # A digit or a parameter before '$' leaves the dollar quote to start (and end) before the signs.
    fill("SELECT 1$a$ $a$ ", "+-", ""),
    fill("SELECT $1$a$ $a$ ", "+-", ""),
    # "$e" is a lone '$' and an escape string, which "\'" does not close.
    fill("SELECT $e'\\' ' ", "+-", ""),
]




def test_texts_once_misread_are_refused_before_the_scanner_runs():
    answers = answers_in_a_child(QUADRATIC)
    assert [message for message, _ in answers] == [RESCAN] * len(QUADRATIC)
    # Milliseconds each (the time out allows for a sanitizer build on a busy machine).
    assert max(seconds for _, seconds in answers) < 5


@pytest.mark.parametrize("sql, printed", [
    # Once refused: the signs are inside the continued escape string, which the library prints back.
    ("SELECT E'row:'\n'it\\'s " + "+-" * 3000 + "' AS banner", "SELECT 'row:it''s " + "+-" * 3000 + "' AS banner"),
    # A dollar quote after a digit and an operator, holding a sign run of a whole MiB.
    (fill("SELECT 1+$a$ ", "+-", " $a$"), None),
    # A string goes on across a newline, as the same kind of string.
    ("SELECT 'a'\n'b'", "SELECT 'ab'"),
    ("SELECT E'a\\''\n'\\'b'", "SELECT 'a''''b'"),
    ("SELECT B'01'\n'10', X'f' \n\t 'f'", "SELECT b'0110', x'ff'"),
])
def test_texts_read_as_the_scanner_reads_them_are_accepted(sql, printed):
    result = vn.parse_sql_statement(sql)
    assert result["kind"] == "select"
    if printed is not None:
        assert result["sql"] == printed


@pytest.mark.parametrize("sql, error", [
    # A comment between the parts ends a string (in libpg_query's scanner), so the next part
    # is a syntax error, not a continuation.
    ("SELECT 'a'\n-- c\n'b'", "invalid SQL: syntax error at or near \"'b'\" (line 3, column 1)"),
    ("SELECT 'a' /* c */\n'b'", "invalid SQL: syntax error at or near \"'b'\" (line 2, column 1)"),
    # A name takes '$' into itself, so no dollar quote starts after it.
    ("SELECT a$b$ $b$", "invalid SQL: unterminated dollar-quoted string at or near \"$b$\" (line 1, column 13)"),
])
def test_what_ends_a_string_or_a_dollar_quote(sql, error):
    with pytest.raises(ValueError) as info:
        vn.parse_sql_statement(sql)
    assert str(info.value) == error

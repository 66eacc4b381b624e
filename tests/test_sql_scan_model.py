"""parse_sql_statement answers in time linear in the text where the check before the scanner once read the text
otherwise than the scanner: an escape string continued on the next line, a dollar quote after a digit
or a parameter, a lone '$' before an escape string. The model itself is held against the library's scanner
token by token in tests/cpp/test_sql_scan_model.cpp and by the fuzz_scan harness."""

import pytest

import velmora._velmora_native as vn
from conftest import sql_answers_in_a_child as answers_in_a_child
from _libpg_query import PG_MAJOR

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


# Heads that PostgreSQL 16's scanner reads on from, where 15's stops with an error: a name after a parameter,
# integers in other bases and with '_' between digits, a vertical tab in the white space that continues an
# escape string (so "\'" does not close it). Before a run of empty comments that takes the scanner seconds at
# 64 KiB and minutes at 1 MiB.
NEW_FORM_HEADS = [
    ("SELECT $1a ", 'trailing junk after parameter at or near "$1a" (line 1, column 8)'),
    ("SELECT 0x1F ", 'trailing junk after numeric literal at or near "0x" (line 1, column 8)'),
    ("SELECT 1_000 ", 'trailing junk after numeric literal at or near "1_" (line 1, column 8)'),
    ("SELECT E'a'\v\n'\\'' ", "unterminated quoted string at or near"),
]


def test_texts_once_misread_are_refused_before_the_scanner_runs():
    answers = answers_in_a_child(QUADRATIC)
    assert [message for message, _ in answers] == [RESCAN] * len(QUADRATIC)
    # Milliseconds each (the time out allows for a sanitizer build on a busy machine).
    assert max(seconds for _, seconds in answers) < 5


@pytest.mark.parametrize("units", [16_000, MIB // 4 - 16])
def test_new_forms_before_comment_runs_are_answered_at_once(units):
    answers = answers_in_a_child([head + "/**/" * units for head, _ in NEW_FORM_HEADS])
    for (head, error_15), (message, _) in zip(NEW_FORM_HEADS, answers):
        # 15's scanner stops at the head, 17's model reads past it to the run.
        if PG_MAJOR >= 16:
            assert message == RESCAN, head
        else:
            assert message.startswith("invalid SQL: " + error_15), (head, message)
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


# A vertical tab is white space from PostgreSQL 16 on, also in the white space that continues a string: here the
# comment starts are inside the continued escape string. For 15 the tab is a character of its own, the string
# ends before it, and the comment starts run together outside it.
@pytest.mark.parametrize("sql, printed_16", [
    ("SELECT E'x'\v\n'\\' " + "/**/" * 20_000 + "'", "SELECT 'x'' " + "/**/" * 20_000 + "'"),
    ("SELECT 'a'\v\n\v'b', 1\v+\v2", "SELECT 'ab', 1 + 2"),
], ids=["comment starts in a continued escape string", "continued string and operator"])
def test_vertical_tab_follows_the_library(sql, printed_16):
    if PG_MAJOR >= 16:
        assert vn.parse_sql_statement(sql) == {"kind": "select", "sql": printed_16}
    else:
        with pytest.raises(ValueError, match="^invalid SQL: (comment starts|syntax error)"):
            vn.parse_sql_statement(sql)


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

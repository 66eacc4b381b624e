"""How long a run of comment starts written together may be: the scanner reads such a run again from each
comment start to the run's end (2n(n+1) bytes for n `/**/`), and a text is refused once that rereading passes
8 bytes per byte of the text plus 65,536. The longest run accepted so grows with the square root of the text's
size: 188 `/**/` alone, about 2,000 in a text of a megabyte.

The guards that count what multi-column assignments cost the parser and the printer hold against statements in
disguise (_sql_disguise.py): comments between tokens, keywords written as labels and names spelled otherwise
neither lower a count nor change an answer, and a longer token never lowers the count of the bytes a source's
copies take; SET lists whose multi-column assignments the library's printer would write with other columns (in
time quadratic in the list) are refused before the parser runs."""

import os
import random

import pytest

import _sql_disguise
import velmora._velmora_native as vn
from conftest import raises_exactly, sql_answers_in_a_child

RESCAN = "invalid SQL: comment starts or operators run together too long to be scanned in linear time"


def longest_run(head):
    """The largest n for which head + "/**/" * n is within the bound."""
    n = 0
    while 2 * (n + 1) * (n + 2) <= 8 * (len(head) + 4 * (n + 1)) + 65_536:
        n += 1
    return n


@pytest.mark.parametrize("filler, n", [(0, 188), (100_000, 665), (1_000_000, 2_015)])
def test_the_longest_run_of_comment_starts_grows_with_the_square_root_of_the_text(filler, n):
    # A line comment of `filler` bytes makes the text longer and is read once.
    head = "SELECT 1 -- " + "x" * filler + "\n"
    assert longest_run(head) == n
    assert vn.parse_sql_statement(head + "/**/" * n)["kind"] == "select"
    with pytest.raises(ValueError) as refused:
        vn.parse_sql_statement(head + "/**/" * (n + 1))
    assert str(refused.value) == RESCAN


def test_a_run_of_comment_starts_alone_is_refused_at_189():
    assert vn.parse_sql_statement("SELECT 1 " + "/**/" * 188)["kind"] == "select"
    with pytest.raises(ValueError, match="linear time"):
        vn.parse_sql_statement("/**/" * 189)


# --- the guards against disguises: comments between tokens, keywords as labels, other spellings of names -------

ASSIGNMENT_BOUND = ("invalid SQL: a multi-column assignment writes its source once per column, and the columns times "
                    "the source's size in the tree come to more than 2097152 bytes")
MISPRINTED_LIST = ("invalid SQL: the statement cannot be printed back: this library's printer gives a multi-column "
                   "assignment other columns unless it is first in its SET list, or last with as many columns before "
                   "it as its own")


def test_no_disguised_text_of_up_to_64_kib_takes_longer_than_a_tenth_of_a_second():
    # Each shape, plain or disguised, makes the parser or the printer spend time with the square of its size (a
    # 3 KB one took 0.9 s, a 64 KiB one minutes; one literal of 16 KiB under 8,192 columns, 0.4 s, and of 32 KiB,
    # seconds and gigabytes) unless the guards count what the disguise hides, and a long token by its bytes.
    texts = _sql_disguise.hostile_texts()
    answers = sql_answers_in_a_child([text for _, text in texts])
    limit = 1.0 if os.environ.get("VELMORA_UNDER_ASAN") == "1" else _sql_disguise.LIMIT_SECONDS
    slow = [(name, seconds) for (name, _), (_, seconds) in zip(texts, answers) if seconds > limit]
    assert slow == []
    sources = {name for name, _ in _sql_disguise.source_shapes() + _sql_disguise.long_token_shapes()}
    for (name, _), (answer, _) in zip(texts, answers):
        assert answer == (ASSIGNMENT_BOUND if name.split(" [")[0] in sources else MISPRINTED_LIST), name


def _answer(sql):
    try:
        return vn.parse_sql_statement(sql)
    except ValueError as exc:
        return str(exc)


@pytest.mark.parametrize("base", _sql_disguise.metamorphic_bases(), ids=lambda b: _sql_disguise.plain(b)[:40])
def test_a_disguise_never_changes_the_answer(base):
    # The kind and printed text, or the refusal's reason, of the plain statement, whatever the disguise: so the
    # counts never fall under a disguise, here at the bound of the copies and just past it too.
    expected = _answer(_sql_disguise.plain(base))
    for seed in range(24):
        rng = random.Random(seed)
        text = _sql_disguise.only_comments(base, rng) if seed % 3 == 0 else _sql_disguise.disguised(base, rng)
        assert _answer(text) == expected, text


@pytest.mark.parametrize("base", _sql_disguise.metamorphic_bases(), ids=lambda b: _sql_disguise.plain(b)[:40])
def test_a_longer_token_never_lowers_the_count(base):
    # Longer names, numbers and literals make another statement, whose tree holds as many bytes or more: one
    # refused for its copies stays refused, in every disguise too.
    refused = _answer(_sql_disguise.plain(base)) == ASSIGNMENT_BOUND
    for seed in range(12):
        rng = random.Random(seed)
        longer = _sql_disguise.lengthened(base, rng)
        text = _sql_disguise.plain(longer) if seed % 2 == 0 else _sql_disguise.disguised(longer, rng)
        answer = _answer(text)
        if refused:
            assert answer == ASSIGNMENT_BOUND, text[:200]


# --- SET lists the library's printer gets wrong ---------------------------------------------------------------

def _set_list(head, size):
    return head + ", ".join(["(a) = 1"] * (size // 9))


@pytest.mark.parametrize("head", ["UPDATE t SET ", "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET ",
                                  "MERGE INTO t USING s ON true WHEN MATCHED THEN UPDATE SET "])
def test_set_lists_the_printer_would_write_in_quadratic_time_are_refused_before_it_runs(head):
    # The printer wrote every later target into each assignment's columns: 5 s and a gigabyte at 128 KiB.
    texts = [_set_list(head, size) for size in (16 << 10, 64 << 10, 128 << 10, 224_000)]
    answers = sql_answers_in_a_child(texts)
    assert [message for message, _ in answers] == [MISPRINTED_LIST] * len(texts)
    assert max(seconds for _, seconds in answers) < (1.0 if os.environ.get("VELMORA_UNDER_ASAN") == "1" else 0.1)


@pytest.mark.parametrize("sql", [
    # The middle one would print as (c, d, e, f) = (3, 4): another statement.
    "UPDATE t SET (a, b) = (1, 2), (c, d) = (3, 4), (e, f) = (5, 6)",
    # Last, but with fewer columns before it than its own: it would print as (a) = ROW(1, 2).
    "UPDATE t SET x = 0, (a, b) = ROW(1, 2)",
    "UPDATE t SET x = 1, (a) = 1, y = 2",
])
def test_set_lists_the_printer_gets_wrong_are_refused_with_the_cause(sql):
    with raises_exactly(ValueError, MISPRINTED_LIST):
        vn.parse_sql_statement(sql)


@pytest.mark.parametrize("sql", [
    "UPDATE t SET (a, b) = (1, 2), (c, d) = (3, 4)",
    "UPDATE t SET x = 0, y = 1, (a, b) = ROW(1, 2)",
    "UPDATE t SET (a, b) = ROW(1, 2), x = 1, y = 2",
])
def test_set_lists_the_printer_gets_right_are_printed(sql):
    assert vn.parse_sql_statement(sql) == {"kind": "update", "sql": sql}

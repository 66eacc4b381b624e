"""How long a run of comment starts written together may be: the scanner reads such a run again from each
comment start to the run's end (2n(n+1) bytes for n `/**/`), and a text is refused once that rereading passes
8 bytes per byte of the text plus 65,536. The longest run accepted so grows with the square root of the text's
size: 188 `/**/` alone, about 2,000 in a text of a megabyte."""

import pytest

import velmora._velmora_native as vn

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

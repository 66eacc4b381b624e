"""Statements in disguise, for the guards that bound the parser's and the printer's cost before they run.

A guard reads tokens without the grammar, so it must take the reading that counts more wherever it cannot tell
what a token is. The disguises here are the ways a text can hide what it is from such a reader without changing
the statement: a comment between any two tokens, a keyword written where the grammar takes a label (`x.from`,
`1 AS end`), and other spellings of a name (quoted, or with Unicode escapes).

A statement is a list of tokens; a `Label` or a `Name` token has a plain form and disguised forms that the
parser reads as the same tree. `plain(tokens)` writes each in its plain form with single spaces; `disguised`
writes them as a random generator picks. `hostile_texts` builds the shapes that cost the parser or the printer
time with the square of the text's size, each disguised, at sizes up to 64 KiB.

Run as a script, it classifies every hostile text in a child process of its own with a time limit and prints
those that take more than 0.1 s: with a build of the classifier on PYTHONPATH that reads only the plain forms, it
lists them."""

import random
import subprocess
import sys
import time

KIB = 1 << 10
LIMIT_SECONDS = 0.1

# Keywords the grammar takes as a label after `.` or AS, among them every word that ends or opens something
# in a SET list, a source or a CASE, or ends a chain of operators.
LABEL_KEYWORDS = ["from", "where", "returning", "when", "end", "case", "set", "distinct", "as", "select", "union",
                  "and", "or", "then", "else"]
COMMENTS = ["/**/", "/* c */", "/* /* nested */ */", "-- c\n"]


class Label:
    """A label the grammar reads after `.` or AS: plainly the keyword quoted (a name), disguised the bare keyword;
    both are the same tree."""

    def __init__(self, keyword):
        self.keyword = keyword

    def plain(self):
        return f'"{self.keyword}"'

    def disguised(self, rng):
        return rng.choice([self.keyword, self.keyword.upper(), f'"{self.keyword}"'])


class Name:
    """A lower-case name: plainly as written, disguised quoted or with Unicode escapes."""

    def __init__(self, name):
        self.name = name

    def plain(self):
        return self.name

    def disguised(self, rng):
        escaped = "".join(f"\\{ord(c):04x}" for c in self.name)
        return rng.choice([self.name, f'"{self.name}"', f'U&"{escaped}"'])


def plain(tokens):
    return " ".join(t if isinstance(t, str) else t.plain() for t in tokens)


def disguised(tokens, rng, comment_rate=0.3):
    """The same statement with labels and names in other forms and comments between tokens."""
    out = []
    for i, t in enumerate(tokens):
        if i and rng.random() < comment_rate:
            out.append(rng.choice(COMMENTS))
        out.append(t if isinstance(t, str) else t.disguised(rng))
    return " ".join(out)


def only_comments(tokens, rng):
    """Comments between every two tokens, and nothing else changed."""
    text = []
    for i, t in enumerate(tokens):
        if i:
            text.append(rng.choice(COMMENTS))
        text.append(t if isinstance(t, str) else t.plain())
    return " ".join(text)


_COMMENT_WORDS = {"#block": "/**/", "#line": "-- c\n"}


def tokens(text):
    """A plain statement written with single spaces between tokens, with `{kw}` for a label, `<n>` for a name,
    and #block or #line for a comment."""
    out = []
    for word in text.split():
        if word in _COMMENT_WORDS:
            out.append(_COMMENT_WORDS[word])
        elif word.startswith("{") and word.endswith("}"):
            out.append(Label(word[1:-1]))
        elif word.startswith("<") and word.endswith(">") and len(word) > 2:
            out.append(Name(word[1:-1]))
        else:
            out.append(word)
    return out


def listed(item, n, sep=","):
    """`item sep item sep ... item`, n items, as tokens."""
    out = []
    for i in range(n):
        if i:
            out.append(sep)
        out.extend(tokens(item) if isinstance(item, str) else item)
    return out


def wrap(head, body, tail):
    return tokens(head) + body + tokens(tail)


# --- the shapes -----------------------------------------------------------------------------------------------

UPDATE = "UPDATE t SET"
ON_CONFLICT = "INSERT INTO t VALUES ( 1 ) ON CONFLICT ( a ) DO UPDATE SET"
MERGE = "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN UPDATE SET"


def multi_assignment(n, source_head, source_tail="", statement=UPDATE, before=""):
    """`SET [before,] (a, a, ... n) = source_head f(1, 1, ... n) source_tail`: the source's arguments are written
    into the tree once per column, unless the reader's count ends the source early."""
    return (tokens(statement + " " + before) + ["("] + listed("<a>", n) + tokens(") = " + source_head + " f (")
            + listed("1", n) + [")"] + tokens(source_tail))


def source_shapes():
    """Sources the count must follow to their end: (name, n -> tokens). Each writes n² tokens into the tree."""
    shapes = []
    for kw in ("from", "where"):
        label = "x . {" + kw + "} +"
        shapes.append((f"label .{kw}", lambda n, h=label: multi_assignment(n, h)))
        shapes.append((f"label .{kw} in ON CONFLICT", lambda n, h=label: multi_assignment(n, h, statement=ON_CONFLICT)))
    for kw in ("returning", "when", "from", "where"):
        label = "x . {" + kw + "} +"
        shapes.append((f"label .{kw} in MERGE", lambda n, h=label: multi_assignment(n, h, statement=MERGE)))
    shapes.append(("earlier target .from", lambda n: multi_assignment(n, "ROW ( 1 ) +", before="<a> . {from} = 1 ,")))
    shapes.append(("IS DISTINCT /**/ FROM", lambda n: multi_assignment(n, "x IS DISTINCT #block FROM")))
    shapes.append(("IS DISTINCT --\\n FROM", lambda n: multi_assignment(n, "x IS DISTINCT #line FROM")))
    shapes.append(("AS end in a CASE", lambda n: multi_assignment(n, "CASE WHEN ( SELECT 1 AS {end} ) THEN 1 WHEN",
                                                                  "= 1 THEN 1 END")))
    return shapes


def set_list(n, statement=UPDATE, item="( <a> ) = 1", before=""):
    return tokens(statement + " " + before) + listed(item, n)


def printer_shapes():
    """SET lists of n multi-column assignments: the printer writes n²/2 columns for them."""
    return [
        ("SET (a) = 1, ...", lambda n: set_list(n)),
        ("SET (a) = 1, ... in ON CONFLICT", lambda n: set_list(n, ON_CONFLICT)),
        ("SET (a) = 1, ... in MERGE", lambda n: set_list(n, MERGE)),
        ("SET a.from = 1, (a) = 1, ...", lambda n: set_list(n, before="<a> . {from} = 1 ,")),
        ("SET a = set, (a) = 1, ...", lambda n: set_list(n, before="<a> = set ,")),
    ]


def _fit(write, max_bytes):
    """The largest n (near enough) whose text stays within max_bytes: the texts grow linearly with n."""
    small, large = len(write(64).encode()), len(write(128).encode())
    n = max(1, int((max_bytes - small) * 64 / max(1, large - small)) + 64)
    while n > 1 and len(write(n).encode()) > max_bytes:
        n = max(1, int(n * 0.98))
    return n


def hostile_texts(sizes=(4 * KIB, 16 * KIB, 60 * KIB), seed=34, disguises=3):
    """(name, text) of every shape at each size, plain and in `disguises` disguises, each within its size
    (comments and spellings included)."""
    out = []
    for name, shape in source_shapes() + printer_shapes():
        for size in sizes:
            for v in range(disguises + 1):
                def write(k):
                    return plain(shape(k)) if v == 0 else disguised(shape(k), random.Random(seed * 1000 + v), 0.05)
                kind = "plain" if v == 0 else f"disguise {v}"
                out.append((f"{name} [{size // KIB} KiB, {kind}]", write(_fit(write, size))))
    return out


# --- statements whose answer a disguise must not change ------------------------------------------------------

def metamorphic_bases():
    """Statements with labels and names to disguise: accepted ones, refused ones, and multi-column assignments
    at the bound of the copies and just past it (128 columns of a 256-token source is the bound)."""
    cols = ["("] + listed("<a>", 128) + [")"]
    at_bound = tokens(UPDATE) + cols + tokens("= x . {from} + f (") + listed("1", 125) + tokens(")")
    past_bound = tokens(UPDATE) + cols + tokens("= x . {where} + f (") + listed("1", 126) + tokens(")")
    chain = " + ".join(["1"] * 550)
    texts = [
        # Chains whose tree is as deep as the two halves together: the depth estimate must see one chain.
        f"SELECT {chain} + x . {{and}} + {chain}",
        f"SELECT CASE WHEN x . {{end}} THEN {chain} + x . {{or}} + {chain} END",
        f"SELECT {chain} + x . {{when}} + {chain} + x . {{else}}",
        "UPDATE t SET ( <a> , <b> ) = ( SELECT x . {from} , 1 AS {where} FROM u ) WHERE <a> = 1",
        "UPDATE t SET <a> . {from} = 1 , ( <b> , <c> ) = ROW ( x . {returning} , 2 ) RETURNING <a> AS {when}",
        "UPDATE t SET ( <a> , <b> ) = x IS DISTINCT FROM ROW ( 1 , x . {end} ) WHERE <b> > 1",
        "INSERT INTO t VALUES ( 1 ) ON CONFLICT ( <a> ) DO UPDATE SET ( <a> , <b> ) = ROW ( excluded . {set} , 1 )",
        "MERGE INTO t USING s ON t . <a> = s . {case} WHEN MATCHED THEN UPDATE SET ( <a> , <b> ) = "
        "ROW ( s . {when} , 2 ) WHEN NOT MATCHED THEN INSERT VALUES ( 1 , 2 )",
        "UPDATE t SET ( <a> , <b> ) = CASE WHEN ( SELECT 1 AS {end} ) THEN ROW ( 1 , 2 ) ELSE ROW ( 3 , 4 ) END",
        "SELECT x . {from} AS {select} , y . {union} AS {distinct} FROM t AS u WHERE <a> = 1 ORDER BY <b>",
        "UPDATE t SET ( <a> , <b> ) = ( 1 , 2 ) , ( <c> , <d> ) = ( 3 , 4 ) , ( <e> , <f> ) = ( 5 , 6 )",
        "UPDATE t SET <a> = x . {set} , ( <b> ) = 1 , ( <c> ) = 2",
        "UPDATE t SET ( <a> , <b> ) = ROW ( 1 , 2 ) , <c> = x . {from}",
        "UPDATE t SET <a> = 1 , <b> = 2 , ( <c> , <d> ) = ROW ( x . {where} , 2 )",
        "UPDATE t SET <a> = 1 , ( <b> , <c> , <d> ) = ROW ( x . {where} , 2 , 3 )",
    ]
    return [tokens(t) for t in texts] + [at_bound, past_bound]


# --- as a script: what takes longer than the limit --------------------------------------------------------------

_CHILD = r"""
import sys, time
import velmora._velmora_native as vn
text = sys.stdin.read()
start = time.perf_counter()
try:
    vn.parse_sql_statement(text)
except ValueError:
    pass
print(time.perf_counter() - start)
"""


def slow_texts(texts, timeout=5.0):
    """(name, seconds or None when it ran past `timeout`) of each text classified for longer than the limit."""
    slow = []
    for name, text in texts:
        try:
            done = subprocess.run([sys.executable, "-c", _CHILD], input=text, capture_output=True, text=True,
                                  timeout=timeout, check=True)
            seconds = float(done.stdout)
        except subprocess.TimeoutExpired:
            seconds = None
        if seconds is None or seconds > LIMIT_SECONDS:
            slow.append((name, seconds))
    return slow


if __name__ == "__main__":
    started = time.perf_counter()
    found = slow_texts(hostile_texts())
    for name, seconds in found:
        print(f"{'> 5 s' if seconds is None else f'{seconds:.3f} s':>8}  {name}")
    print(f"{len(found)} texts over {LIMIT_SECONDS} s ({time.perf_counter() - started:.0f} s)")

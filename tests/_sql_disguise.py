"""Statements in disguise, for the guards that bound the parser's and the printer's cost before they run.

A guard reads tokens without the grammar, so it must take the reading that counts more wherever it cannot tell
what a token is. The disguises here are the ways a text can hide what it is from such a reader without changing
the statement: a comment between any two tokens, a keyword written where the grammar takes a label (`x.from`,
`1 AS end`), and other spellings of a name (quoted, or with Unicode escapes). A guard that counts bytes must also
never count less for a longer token: `lengthened` writes the statement with longer names, numbers and literals.

A statement is a list of tokens; a `Label` or a `Name` token has a plain form and disguised forms that the
parser reads as the same tree, and a `Literal` a length that can grow. `plain(tokens)` writes each in its plain
form with single spaces; `disguised` writes them as a random generator picks. `hostile_texts` builds the shapes
that cost the parser or the printer time with the square of the text's size, each disguised, at sizes up to 64
KiB: among them a multi-column assignment whose source is one long literal of every kind, in every place a
source stands.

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


class Literal:
    """A constant of `size` bytes in the text, of one of the kinds a scanner reads as one token whose size in the
    tree cannot be told without decoding it."""

    KINDS = {
        "string": lambda n: "'" + "x" * (n - 2) + "'",
        "escape string": lambda n: "E'\\x41" + "x" * (n - 7) + "'",
        "Unicode string": lambda n: "U&'\\0041" + "x" * (n - 9) + "'",
        "dollar quote": lambda n: "$$" + "x" * (n - 4) + "$$",
        "tagged dollar quote": lambda n: "$q$" + "x" * (n - 6) + "$q$",
        "bit string": lambda n: "B'" + "1" * (n - 3) + "'",
        "hex string": lambda n: "X'" + "f" * (n - 3) + "'",
        "number": lambda n: "1" * n,
        "continued string": lambda n: "'" + "x" * ((n - 5) // 2) + "'\n'" + "x" * (n - 5 - (n - 5) // 2) + "'",
        "typed string": lambda n: "int4 '" + "1" * (n - 7) + "'",
        "cast string": lambda n: "'" + "1" * (n - 8) + "'::text",
    }

    def __init__(self, kind, size):
        self.kind, self.size = kind, max(size, 10)

    def plain(self):
        return Literal.KINDS[self.kind](self.size)

    def disguised(self, rng):
        return self.plain()

    def longer(self, extra):
        return Literal(self.kind, self.size + extra)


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


def lengthened(tokens, rng, rate=0.5):
    """The tokens with some names, numbers and literals made longer: another statement, whose tree holds at
    least as many bytes."""
    out = []
    for t in tokens:
        extra = rng.randrange(1, 9) if rng.random() < rate else 0
        if extra and isinstance(t, Name):
            t = Name(t.name + "x" * extra)
        elif extra and isinstance(t, Literal):
            t = t.longer(extra)
        elif extra and isinstance(t, str) and t.isdigit():
            t = t + "1" * extra
        out.append(t)
    return out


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


# Where a multi-column assignment's source stands: (name, n columns, source tokens -> tokens).
def _update(n, source):
    return tokens(UPDATE) + ["("] + listed("<a>", n) + [")", "="] + source


SOURCE_PLACES = [
    ("UPDATE", _update),
    ("ON CONFLICT", lambda n, source: tokens(ON_CONFLICT) + ["("] + listed("<a>", n) + [")", "="] + source),
    ("MERGE", lambda n, source: tokens(MERGE) + ["("] + listed("<a>", n) + [")", "="] + source),
    ("ROW", lambda n, source: _update(n, tokens("ROW (") + source + tokens(", 1 )"))),
    ("UPDATE inside WITH", lambda n, source: tokens("WITH w AS (") + _update(n, source)
     + tokens("RETURNING 1 ) SELECT 1")),
    ("two in one list", lambda n, source: _update(n // 2, source) + [","] + ["("] + listed("<b>", n - n // 2)
     + [")", "="] + source),
]


def long_token_shapes():
    """A multi-column assignment of n columns whose source is one literal of 2n bytes, of every kind and in every
    place: the tree holds 2n² bytes, and the text grows with n only."""
    return [(f"{kind} in {place}", lambda n, k=kind, write=write: write(n, [Literal(k, 2 * n)]))
            for kind in Literal.KINDS for place, write in SOURCE_PLACES]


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
    """(name, text) of every shape at each size, plain and in `disguises` disguises (one for the long tokens), each
    within its size (comments and spellings included). A long token's shape holds fewer bytes than the bound at
    4 KiB, and is built from 16 KiB on."""
    out = []
    shapes = [(name, shape, sizes, disguises) for name, shape in source_shapes() + printer_shapes()]
    shapes += [(name, shape, [s for s in sizes if s >= 16 * KIB], 1) for name, shape in long_token_shapes()]
    for name, shape, shape_sizes, shape_disguises in shapes:
        for size in shape_sizes:
            for v in range(shape_disguises + 1):
                def write(k):
                    return plain(shape(k)) if v == 0 else disguised(shape(k), random.Random(seed * 1000 + v), 0.05)
                kind = "plain" if v == 0 else f"disguise {v}"
                out.append((f"{name} [{size // KIB} KiB, {kind}]", write(_fit(write, size))))
    return out


# --- statements whose answer a disguise must not change ------------------------------------------------------

def metamorphic_bases():
    """Statements with labels and names to disguise: accepted ones, refused ones, and multi-column assignments
    at the bound of the copies' bytes and just past it, in every spelling (each token counts 63 bytes and its
    text, up to 2 MiB: 128 columns of a source of 124 ones, with the label quoted, are within it, and of 126 ones,
    with the label bare, past it), and with a long literal (64 columns of a literal of 32,705 bytes are the bound)."""
    cols = ["("] + listed("<a>", 128) + [")"]
    at_bound = tokens(UPDATE) + cols + tokens("= x . {from} + f (") + listed("1", 124) + tokens(")")
    past_bound = tokens(UPDATE) + cols + tokens("= x . {where} + f (") + listed("1", 126) + tokens(")")
    long_at_bound = tokens(UPDATE) + ["("] + listed("<a>", 64) + [")", "="] + [Literal("string", 32_705)]
    long_past_bound = tokens(UPDATE) + ["("] + listed("<a>", 64) + [")", "="] + [Literal("escape string", 32_706)]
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
    return [tokens(t) for t in texts] + [at_bound, past_bound, long_at_bound, long_past_bound]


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

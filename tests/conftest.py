import contextlib
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

# Tests run against a development build: the package directory VELMORA_PKG names (`make test` passes it), else
# the one `make build` makes in this tree. It goes first on the import path, before a velmora installed into
# the environment (`make install`), and the child processes the tests start inherit it. (The package source is
# python/velmora, so the repository root holds no velmora/ that could shadow either.)
_pkg = os.path.abspath(os.environ.get("VELMORA_PKG")
                       or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build",
                                       "release", "pkg"))
if not os.path.isdir(os.path.join(_pkg, "velmora")):
    sys.exit(f"no development build in {_pkg}: run `make test`")
os.environ["VELMORA_PKG"] = _pkg
sys.path.insert(0, _pkg)

import velmora._velmora_native as vn  # noqa: E402

if not os.path.abspath(vn.__file__).startswith(os.path.join(_pkg, "")):
    sys.exit(f"velmora was imported from {vn.__file__}, not from the build in {_pkg}: run `make test`")

# The development build's tree holds its CMake cache beside the package directory; an installed package (the
# site-packages of an environment with the wheel) has no build tree, and the tests that need one of its tools
# skip there.
BUILD_TREE = os.path.dirname(_pkg) if os.path.exists(os.path.join(os.path.dirname(_pkg), "CMakeCache.txt")) else None


def build_tool(relative, what):
    """The path of a tool the development build makes in its tree: the test skips when the suite runs against
    an installed package, and fails when a build tree lacks it."""
    if BUILD_TREE is None:
        pytest.skip(f"{what} was not built: the suite runs against an installed package, not a build tree")
    path = os.path.join(BUILD_TREE, relative)
    if not os.path.exists(path):
        pytest.fail(f"{what} was not built ({path}): run `make build`")
    return path


def child_env(**extra):
    """This process's environment for a child, with its import path (so the package under test comes first
    there too), and the given variables added."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **extra)


def run_python(*args, stdin=None, timeout=120, cwd="/", **env):
    """Runs `python -X faulthandler ARGS...` in a child process and hands back its CompletedProcess (text). The
    child imports what this process imports (child_env, with `env` added) and runs from the root directory by
    default, so that a source tree in the working directory cannot shadow the package under test."""
    return subprocess.run([sys.executable, "-X", "faulthandler", *map(str, args)], input=stdin, env=child_env(**env),
                          cwd=cwd, capture_output=True, text=True, timeout=timeout)


# --- helpers shared by the test files (import them: `from conftest import raises_exactly`) -------------------


@contextlib.contextmanager
def raises_exactly(exc_type, text=None):
    """The block raises `exc_type` itself (not a subclass) with exactly this message (any message for None)."""
    with pytest.raises(exc_type) as info:
        yield info
    assert type(info.value) is exc_type, f"{type(info.value).__name__} raised instead of {exc_type.__name__}"
    if text is not None:
        assert str(info.value) == text


def assert_cannot_be_instantiated(cls):
    """Calling the class raises the interpreter's own TypeError for a class without a constructor."""
    with raises_exactly(TypeError, f"cannot create '{cls.__module__}.{cls.__qualname__}' instances"):
        cls()


@contextlib.contextmanager
def raises_starting(exc_type, prefix):
    """The block raises `exc_type` itself whose message starts with `prefix`; with None, a message that does
    not name an argument (the error came from the value's own check, not from an argument conversion)."""
    with raises_exactly(exc_type) as info:
        yield info
    if prefix is not None:
        assert str(info.value).startswith(prefix), str(info.value)
    else:
        assert not str(info.value).startswith("argument"), str(info.value)


def assert_attributes_exactly(obj, expected):
    """Each named attribute reads back as the expected value, of exactly its type."""
    for name, value in expected.items():
        got = getattr(obj, name)
        assert type(got) is type(value) and got == value, name


class Index:
    """An integer-like object that is not an int; `action`, when given, runs inside __index__."""

    def __init__(self, n, action=None):
        self.n, self.action = n, action

    def __index__(self):
        if self.action:
            self.action()
        return self.n


def make_route(stream="a", plane=vn.Plane.Read, layer=vn.Layer.Raw, variant=vn.Variant.Payload, *, owner="dev-1",
               family="motor", schema="motor", version=1):
    """A route of the graph tests: a raw read payload route of "dev-1"'s motor unless told otherwise."""
    return vn.RouteRef(vn.NamespaceRef(plane, layer, owner), family, stream, variant, vn.SchemaRef(schema, version))


def sql_answers_in_a_child(texts):
    """parse_sql_statement on each text in a child process (a crash fails the caller's test, not the run):
    [answer, seconds] for each, the answer "accepted" or the ValueError's message."""
    child = textwrap.dedent(r"""
        import json, sys, time
        import velmora._velmora_native as vn
        out = []
        for text in json.load(sys.stdin):
            start = time.perf_counter()
            try:
                vn.parse_sql_statement(text)
                out.append(["accepted", time.perf_counter() - start])
            except ValueError as exc:
                out.append([str(exc), time.perf_counter() - start])
        print(json.dumps(out))
    """)
    done = run_python("-c", child, stdin=json.dumps(texts), cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def pytest_make_parametrize_id(config, val, argname):
    """A long text or payload parameter (a whole SQL statement of up to a megabyte, a 4 KiB payload) is named
    by its start and its length, not written out whole into the test's id."""
    if isinstance(val, (str, bytes, bytearray)) and len(val) > 100:
        return f"{ascii(bytes(val[:24]) if not isinstance(val, str) else val[:24])}...[{len(val)}]"
    return None

"""The build as a new user meets it. Its configure step on a system that lacks one of the packages it needs (a
library, the Python headers, the compiler) ends with one line that names the Debian package to install and
points to the README (for a Python that is not Debian's: that its own headers are missing), not with CMake's
search report and call stack (the system is faked by a root directory holding only the other packages' files,
or a search path without a compiler). A PYTHON that cannot make the project venv, and the package source
imported before any build, end with what to do. And the repository root does not shadow the built package on
the import path."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
# The project venv's cmake first: a system's cmake may be older than the build needs.
TOOL_PATH = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
CMAKE, MAKE = shutil.which("cmake", path=TOOL_PATH), shutil.which("make")


def cmake_binary(tmp_path):
    """The cmake program itself: the cmake found on the search path may be a script that starts it (a pip
    package's entry point, a version manager's shim needing a shell and more tools on the search path)."""
    script = tmp_path / "where.cmake"
    script.write_text('message("${CMAKE_COMMAND}")\n')
    done = subprocess.run([CMAKE, "-P", str(script)], capture_output=True, text=True, timeout=60, check=True)
    return done.stderr.strip()


def is_debians(program):
    """Whether a Debian package installed this program (a venv's python is its base interpreter's link)."""
    real = os.path.realpath(program)
    return shutil.which("dpkg-query") is not None and subprocess.run(
        ["dpkg-query", "-S", real], capture_output=True).returncode == 0

INSTALLED = {
    "libsqlite3-dev": {"usr/include/sqlite3.h": '#define SQLITE_VERSION "3.40.1"\n', "usr/lib/libsqlite3.so": ""},
    "libpg-query-dev": {"usr/include/pg_query.h": "", "usr/include/pg_query/pg_query.pb-c.h": "",
                        "usr/include/pg_query/pg_query.proto": "", "usr/lib/libpg_query.a": ""},
}


@pytest.mark.skipif(CMAKE is None, reason="no cmake to run")
@pytest.mark.parametrize("installed, line", [
    ("libpg-query-dev", " SQLite 3 not found: install the Debian package libsqlite3-dev (see Set-up in README.md)"),
    ("libsqlite3-dev", " libpg_query not found: install the Debian package libpg-query-dev (see Set-up in README.md)"),
])
def test_a_missing_system_package_ends_the_configure_with_one_line(tmp_path, installed, line):
    assert_one_error_line(configure_on_a_system_with(tmp_path, INSTALLED[installed]), line)


def configure_on_a_system_with(tmp_path, files, *options):
    """The configure step run on a system whose headers, libraries and packages are only these files."""
    root = tmp_path / "root"
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # the sanitizer run's, not cmake's
    return subprocess.run(
        [CMAKE, "-S", str(REPO), "-B", str(tmp_path / "build"), f"-DCMAKE_FIND_ROOT_PATH={root}",
         *(f"-DCMAKE_FIND_ROOT_PATH_MODE_{kind}=ONLY" for kind in ("INCLUDE", "LIBRARY", "PACKAGE")), *options],
        capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.skipif(CMAKE is None, reason="no cmake to run")
@pytest.mark.parametrize("python", ["Debian's", "another", "none"])
def test_a_missing_python_ends_the_configure_with_one_line(tmp_path, python):
    version = "%d.%d" % sys.version_info[:2]
    if python == "Debian's":
        # The Debian package with the headers is named only for Debian's own interpreter.
        executable = "/usr/bin/python" + version
        if not is_debians(executable):
            pytest.skip(f"no Debian python{version} on this system")
        line = f" Python headers not found: install the Debian package python{version}-dev (see Set-up in README.md)"
    elif python == "another":
        # Any other one (a pyenv or source build, here a copy of this interpreter's program outside every
        # package) can only get its headers from where it came from.
        executable = str(tmp_path / "bin" / f"python{version}")
        os.makedirs(os.path.dirname(executable))
        shutil.copy2(os.path.realpath(sys.executable), executable)
        line = (f" Python headers not found: {executable} (Python {version}) has no Python.h; install that "
                "Python's development headers, or build with a Python that has them")
    else:
        executable = "/nonexistent/python3"
        line = " Python 3.10 or newer not found (see Set-up in README.md)"
    # Both libraries are there; the interpreter's headers are outside the faked system.
    done = configure_on_a_system_with(tmp_path, {**INSTALLED["libsqlite3-dev"], **INSTALLED["libpg-query-dev"]},
                                      f"-DPython_EXECUTABLE={executable}")
    assert_one_error_line(done, line)


@pytest.mark.skipif(CMAKE is None or MAKE is None, reason="no cmake and make to run")
def test_a_missing_compiler_ends_the_configure_with_one_line(tmp_path):
    # A search path that holds cmake and make (the programs, not scripts that would need a shell and more on
    # the search path) but no compiler, and no compiler named in the environment.
    tools = tmp_path / "bin"
    tools.mkdir()
    cmake = cmake_binary(tmp_path)
    for tool in (cmake, os.path.realpath(MAKE)):
        (tools / os.path.basename(tool)).symlink_to(tool)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "CC", "CXX")}
    env["PATH"] = str(tools)
    done = subprocess.run([cmake, "-S", str(REPO), "-B", str(tmp_path / "build"), "-G", "Unix Makefiles"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert_one_error_line(done, " C++ compiler not found: install the Debian package g++ (see Set-up in README.md)")


def assert_one_error_line(done, line):
    assert done.returncode != 0
    errors = [text for text in done.stderr.splitlines() if text.strip()]
    assert len(errors) == 2 and re.fullmatch(r"CMake Error at CMakeLists\.txt:\d+ \(message\):", errors[0]), errors
    assert errors[1] == "  " + line


def test_the_repository_root_imports_the_package_from_the_import_path():
    # `python -c` puts the working directory first on the import path, before PYTHONPATH and site-packages:
    # from the root, `import velmora` must still reach the built package there (here the development build's,
    # which stands for an installed one), not a source folder that holds no native module.
    env = dict(os.environ, PYTHONPATH=os.environ["VELMORA_PKG"])
    done = subprocess.run([sys.executable, "-c", "import velmora; print(velmora.__file__); velmora.Graph()"],
                          cwd=REPO, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()).parent == Path(os.environ["VELMORA_PKG"]) / "velmora"


@pytest.mark.skipif(MAKE is None, reason="no make to run")
@pytest.mark.parametrize("python, line", [
    *[(program, f"{program} does not run as a Python interpreter: name a CPython 3.10 or newer with PYTHON=...")
      # One that fails, one that exits 0 and prints nothing, one that prints what is not a version.
      for program in ("/usr/bin/false", "/usr/bin/true", "/bin/echo")],
    ("/nonexistent/python3", 'Makefile:{}: *** no Python interpreter named "/nonexistent/python3": install it, or name '
                             "an installed CPython 3.10 or newer with PYTHON=/path/to/python.  Stop."),
])
def test_a_python_that_cannot_make_the_venv_is_named_with_what_to_do(tmp_path, python, line):
    # Neither the sanitizer run's preload nor the settings of a make this suite may run under.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    done = subprocess.run([MAKE, "-s", "-C", str(REPO), "venv", f"PYTHON={python}", f"VENV={tmp_path / 'venv'}"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode != 0 and not (tmp_path / "venv").exists()
    last = [text for text in (done.stdout + done.stderr).strip().splitlines()
            if not re.match(r"make(\[\d+\])?: (\*\*\*|Entering|Leaving)", text)]
    assert re.fullmatch(re.escape(line).replace(r"\{\}", r"\d+"), last[-1]), last


def test_the_package_source_before_a_build_says_what_to_do():
    # From python/, `import velmora` finds the source package, which holds no native module.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", "import velmora"], cwd=REPO / "python", env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == (
        f"ImportError: velmora's native extension is not built beside {REPO / 'python' / 'velmora'}: run `make "
        "build` in the repository root and import from build/release/pkg, or install the package with `pip install .`")

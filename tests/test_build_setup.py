"""The build as a new user meets it. Its configure step on a system that lacks one of the packages it needs ends
with one line that names the Debian package to install and points to the README, not with CMake's search report
and call stack (the system is faked by a root directory holding only the other package's files). And the
repository root does not shadow the built package on the import path."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
# The project venv's cmake first: a system's cmake may be older than the build needs.
CMAKE = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))

INSTALLED = {
    "libsqlite3-dev": {"usr/include/sqlite3.h": '#define SQLITE_VERSION "3.40.1"\n', "usr/lib/libsqlite3.so": ""},
    "libpg-query-dev": {"usr/include/pg_query.h": "", "usr/lib/libpg_query.a": ""},
}


@pytest.mark.skipif(CMAKE is None, reason="no cmake to run")
@pytest.mark.parametrize("installed, line", [
    ("libpg-query-dev", " SQLite 3 not found: install the Debian package libsqlite3-dev (see Set-up in README.md)"),
    ("libsqlite3-dev", " libpg_query not found: install the Debian package libpg-query-dev (see Set-up in README.md)"),
])
def test_a_missing_system_package_ends_the_configure_with_one_line(tmp_path, installed, line):
    root = tmp_path / "root"
    for name, text in INSTALLED[installed].items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # the sanitizer run's, not cmake's
    done = subprocess.run(
        [CMAKE, "-S", str(REPO), "-B", str(tmp_path / "build"), f"-DCMAKE_FIND_ROOT_PATH={root}",
         *(f"-DCMAKE_FIND_ROOT_PATH_MODE_{kind}=ONLY" for kind in ("INCLUDE", "LIBRARY", "PACKAGE"))],
        capture_output=True, text=True, env=env, timeout=120)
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

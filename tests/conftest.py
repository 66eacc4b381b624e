import os
import sys

# Tests run against a development build when VELMORA_PKG names its package directory; it must come before the
# source tree, whose velmora/ holds no built extension.
_pkg = os.environ.get("VELMORA_PKG")
if _pkg:
    sys.path.insert(0, _pkg)


# --- helpers shared by the test files (import them: `from conftest import raises_exactly`) -------------------

import contextlib  # noqa: E402

import pytest  # noqa: E402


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

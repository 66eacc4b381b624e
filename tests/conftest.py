import os
import sys

# Tests run against a development build when VELMORA_PKG names its package directory; it must come before the
# source tree, whose velmora/ holds no built extension.
_pkg = os.environ.get("VELMORA_PKG")
if _pkg:
    sys.path.insert(0, _pkg)

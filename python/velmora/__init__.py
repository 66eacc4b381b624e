"""Velmora: a typed in-process stream graph and the runtime services around it."""

from ._velmora_native import *  # noqa: F401,F403
from ._velmora_native import __all__  # noqa: F401

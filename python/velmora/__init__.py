"""Velmora: a typed in-process stream graph and the runtime services around it."""

try:
    from ._velmora_native import *  # noqa: F401,F403
    from ._velmora_native import __all__  # noqa: F401
except ModuleNotFoundError as exc:
    # The package source alone (python/velmora, found first from its own folder) has no extension in it.
    if exc.name != __name__ + "._velmora_native":
        raise
    raise ImportError(
        f"velmora's native extension is not built beside {__path__[0]}: run `make build` in the repository "
        "root and import from build/release/pkg, or install the package with `pip install .`",
        name=exc.name) from None

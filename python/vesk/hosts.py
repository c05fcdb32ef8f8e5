"""Host modules: Python modules that supply a script's native actions and properties.

A host module defines a function `register(target)`. The `vesk` command calls it once for every
compiler it makes, with an object that has the two registration methods of `raviru.Compiler` and
`raviru.Interpreter`:

    target.register_callable(name, generator)   # a raviru.CallableGenerator instance
    target.register_property(name, prop)        # a raviru.Prop instance

`register` should make fresh host objects on every call and use nothing of `target` but these two
methods: when a run is recorded or dry, `target` is a stand-in that wraps the objects before they
reach the compiler.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
import traceback
from collections.abc import Callable, Iterable
from pathlib import Path
from types import ModuleType

import raviru

REGISTER = "register"


class HostError(Exception):
    """A host module could not be loaded, or its `register` failed."""


def _describe(exc: BaseException) -> str:
    """One line for an exception: where it was raised in the host's code, and what it was."""
    text = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    frames = traceback.extract_tb(exc.__traceback__)
    if frames and not isinstance(exc, SyntaxError):
        last = frames[-1]
        text = f"{text} ({last.filename}, line {last.lineno})"
    return text


def load_host(spec: str) -> ModuleType:
    """Imports a host module given as an importable name or as a path to a .py file."""
    try:
        if spec.endswith(".py") or os.sep in spec or "/" in spec:
            path = Path(spec)
            if not path.is_file():
                raise HostError(f"host module '{spec}': no such file")
            name = path.stem
            directory = str(path.resolve().parent)
            if directory not in sys.path:
                sys.path.insert(0, directory)  # so the host can import modules beside it
            module_spec = importlib.util.spec_from_file_location(name, path)
            if module_spec is None or module_spec.loader is None:
                raise HostError(f"host module '{spec}': not a Python module")
            module = importlib.util.module_from_spec(module_spec)
            sys.modules[name] = module
            try:
                module_spec.loader.exec_module(module)
            except BaseException:
                sys.modules.pop(name, None)
                raise
        else:
            if os.getcwd() not in sys.path:
                sys.path.insert(0, os.getcwd())  # as `python -m` would
            module = importlib.import_module(spec)
    except HostError:
        raise
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # noqa: BLE001 - any failure of the host's own code
        raise HostError(f"host module '{spec}' failed to import: {_describe(exc)}") from exc
    if not callable(getattr(module, REGISTER, None)):
        raise HostError(f"host module '{spec}' defines no {REGISTER}(target) function")
    return module


Wrap = Callable[[str, object], object]


class Registrar:
    """The `target` handed to a host's `register`: passes every registration on to a compiler,
    after `wrap_callable` or `wrap_property` has wrapped the host's object."""

    def __init__(self, target, wrap_callable: Wrap | None = None, wrap_property: Wrap | None = None):
        self._target = target
        self._wrap_callable = wrap_callable
        self._wrap_property = wrap_property

    def register_callable(self, name: str, value) -> None:
        # An object of the wrong kind goes on unwrapped, so the module reports it in its own words.
        if self._wrap_callable is not None and raviru.Compiler.check_if_callable(value):
            value = self._wrap_callable(name, value)
        self._target.register_callable(name, value)

    def register_property(self, name: str, value) -> None:
        if self._wrap_property is not None and raviru.Compiler.check_if_prop(value):
            value = self._wrap_property(name, value)
        self._target.register_property(name, value)


def register_hosts(modules: Iterable[ModuleType], target) -> None:
    """Lets every host module register on `target` (a compiler, an interpreter or a `Registrar`)."""
    for module in modules:
        try:
            getattr(module, REGISTER)(target)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:  # noqa: BLE001
            raise HostError(f"host module '{module.__name__}': {REGISTER} failed: {_describe(exc)}") from exc

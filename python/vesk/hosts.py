"""Host modules: Python modules that supply a script's native actions and properties.

A host module defines a function `register(target)`. The `vesk` command calls it once for every
compiler it makes, with an object that has the two registration methods of `raviru.Compiler` and
`raviru.Interpreter`:

    target.register_callable(name, generator)   # a raviru.CallableGenerator instance
    target.register_property(name, prop)        # a raviru.Prop instance

`register` should make fresh host objects on every call and use nothing of `target` but these two
methods: when a run is recorded or dry, `target` is a stand-in that wraps the objects before they
reach the compiler.

A host whose objects hold state of their own (where the machine is, what is left in its battery)
can keep it with a run that `vesk run --save` saves, through two more functions, both optional:

    def register(target): ...; return rover     # whatever `register` returns: the host's state
    def save_state(rover): return {...}         # a value JSON can hold, written with the run
    def restore_state(rover, saved): ...        # on `--resume`, right after `register`

`restore_state` runs before the first pass of the resumed run, so the actions that go on from the
save find the host as it was.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
import traceback
import weakref
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from types import ModuleType

import raviru

REGISTER = "register"
SAVE_STATE, RESTORE_STATE = "save_state", "restore_state"


class HostError(Exception):
    """A host module could not be loaded, or its `register` failed."""


def _describe(exc: BaseException) -> str:
    """One line for an exception: what it was, and where in the host's code it was raised."""
    if isinstance(exc, SyntaxError):
        return f"{type(exc).__name__}: {exc.msg} ({exc.filename}, line {exc.lineno})"
    text = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    frames = [
        f
        for f in traceback.extract_tb(exc.__traceback__)[1:]  # the first frame is vesk's own call
        if not f.filename.startswith("<frozen ") and "importlib" not in Path(f.filename).parts
    ]
    if frames:
        text = f"{text} ({frames[-1].filename}, line {frames[-1].lineno})"
    return text


def load_host(given: str) -> ModuleType:
    """Imports a host module given as an importable name or as a path to a .py file."""
    try:
        if given.endswith(".py") or os.sep in given or "/" in given:
            path = Path(given)
            if not path.is_file():
                raise HostError(f"host module '{given}': no such file")
            # Under its own name, as a script would import it, unless that would shadow another module.
            name = path.stem if path.stem not in sys.modules else f"vesk_host_{path.stem}"
            directory = str(path.resolve().parent)
            if directory not in sys.path:
                sys.path.append(directory)  # so the host can import modules beside it
            found = importlib.util.spec_from_file_location(name, path)
            if found is None or found.loader is None:
                raise HostError(f"host module '{given}': not a Python module")
            module = importlib.util.module_from_spec(found)
            sys.modules[name] = module
            try:
                found.loader.exec_module(module)
            except BaseException:
                sys.modules.pop(name, None)
                raise
        else:
            if os.getcwd() not in sys.path:
                sys.path.insert(0, os.getcwd())  # as `python -m` would
            module = importlib.import_module(given)
    except HostError:
        raise
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # noqa: BLE001 - any failure of the host's own code
        raise HostError(f"host module '{given}' failed to import: {_describe(exc)}") from exc
    if not callable(getattr(module, REGISTER, None)):
        raise HostError(f"host module '{given}' defines no {REGISTER}(target) function")
    _given[module] = given
    return module


_given: "weakref.WeakKeyDictionary[ModuleType, str]" = weakref.WeakKeyDictionary()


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


def register_hosts(modules: Iterable[ModuleType], target) -> list:
    """Lets every host module register on `target` (a compiler, an interpreter or a `Registrar`);
    what each `register` returned, in the order of `modules`."""
    made = []
    for module in modules:
        made.append(_hook(module, REGISTER, target))
    return made


def _hook(module: ModuleType, name: str, *args):
    try:
        return getattr(module, name)(*args)
    except KeyboardInterrupt:
        raise
    except BaseException as exc:  # noqa: BLE001
        given = _given.get(module, module.__name__)
        raise HostError(f"host module '{given}': {name} failed: {_describe(exc)}") from exc


def save_states(modules: Sequence[ModuleType], made: Sequence) -> dict:
    """By module name, what each module's `save_state` returns for what its `register` made;
    modules without `save_state` are left out. Raises `HostError` when one fails."""
    return {
        module.__name__: _hook(module, SAVE_STATE, host)
        for module, host in zip(modules, made)
        if callable(getattr(module, SAVE_STATE, None))
    }


def restore_states(modules: Sequence[ModuleType], made: Sequence, saved: dict) -> list[str]:
    """Hands each module's saved state to its `restore_state`; the names of the saved states
    that no module took (a module missing, or without `restore_state`)."""
    left = dict(saved)
    for module, host in zip(modules, made):
        if module.__name__ in left and callable(getattr(module, RESTORE_STATE, None)):
            _hook(module, RESTORE_STATE, host, left.pop(module.__name__))
    return sorted(left)


class Registrations:
    """A `target` that only keeps what a host registers: name to generator, name to property."""

    def __init__(self):
        self.callables: dict[str, object] = {}
        self.properties: dict[str, object] = {}

    def register_callable(self, name: str, value) -> None:
        self.callables[name] = value

    def register_property(self, name: str, value) -> None:
        self.properties[name] = value


def registrations(modules: Iterable[ModuleType]) -> Registrations:
    """What the host modules register, without a compiler. Raises `HostError` as `register_hosts`."""
    found = Registrations()
    register_hosts(modules, found)
    return found

"""Reading scripts and compiling them against host modules."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from types import ModuleType

import raviru

from vesk.errors import error_text
from vesk.files import FileError, read_regular
from vesk.hosts import Registrar, register_hosts

# A script (or another file the command needs) cannot be read or written: one error for them all.
ScriptFileError = FileError


def read_script(path: str | os.PathLike) -> str:
    """The text of a script; only a regular file is read (not a device, a FIFO or a directory)."""
    data = read_regular(path)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ScriptFileError(f"cannot read '{path}': not UTF-8 text ({exc.reason} at byte {exc.start})") from None
    # Line ends as a text-mode read gives them, so positions count the same whatever wrote the file.
    return text.replace("\r\n", "\n").replace("\r", "\n")


def compile_errors(compiler: raviru.Compiler) -> list[str]:
    """The compiler's errors, one text per error, exactly as `print_errors` writes them."""
    return [error_text(error) for error in compiler.errors]


@dataclass
class Compiled:
    """The outcome of compiling one script: a compiler holding a program, or the errors."""

    compiler: raviru.Compiler
    errors: list[str] = field(default_factory=list)  # their texts
    found: tuple = ()  # the errors themselves (VeskError), with their positions
    made: list = field(default_factory=list)  # what each host module's register returned

    @property
    def ok(self) -> bool:
        return not self.errors


def compile_script(source: str, hosts: Sequence[ModuleType], wrap_callable=None, wrap_property=None) -> Compiled:
    """Compiles `source` on a new compiler on which every host module has registered.

    `wrap_callable(name, generator)` and `wrap_property(name, prop)`, when given, wrap the host's
    objects on their way to the compiler. Raises `HostError` when a host's `register` fails.
    """
    compiler = raviru.Compiler()
    wrapped = wrap_callable is not None or wrap_property is not None
    target = Registrar(compiler, wrap_callable, wrap_property) if wrapped else compiler
    made = register_hosts(hosts, target)
    if compiler.compile(source):
        return Compiled(compiler, made=made)
    return Compiled(compiler, compile_errors(compiler), compiler.errors, made)

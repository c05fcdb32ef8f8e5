"""A Python implementation of the Vesk automation language."""

from collections.abc import Callable as _Function
from typing import Any, Literal, final

__all__ = ["Interpreter", "Compiler", "Arg", "Callable", "CallableGenerator", "Prop"]

Primitive = int | float | str | bool | None

class VeskError(Exception):
    """Raised by the module, but not one of its attributes: `from vesk import VeskError`.

    `str(error)` is the error's text. Positions are 1-based; columns count Unicode code points of
    their line (lines are separated by line feeds), and `end_column` is exclusive: one past the
    last character. A position that is not known is None. Every error the module raises has
    every attribute below, and pickles with them (through the `vesk` package).
    """

    # What happened: "Lex", "EndOfStream", "Parse", "Compile", "DuplicateCallable",
    # "DuplicateProperty", "UnknownCallable", "UnknownProperty", "UndeclaredProperty",
    # "UnsettableProperty", "UnregisteredProperty", "UnregisteredCallable", "InvalidCall",
    # "InvalidCallable", "StackUnderflow", "IndexOutOfBounds", "Type", "CompilerActive",
    # "InterpreterActive", "ThreadingError", "Call", "IRParse", "Foreign", "StepLimit",
    # "MemoryLimit", "Interrupted", "SavedState", "Encoding", "NoProgram" or "IRWrite".
    kind: str
    line: int | None
    column: int | None
    end_line: int | None
    end_column: int | None
    address: int | None  # the failing instruction of a run-time error (an index into the IR)
    frames: tuple[tuple[str, int | None, int | None], ...]  # (group, line, column) of each group call, innermost first

@final
class Interpreter:
    """Runs a compiled Vesk program in cooperative passes."""

    def __init__(self, ir: str | None = None) -> None: ...
    @staticmethod
    def check_if_callable(value: object) -> bool: ...
    def register_callable(self, name: str, value: CallableGenerator) -> None: ...
    @staticmethod
    def check_if_prop(value: object) -> bool: ...
    def register_property(self, name: str, value: Prop) -> None: ...
    def reset(self) -> None:
        """Back to the initial state; registrations stay. Actions in progress are dropped without
        `terminate()`, so a motor is never told to stop: call `stop()` first to end them."""
    def stop(self) -> None:
        """Terminates every active call, then runs the `__end` group if there is one."""
    def run(self) -> bool:
        """One pass: True while the program has more to do, False once it is complete."""
    def save(self) -> bytes:
        """The whole state between passes, for `restore`; raises VeskError during a pass or `__end`."""
    @classmethod
    def restore(cls, data: bytes | bytearray | memoryview, *, memory_limit: int | None = None) -> Interpreter:
        """An interpreter that continues a saved one; register the host on it, then `run()`."""
    def set_limits(self, *, steps: int | None = None, memory: int | None = None) -> None:
        """Bounds the instructions of one run() or stop(), and the bytes of the interpreter's data."""
    def interrupt(self) -> None:
        """Ends the running pass, or the next one, with a VeskError; from any thread or signal handler."""
    @property
    def memory(self) -> int:
        """The bytes the interpreter's own data holds now."""
    def strands(self) -> list[Strand]:
        """Every live strand, root first; between passes, or from the trace callback (as they stand
        at the event); from another host callback during a pass it raises VeskError."""
    def lines(self) -> tuple[int, ...]:
        """The source lines that have code, ascending: those a "line" trace event can report."""
    def set_trace(
        self,
        callback: _Function[[TraceEvent, Strand, Any], object] | None,
        /,
        *,
        lines: bool = False,
    ) -> None:
        """Calls `callback(event, strand, detail)` as the script runs; None turns tracing off."""
    def set_recording(self, on: bool) -> None:
        """Records every pass's host interactions in C++ (docs/tape.md), for `vesk.tape`."""
    def take_recording(self) -> bytes:
        """The interactions recorded since the last call; empties the buffer."""
    def take_pass(
        self, number: int, kind: int, outcome: int, *, error_kind: str = "", error: str = "", why: str = ""
    ) -> bytes:
        """The recorded interactions as a framed pass record of a tape file; empties the buffer."""
    @staticmethod
    def tape_feed() -> TapeFeed:
        """A feed whose stand-ins answer a replay from a tape's recorded passes, in C++."""
    def host_names(self) -> tuple[set[str], set[str]]:
        """The native actions and the properties the program names."""

@final
class TapeFeed:
    """Reached through `Interpreter.tape_feed()`; not a module attribute."""

    def load(self, events: bytes, pass_number: int, *, cut: bool = False, restart: bool = False) -> None: ...
    def resume_order(self, strands: list[int]) -> None: ...
    def divergence(self) -> tuple[int, int, str, tuple[Primitive, ...]] | None: ...
    def action(self) -> CallableGenerator: ...
    def prop(self) -> Prop: ...

TraceEvent = Literal[
    "start", "finish", "fail", "terminate", "branch", "join", "yield", "get", "set", "end", "line"
]

# Not one of the module's attributes: the type of the records `Interpreter.strands()` returns,
# exported by the `vesk` package as `vesk.Strand`.
@final
class Strand(tuple[Any, ...]):
    """One live strand of a running script."""

    @property
    def id(self) -> int: ...
    @property
    def parent(self) -> int | None: ...
    @property
    def children(self) -> tuple[int, ...]: ...
    @property
    def mode(self) -> Literal["sequence", "parallel", "race"]: ...
    @property
    def status(self) -> Literal["runnable", "yielded", "waiting", "joining"]: ...
    @property
    def address(self) -> int: ...
    @property
    def line(self) -> int | None: ...
    @property
    def column(self) -> int | None: ...
    @property
    def frames(self) -> tuple[tuple[str, int | None, int | None], ...]: ...
    @property
    def action(self) -> str | None: ...
    @property
    def args(self) -> tuple[Primitive, ...]: ...
    @property
    def variables(self) -> dict[str, Primitive]: ...

@final
class Compiler:
    """Checks and compiles Vesk source against the registered actions and properties."""

    def __init__(self) -> None: ...
    @staticmethod
    def check_if_callable(value: object) -> bool: ...
    def register_callable(self, name: str, value: CallableGenerator) -> None: ...
    @staticmethod
    def check_if_prop(value: object) -> bool: ...
    def register_property(self, name: str, value: Prop) -> None: ...
    def compile(self, source: str) -> bool:
        """True on success; errors are stored for `print_errors`, never raised."""
    def print_errors(self) -> None: ...
    @property
    def errors(self) -> tuple[VeskError, ...]:
        """The errors of the most recent compile, in the order `print_errors` prints them."""
    def has_program(self) -> bool: ...
    def into_interpreter(self) -> Interpreter:
        """Moves the program and the registrations into a new interpreter."""
    def into_raw(self) -> str:
        """The program as IR text; the registrations stay with the compiler."""
    @staticmethod
    def read_source(source: str, trees: bool = True) -> tuple[tuple[tuple[int, int, int], ...], tuple[tuple[Any, ...], ...], tuple[VeskError, ...]]:
        """The script as the compiler's lexer and parser read it, for editors: (tokens, units,
        errors); see vesk.analysis."""

@final
class Arg:
    """One argument of a call as `check_syntax` sees it: a word or a value."""

    def is_value(self) -> bool: ...
    def is_word(self) -> bool: ...
    def matches_word(self, s: str) -> bool: ...

class Callable:
    """One running native action, polled once per pass."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def call(self) -> bool | None:
        """True or None when finished, False to be polled again next pass."""
    def terminate(self) -> None: ...
    # Optional, not defined here: `save(self) -> None | bool | float | int | str`, the progress of
    # the running call that `Interpreter.save` stores for `CallableGenerator.resume`.

class CallableGenerator:
    """The factory behind one native action name."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def generate(self, args: list[float | str | bool | None]) -> Callable: ...
    def check_syntax(self, args: list[Arg]) -> Any:
        """Raise to reject a call; returning accepts it."""
    # Optional, not defined here: `resume(self, args, saved) -> Callable`, the call that continues
    # one saved by `Callable.save` in a restored interpreter; without it `generate(args)` is
    # called again and the action starts over.

class Prop:
    """A named host property read and written by scripts."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def get(self) -> Primitive: ...
    def set(self, value: float | str | bool | None) -> Any: ...
    def is_settable(self) -> bool | Literal[False]: ...

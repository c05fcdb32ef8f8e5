"""A small host written for `mypy --strict` (see test_typing.py): the classes of raviru subclassed
and the names a host takes from vesk, all of them annotated the way a typed project writes them.
It also runs: `python typed_host.py` counts to three."""

import sys

import raviru
from vesk import Strand, VeskError
from vesk.script import compile_script


class Counter(raviru.Prop):
    def __init__(self) -> None:
        self.value = 0.0

    def get(self) -> float:
        return self.value

    def set(self, value: float | str | bool | None) -> None:
        if not isinstance(value, float):
            raise TypeError(f"a count is a number, not {value!r}")
        self.value = value

    def is_settable(self) -> bool:
        return True


class Wait(raviru.Callable):
    __slots__ = ("left",)

    def __init__(self, passes: float) -> None:
        self.left = int(passes)

    def call(self) -> bool:
        self.left -= 1
        return self.left <= 0


class WaitFor(raviru.CallableGenerator):
    def check_syntax(self, args: list[raviru.Arg]) -> None:
        if len(args) != 1 or not args[0].is_value():
            raise ValueError("usage: wait PASSES;")

    def generate(self, args: list[float | str | bool | None]) -> raviru.Callable:
        passes = args[0]
        if not isinstance(passes, float):
            raise TypeError(f"wait takes a number of passes, not {passes!r}")
        return Wait(passes)


COUNTER = Counter()


def register(target: raviru.Compiler) -> None:
    """The entry point of a host module for the `vesk` command."""
    target.register_callable("wait", WaitFor())
    target.register_property("count", COUNTER)


def waiting(interpreter: raviru.Interpreter) -> list[str]:
    strands: list[Strand] = interpreter.strands()
    return [strand.action for strand in strands if strand.action is not None]


def run(source: str) -> str:
    compiled = compile_script(source, [sys.modules[__name__]])
    if not compiled.ok:
        return "\n".join(compiled.errors)
    interpreter = compiled.compiler.into_interpreter()
    try:
        while interpreter.run():
            waiting(interpreter)
    except VeskError as exc:
        return f"{exc.kind} error at line {exc.line}: {exc}"
    return f"count: {COUNTER.get():g}"


if __name__ == "__main__":
    print(run("use $count;\nwhile $count < 3 { wait 2; $count = $count + 1; }\n"))

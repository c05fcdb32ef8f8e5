"""The module's allocation-failure sweep, run in a child process with the failing allocator
preloaded (see test_alloc_sweep.py and tests/cpp/failalloc_preload.cpp).

A session (a compiler, its registrations and compile, the interpreter, passes through parallel
and race blocks and a Python action, a save restored into a new interpreter, a stop, a reset and
another pass) is repeated with its N-th
C++ allocation failing, for every N the session makes, failing once and failing for good. Each
failure must leave its method as MemoryError; once memory is back, the failed step is made again
and the session goes on, and then a whole run after a reset must log what a run never short of
memory logs. After each session every C++ block the session took must have been given back.

Usage: python alloc_sweep_child.py LIBRARY; prints a JSON summary.
"""
from __future__ import annotations

import ctypes
import gc
import json
import sys

import raviru

SOURCE = """use $speed;
group pair $n { race { act $n; act 2; } $speed = $n; }
parallel { pair 1; pair 3; act 1; }
$s = "a";
while $s != "aaa" { $s = $s + "a"; yield; }
act 1;
"""


class Act(raviru.Callable):
    def __init__(self, log, polls):
        self.log, self.polls = log, polls

    def call(self):
        self.polls -= 1
        if self.polls > 0:
            return False
        self.log.append("finish")
        return True

    def terminate(self):
        self.log.append("terminate")


class Acts(raviru.CallableGenerator):
    def __init__(self, log):
        self.log = log

    def check_syntax(self, args):
        pass

    def generate(self, args):
        self.log.append(("start", *args))
        return Act(self.log, int(args[0]))


class Speed(raviru.Prop):
    def __init__(self, log):
        self.log = log

    def get(self):
        return 0

    def set(self, value):
        self.log.append(("set", value))

    def is_settable(self):
        return True


def run_to_end(interpreter):
    while interpreter.run():
        pass


class Session:
    """The steps of one session, each a method that can be made again after it failed."""

    def __init__(self):
        self.log = []
        self.compiler = self.interpreter = None

    def steps(self):
        return [self.make_compiler, self.register_callable, self.register_property, self.compile,
                self.into_interpreter, self.run, self.run, self.save_and_restore, self.register_callable,
                self.register_property, self.run, self.stop, self.reset, self.run]

    def make_compiler(self):
        self.compiler = raviru.Compiler()

    def target(self):
        """Where the host registers: the compiler, then a restored interpreter."""
        return self.compiler if self.interpreter is None else self.interpreter

    def register_callable(self):
        self.target().register_callable("act", Acts(self.log))

    def register_property(self):
        self.target().register_property("speed", Speed(self.log))

    def compile(self):
        if not self.compiler.compile(SOURCE):
            raise AssertionError(f"compile errors: {self.compiler.errors}")

    def into_interpreter(self):
        self.interpreter = self.compiler.into_interpreter()

    def save_and_restore(self):
        self.interpreter = raviru.Interpreter.restore(self.interpreter.save())

    def run(self):
        self.interpreter.run()

    def stop(self):
        self.interpreter.stop()

    def reset(self):
        self.interpreter.reset()

    def whole_run(self):
        """From a reset to the end; what it logged."""
        self.interpreter.stop()
        self.interpreter.reset()
        del self.log[:]
        run_to_end(self.interpreter)
        return list(self.log)


def attempt(steps, first=0):
    """Makes the steps from `first` on, in order; the index of the one that raised and what it
    raised, or (None, None). Kept apart so that no loop variable holds a session alive."""
    for at in range(first, len(steps)):
        try:
            steps[at]()
        except BaseException as exc:  # noqa: BLE001 - the caller judges it
            return at, exc
    return None, None


def sweep(lib):
    problems = []
    clean = Session()
    attempt(clean.steps())
    expected = clean.whole_run()
    del clean
    gc.collect()
    baseline = lib.vesk_failalloc_live()
    lib.vesk_failalloc_arm(0, 0)
    attempt(Session().steps())
    total = lib.vesk_failalloc_disarm()
    gc.collect()
    if lib.vesk_failalloc_live() != baseline:
        problems.append(f"a session without failures leaks {lib.vesk_failalloc_live() - baseline} blocks")
    memory_errors = 0
    for every_later in (0, 1):
        for n in range(1, total + 1):
            session = Session()
            steps = session.steps()
            lib.vesk_failalloc_arm(n, every_later)
            at, failure = attempt(steps)
            lib.vesk_failalloc_disarm()
            where = f"allocation {n}{' and later' if every_later else ''}"
            again = None
            if failure is not None:
                where += f", in {steps[at].__name__}"
                if isinstance(failure, MemoryError):
                    memory_errors += 1
                else:
                    problems.append(f"{where}: raised {failure!r}, not MemoryError")
                del failure
                # Memory is back: the failed step again, then the rest.
                again, failure = attempt(steps, at)
            # A session that did not notice its failed allocation must not be harmed by it either.
            if failure is not None:
                problems.append(f"{where}: once memory was back, {steps[again].__name__} raised {failure!r}")
            elif (log := session.whole_run()) != expected:
                problems.append(f"{where}: after the failure a whole run logged {log}")
            del session, steps, failure
            if lib.vesk_failalloc_live() != baseline:
                gc.collect()
                if lib.vesk_failalloc_live() != baseline:
                    problems.append(f"{where}: {lib.vesk_failalloc_live() - baseline} blocks not given back")
                    baseline = lib.vesk_failalloc_live()
    return {"allocations": total, "refused": lib.vesk_failalloc_refused(), "memory_errors": memory_errors,
            "problems": problems}


if __name__ == "__main__":
    library = ctypes.CDLL(sys.argv[1])
    library.vesk_failalloc_arm.argtypes = [ctypes.c_long, ctypes.c_int]
    for name in ("vesk_failalloc_disarm", "vesk_failalloc_refused", "vesk_failalloc_live"):
        getattr(library, name).restype = ctypes.c_long
    print(json.dumps(sweep(library)))

"""Hostile use: memory caps, sub-interpreters, reference cycles through host objects, interrupts,
small thread stacks and text Python cannot encode. Whatever happens, the module answers with an
exception and never crashes; the memory tests run in child processes under an address-space
cap."""
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

import raviru
from hosts import COMPILE_ERROR_CYCLE, Constant, Value
from vesk import VeskError

# The sanitizers reserve terabytes of address space: a cap on it means nothing under them.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, cap_mb=None):
    """Runs `code` in a fresh Python (address space capped at `cap_mb` MB); returns its result."""
    prelude = ""
    if cap_mb is not None:
        prelude = (
            "import resource\n"
            f"resource.setrlimit(resource.RLIMIT_AS, ({cap_mb} << 20, {cap_mb} << 20))\n"
        )
    tests = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])))
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=600
    )


# ---- out of memory --------------------------------------------------------------------------

# 3-way parallel blocks 10 levels deep: 88,000 branches, more than the caps below leave room for.
DEEP_PARALLEL = (
    "group l10 { yield; yield; }\n"
    + "\n".join(f"group l{k} {{ parallel {{ l{k + 1}; l{k + 1}; l{k + 1}; }} }}" for k in range(9, -1, -1))
    + "\nl0;\n"
)


def cap_above_current(extra_mb):
    """Code that caps the child's address space `extra_mb` MB above what it uses already."""
    return (
        "import resource\n"
        "size = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) << 10\n"
        f"resource.setrlimit(resource.RLIMIT_AS, (size + ({extra_mb} << 20),) * 2)\n"
    )


@pytest.mark.skipif(SANITIZED, reason="an address-space cap means nothing under the sanitizers")
@pytest.mark.parametrize("extra_mb", [2, 4, 8])
def test_running_out_of_memory_raises_memory_error_and_the_interpreter_still_stops(extra_mb):
    """The run fails with MemoryError at some point; stopping then works or reports MemoryError
    too, and dropping the interpreter frees it all."""
    result = run_child(
        f"""
        import raviru
        c = raviru.Compiler()
        assert c.compile({DEEP_PARALLEL!r})
        interp = c.into_interpreter()
        outcomes = []
        exec({cap_above_current(extra_mb)!r})
        for method in [interp.run] * 20 + [interp.stop, interp.stop]:
            try:
                method()
                outcomes.append("ok")
            except MemoryError:
                outcomes.append("MemoryError")
        del interp
        print("MemoryError" in outcomes[:20])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


@pytest.mark.skipif(SANITIZED, reason="an address-space cap means nothing under the sanitizers")
def test_a_compile_that_runs_out_of_memory_raises_memory_error_and_the_compiler_still_works():
    result = run_child(
        """
        import raviru
        c = raviru.Compiler()
        exec(CAP)
        try:
            c.compile("$a = 1;\\n" * 2_000_000)
            print("compiled")
        except MemoryError:
            print("MemoryError")
        assert c.compile("$a = 1;") and c.has_program()
        """.replace("CAP", repr(cap_above_current(64)))
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


# A 50 MB script: half of it the densest code there is (an assignment every 8 bytes), the rest a
# mix of every construct (groups, parallel and race blocks, loops, conditionals). Compiling the
# whole tree at once needed some 90 bytes per byte of source.
LARGE_SCRIPT = """
kinds = ('$v%d = $a * 3 + ($a - 2) / 4 ^ 2 - |$a|;',
         'if $a > 10 and not $b { g to $a; } else { $a -= 1; }',
         'while $a < 100 { $a += 1; yield; }',
         'group g%d to $p { $q = $p * 2; return; }',
         'parallel { g to 1; g3 to 2; } race { g3 to 3; g to 4; }')
parts = ['$a = 1; $b = false; group g to $p { yield; }\\n']
size = 0
i = 0
while size < 50_000_000:
    line = kinds[i % 5]
    line = (line % i if '%d' in line else line) + '\\n' + '$a = 1;\\n' * 6
    parts.append(line)
    size += len(line)
    i += 1
src = ''.join(parts)
del parts
"""


@pytest.mark.skipif(SANITIZED, reason="an address-space cap means nothing under the sanitizers")
def test_a_50_mb_script_compiles_under_a_2_gb_cap():
    result = run_child(
        LARGE_SCRIPT + "import raviru\nc = raviru.Compiler()\nprint(c.compile(src), c.has_program())\n",
        cap_mb=2048,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_a_memory_error_in_a_host_method_leaves_as_itself():
    class Hungry(raviru.Callable):
        def call(self):
            raise MemoryError("host out of memory")

        def terminate(self):
            pass

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return Hungry()

        def check_syntax(self, args):
            pass

    interp = raviru.Interpreter(ir='call "eat" 0')
    interp.register_callable("eat", Gen())
    with pytest.raises(MemoryError, match="host out of memory"):
        interp.run()
    interp.stop()


# ---- sub-interpreters -----------------------------------------------------------------------


def test_sub_interpreters_neither_crash_compile_nor_import_the_module():
    result = run_child(
        """
        import _interpreters
        import raviru

        class Gen(raviru.CallableGenerator):
            def generate(self, args):
                pass
            def check_syntax(self, args):
                [str(a) for a in args]

        for config in ("isolated", "legacy"):
            sub = _interpreters.create(_interpreters.new_config(config))
            failure = _interpreters.exec(sub, "import raviru; assert raviru.Compiler().compile('$a = 1;')")
            print(config, failure.type.__name__ if failure else "imported")
            c = raviru.Compiler()
            c.register_callable("move", Gen())
            assert c.compile("move 1 2; move 'a';" * 200)
            _interpreters.destroy(sub)
        """
    )
    assert result.returncode == 0, result.stderr
    # A legacy sub-interpreter shares the main one's GIL, and CPython hands it the module as
    # first made; an isolated one refuses it.
    isolated, legacy = result.stdout.split("\n")[:2]
    assert isolated == "isolated ImportError"
    assert legacy in ("legacy ImportError", "legacy imported")


# ---- reference cycles -----------------------------------------------------------------------


class Keeper(raviru.CallableGenerator, Constant):
    """A controller that keeps what it registered itself with, and a payload."""

    def __init__(self):
        self.owner = None
        self.payload = bytearray(64)

    def generate(self, args):
        return Running(self)

    def check_syntax(self, args):
        pass


class Running(raviru.Callable):
    def __init__(self, keeper):
        self.keeper = keeper

    def call(self):
        return False

    def terminate(self):
        pass


def compiler_cycle():
    keeper = Keeper()
    c = raviru.Compiler()
    c.register_callable("act", keeper)
    c.register_property("level", keeper)
    keeper.owner = c
    return keeper


class Refusing(Keeper):
    def check_syntax(self, args):
        raise ValueError("refused")


def refused_compile_cycle():
    """The exception a host's check_syntax raised stays with the compiler's errors, and the frames
    of its traceback lead back to the compiler: the collector must see it there."""
    keeper = Refusing()
    c = raviru.Compiler()
    c.register_callable("act", keeper)
    assert not c.compile("act;")
    keeper.owner = c
    return keeper


def interpreter_cycle(source="act;"):
    keeper = Keeper()
    c = raviru.Compiler()
    c.register_callable("act", keeper)
    assert c.compile(source)
    keeper.owner = c.into_interpreter()
    return keeper


def ir_interpreter_cycle():
    keeper = Keeper()
    interp = raviru.Interpreter(ir='get "level"\ncall "act" 0')
    interp.register_callable("act", keeper)
    interp.register_property("level", keeper)
    keeper.owner = interp
    return keeper


def running_cycle():
    keeper = ir_interpreter_cycle()
    assert keeper.owner.run()  # the action is in flight, holding the keeper
    return keeper


def nested_running_cycle():
    """Actions in flight at several depths of nested blocks, each holding the keeper."""
    keeper = interpreter_cycle("group r { race { act; act; } }\ngroup p { parallel { act; r; } }\nparallel { act; p; act; }")
    assert keeper.owner.run()
    return keeper


@pytest.mark.parametrize(
    "shape",
    [compiler_cycle, refused_compile_cycle, interpreter_cycle, ir_interpreter_cycle, running_cycle, nested_running_cycle],
)
def test_cycles_through_host_objects_are_collected(shape):
    gc.collect()
    refs = []
    for _ in range(10_000):
        keeper = shape()
        refs.append((weakref.ref(keeper), weakref.ref(keeper.owner)))
        del keeper
    gc.collect()
    assert [r for pair in refs for r in pair if r() is not None] == []


def test_every_type_can_be_weakly_referenced():
    objects = [raviru.Compiler(), raviru.Interpreter(), raviru.Callable(), raviru.CallableGenerator(), raviru.Prop()]
    refs = [weakref.ref(o) for o in objects]
    assert all(r() is o for r, o in zip(refs, objects))
    del objects
    assert [r() for r in refs] == [None] * len(refs)


def test_arg_objects_can_be_weakly_referenced():
    seen = []

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            pass

        def check_syntax(self, args):
            seen.extend(weakref.ref(a) for a in args)

    c = raviru.Compiler()
    c.register_callable("move", Gen())
    assert c.compile("move to 1;")
    gc.collect()
    assert len(seen) == 2 and [r() for r in seen] == [None, None]


# ---- verification ---------------------------------------------------------------------------


def test_an_interpreter_that_does_not_verify_runs_nothing_not_even_its_end():
    log = []
    interp = raviru.Interpreter(ir='return\n__end:\npush 1\nset "fixed"\nreturn')
    interp.register_property("fixed", Value(log, "fixed", settable=False))
    message = "[address 3] 'fixed' is not a settable property"
    for method in (interp.run, interp.stop, interp.stop):
        with pytest.raises(VeskError) as e:
            method()
        assert str(e.value) == message
    assert log == []


# ---- interrupts -----------------------------------------------------------------------------


class Custom(BaseException):
    pass


class Raising(raviru.Callable):
    def __init__(self, log, exc):
        self.log, self.exc, self.polls = log, exc, 0

    def call(self):
        self.polls += 1
        self.log.append("poll")
        if self.polls == 1 and self.exc is not None:
            raise self.exc
        return self.polls == 3

    def terminate(self):
        self.log.append("terminate")


class RaisingActions(raviru.CallableGenerator):
    def __init__(self, log, exc):
        self.log, self.exc = log, exc

    def generate(self, args):
        return Raising(self.log, self.exc)

    def check_syntax(self, args):
        [a.is_word() for a in args]  # an Arg method inside the check must not lose the interrupt
        if self.exc is not None:
            raise self.exc


class InterruptedOnce(RaisingActions):
    """Its first generate raises; the later ones start an action that raises nothing."""

    def generate(self, args):
        self.log.append(("generate", args))
        if self.exc is not None:
            exc, self.exc = self.exc, None
            raise exc
        return Raising(self.log, None)


def interrupted(actions, exc, ir):
    """An interpreter whose first run() the host's `actions` interrupt with `exc`."""
    interp = raviru.Interpreter(ir=ir)
    interp.register_callable("act", actions)
    interp.register_property("done", Value(actions.log, "done"))
    with pytest.raises(exc):
        interp.run()
    return interp


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, Custom])
def test_an_interrupted_poll_leaves_as_itself_and_the_strand_stays_on_its_call(exc):
    log = []
    interp = interrupted(RaisingActions(log, exc()), exc, 'call "act" 0\npush 1\nset "done"')
    assert interp.run()  # polled again, not finished, not passed
    assert log == ["poll", "poll"]
    interp.stop()
    assert log == ["poll", "poll", "terminate"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, Custom])
def test_an_interrupted_generate_leaves_as_itself_and_starts_nothing(exc):
    ir = 'push 7\npush "a"\ncall "act" 2\npush 1\nset "done"'
    log = []
    interp = interrupted(InterruptedOnce(log, exc()), exc, ir)
    assert interp.run()  # the call is made again, with the same values, and polled
    assert log == [("generate", [7.0, "a"]), ("generate", [7.0, "a"]), "poll"]
    log = []
    interrupted(InterruptedOnce(log, exc()), exc, ir).stop()  # nothing started, nothing to terminate
    assert log == [("generate", [7.0, "a"])]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, Custom] + [
    # An Exception from check_syntax is a compile error, stored in the compiler.
    pytest.param(exc, marks=pytest.mark.leaks(COMPILE_ERROR_CYCLE)) for exc in (ValueError, RuntimeError)
])
def test_what_leaves_each_host_method(exc):
    """Exceptions that are not Exceptions propagate as themselves; every Exception becomes a
    VeskError."""
    expected = VeskError if issubclass(exc, Exception) else exc

    def hosts():
        log = []
        interp = raviru.Interpreter(ir='call "act" 0\n__end:\ncall "act" 0')
        interp.register_callable("act", RaisingActions(log, exc()))
        return interp

    with pytest.raises(expected):  # run: the first poll raises
        hosts().run()

    class BadTerminate(Raising):
        def terminate(self):
            raise exc()

    class Gen(RaisingActions):
        def generate(self, args):
            return BadTerminate([], None)

    interp = raviru.Interpreter(ir='call "act" 0')
    interp.register_callable("act", Gen([], None))
    assert interp.run()
    with pytest.raises(expected):  # stop: terminate raises
        interp.stop()

    c = raviru.Compiler()
    c.register_callable("act", RaisingActions([], exc()))
    if expected is VeskError:
        assert not c.compile("act;")  # a failed check is a compile error, stored
    else:
        with pytest.raises(expected):  # compile: check_syntax raises
            c.compile("act; act; act;")
        assert not c.has_program()


def test_a_signal_during_compile_stops_it_without_a_host_call():
    """Ctrl-C is honoured every few thousand tokens, with the handler's exception."""
    fired = []

    def handler(signum, frame):
        fired.append(signum)
        raise KeyboardInterrupt

    class Arm(raviru.CallableGenerator):
        def generate(self, args):
            pass

        def check_syntax(self, args):
            signal.setitimer(signal.ITIMER_REAL, 0.001)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        c = raviru.Compiler()
        c.register_callable("arm", Arm())
        with pytest.raises(KeyboardInterrupt):
            c.compile("arm;\n" + "$a = $a + 1;\n" * 300_000)
        assert fired == [signal.SIGALRM]
        assert not c.has_program()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---- daemon threads at exit -----------------------------------------------------------------

# Four daemon threads busy inside run() or compile(), with Python work in their host methods,
# when the main thread ends. Python ends such a thread when it next asks for the GIL, by
# unwinding its stack (a forced unwind) while the interpreter is being torn down: the unwind
# must get through the module and the core without aborting and without touching Python
# objects. A module-level object, dropped once finalisation has begun, waits until the threads
# are gone, so that each of them meets its end inside the module rather than after exit.
DAEMONS_AT_EXIT = """
import os, sys, threading
import raviru

THREADS = 4
inside = threading.Barrier(THREADS + 1)

class Work(raviru.Callable):
    def call(self):
        return sum(i * i for i in range(200)) > 0

    def terminate(self):
        pass

class Works(raviru.CallableGenerator):
    arrived = False

    def arrive(self):
        if not self.arrived:
            self.arrived = True
            inside.wait()

    def generate(self, args):
        self.arrive()
        return Work()

    def check_syntax(self, args):
        self.arrive()
        sum(i * i for i in range(50))

def compiler():
    c = raviru.Compiler()
    c.register_callable("work", Works())
    return c

def running():
    c = compiler()
    assert c.compile("while true { work; }")
    interp = c.into_interpreter()
    while True:
        interp.run()

def compiling():
    c = compiler()
    source = "work;\\n" * 200_000  # past the size compiled statement by statement
    while True:
        c.compile(source)

class LastOut:
    def __del__(self, listdir=os.listdir):
        for _ in range(100_000):  # bounded: a thread that never asks for the GIL stays
            if len(listdir("/proc/self/task")) == 1:
                break

for _ in range(THREADS):
    threading.Thread(target=running if sys.argv[1] == "run" else compiling, daemon=True).start()
inside.wait()
sys.modules["last_out"] = LastOut()  # dropped with the modules, once finalisation has begun
"""


@pytest.mark.parametrize("where", ["run", "compile"])
def test_daemon_threads_inside_the_module_end_quietly_at_exit(where):
    for _ in range(10):
        done = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT, where], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0 and "terminate called" not in done.stderr, done.stderr


# ---- stacks and text ------------------------------------------------------------------------


def test_nesting_on_a_small_thread_stack_is_an_error_not_a_crash():
    results = {}

    def compile_all():
        for kind, source in {
            "brackets": "$x = " + "(" * 100 + "1" + ")" * 100 + ";",
            "bars": "$x = " + "|" * 150 + "1" + "|" * 150 + ";",
            "blocks": "if 1 { " * 199 + "$x = 1;" + " }" * 199,
        }.items():
            c = raviru.Compiler()
            results[kind] = c.compile(source)

    previous = threading.stack_size(128 * 1024)
    try:
        thread = threading.Thread(target=compile_all)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    assert set(results) == {"brackets", "bars", "blocks"}


@pytest.mark.parametrize(
    "make",
    [
        lambda: raviru.Compiler().compile("$a = '\ud800';"),
        lambda: raviru.Interpreter(ir='push "\udcff"'),
        lambda: raviru.Compiler().register_property("\ud800", raviru.Prop()),
    ],
)
def test_lone_surrogates_are_vesk_errors(make):
    with pytest.raises(VeskError) as e:
        make()
    assert isinstance(e.value.__cause__, UnicodeEncodeError)

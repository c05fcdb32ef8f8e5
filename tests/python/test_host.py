"""Whole hosts: compiling and running scripts, use states, threads, interrupts, leaks."""
import gc
import signal
import threading
import weakref

import pytest

import raviru
from hosts import Actions, SignalAtPoll, Value, run_to_end


def vesk_error():
    try:
        raviru.Compiler().into_raw()
    except Exception as e:  # noqa: BLE001
        return type(e)


SCRIPT = """
use $speed;
group drive $n { move $n; }
race { drive 5; wait 2; }
parallel { move 1; drive 1; }
$speed = $speed + 3;
group __end { park; }
"""


def compiled(source, log, **actions):
    c = raviru.Compiler()
    for name, polls in actions.items():
        c.register_callable(name, Actions(log, name, polls))
    c.register_property("speed", Value(log, "speed", 1))
    assert c.compile(source), "compile failed"
    return c


def test_a_script_runs_to_its_end_with_its_host():
    log = []
    interp = compiled(SCRIPT, log, move=2, wait=1, park=1).into_interpreter()
    passes = []
    while True:
        log.clear()
        more = interp.run()
        passes.append(log[:])
        if not more:
            break
    assert passes == [
        # The wait wins the race at once; the move it raced is terminated.
        ["generate move(5.0,)", "poll move", "generate wait(2.0,)", "poll wait", "terminate move"],
        ["generate move(1.0,)", "poll move", "generate move(1.0,)", "poll move"],
        ["poll move", "poll move"],
        [],  # the group branch returns; the parallel block is over at the next visit
        ["set speed 4.0", "generate park()", "poll park"],
    ]


class Reading(raviru.Prop):
    """A property that logs each read and reads as its own name."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def get(self):
        self.log.append(f"get {self.name}")
        return self.name


@pytest.mark.parametrize("block", ["parallel", "race"])
def test_block_arguments_are_read_last_to_first_and_reach_each_call_in_order(block):
    # A host whose getters have side effects sees the reads of a block in reverse: the last
    # call's last argument first. A plain call reads its arguments in source order.
    log = []
    c = raviru.Compiler()
    c.register_callable("move", Actions(log, "move", polls=2))  # both branches of a race start
    for name in "abcde":
        c.register_property(name, Reading(log, name))
    source = "use $a; use $b; use $c; use $d; use $e;\n"
    source += f"{block} {{ move $a $b; move $c $d; }}\nmove $d $e;\n"
    assert c.compile(source)
    interp = c.into_interpreter()
    run_to_end(interp)
    assert [e for e in log if e.startswith("get")] == ["get d", "get c", "get b", "get a", "get d", "get e"]
    assert [e for e in log if e.startswith("generate")] == [
        "generate move('a', 'b')",
        "generate move('c', 'd')",
        "generate move('d', 'e')",
    ]


def test_ir_text_reads_back_into_the_same_program():
    log = []
    c = compiled(SCRIPT, log, move=2, wait=1, park=1)
    raw = c.into_raw()
    interp = raviru.Interpreter(ir=raw)
    for name, polls in (("move", 2), ("wait", 1), ("park", 1)):
        interp.register_callable(name, Actions(log, name, polls))
    interp.register_property("speed", Value(log, "speed", 1))
    assert run_to_end(interp) == 4
    assert log[-3:] == ["set speed 4.0", "generate park()", "poll park"]
    assert c.compile(SCRIPT) and c.into_raw() == raw


@pytest.mark.parametrize("source", ['$x = "two\nlines";', "$x = 'a\" b';"])
def test_ir_export_refuses_to_change_a_program(source):
    c = raviru.Compiler()
    assert c.compile(source)
    with pytest.raises(vesk_error(), match=r"^\[address \d+\] "):
        c.into_raw()
    assert c.has_program()


def test_a_host_calling_back_into_its_interpreter_is_refused():
    class Stopper(raviru.Callable):
        def call(self):
            interp.stop()

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return Stopper()

    interp = raviru.Interpreter('call "s" 0\n')
    interp.register_callable("s", Gen())
    with pytest.raises(vesk_error()) as info:
        interp.run()
    assert info.value.args == ("RuntimeError('Already borrowed')",)


# What each method of an interpreter does when a host object it is calling calls it: (exception
# type, kind for a VeskError, text). As the guide says in "What `run()` does after an error".
REENTRY = {
    "run": (lambda i: i.run(), ("RuntimeError", None, "Already borrowed")),
    "stop": (lambda i: i.stop(), ("RuntimeError", None, "Already borrowed")),
    "reset": (lambda i: i.reset(), ("RuntimeError", None, "Already borrowed")),
    "set_limits": (lambda i: i.set_limits(steps=10), ("RuntimeError", None, "Already borrowed")),
    "set_trace": (lambda i: i.set_trace(None), ("RuntimeError", None, "Already borrowed")),
    "register_callable": (lambda i: i.register_callable("x", Actions([], "x")), ("RuntimeError", None, "Already borrowed")),
    "register_property": (lambda i: i.register_property("y", raviru.Prop()), ("RuntimeError", None, "Already borrowed")),
    "save": (lambda i: i.save(), ("VeskError", "InterpreterActive", "Cannot modify interpreter state while it's running")),
    "strands": (lambda i: i.strands(), ("VeskError", "InterpreterActive", "strands() is not available during a pass")),
}


@pytest.mark.parametrize("place", ["generate", "call", "terminate", "get", "set", "trace"])
def test_a_host_object_that_calls_back_into_its_interpreter_is_refused(place):
    seen = {}

    def attempt(where):
        if where != place or seen:
            return
        for name, (method, _) in REENTRY.items():
            try:
                method(interp)
                seen[name] = "returned"
            except Exception as exc:  # noqa: BLE001 - which exception is the point
                seen[name] = (type(exc).__name__, getattr(exc, "kind", None), str(exc))

    class Slow(raviru.Callable):
        def call(self):
            attempt("call")
            return False

        def terminate(self):
            attempt("terminate")

    class Makes(raviru.CallableGenerator):
        def check_syntax(self, args):
            pass

        def generate(self, args):
            attempt("generate")
            return Slow()

    class Reads(raviru.Prop):
        def get(self):
            attempt("get")
            return 1

        def set(self, value):
            attempt("set")

        def is_settable(self):
            return True

    c = raviru.Compiler()
    c.register_callable("slow", Makes())
    c.register_callable("quick", Actions([], "quick"))
    c.register_property("p", Reads())
    assert c.compile("use $p;\n$p = 1;\n$v = $p;\nrace { slow; quick; }\n")
    interp = c.into_interpreter()
    interp.set_trace(lambda event, strand, detail: attempt("trace"))
    while interp.run():
        pass
    expected = {name: outcome for name, (_, outcome) in REENTRY.items()}
    if place == "trace":
        expected["strands"] = "returned"  # the one look the trace callback is allowed: a debugger's
    assert seen == expected
    interp.reset()  # and nothing of it is left in use


def test_compile_frees_the_gil_and_keeps_others_off_the_compiler():
    inside, proceed = threading.Event(), threading.Event()
    outcome = []

    class Slow(raviru.CallableGenerator):
        def check_syntax(self, args):
            inside.set()
            proceed.wait(10)

    c = raviru.Compiler()
    c.register_callable("slow", Slow())
    worker = threading.Thread(target=lambda: outcome.append(c.compile("slow;")))
    worker.start()
    try:
        assert inside.wait(10)
        # This thread runs Python while the other is inside compile.
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            c.has_program()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.compile("slow;")
    finally:
        proceed.set()
        worker.join(10)
    assert outcome == [True]


class Alarm(Exception):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt, Alarm])
def test_a_signal_handler_interrupts_a_pass_that_never_yields(exc):
    def handler(signum, frame):
        raise exc()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        c = raviru.Compiler()
        c.register_callable("alarm", SignalAtPoll(signal.SIGALRM))
        # The alarm's branch goes first; the other one then loops in the same pass.
        assert c.compile("group spin { $i = 0; while true { $i += 1; } } parallel { alarm; spin; }")
        interp = c.into_interpreter()
        with pytest.raises(exc):
            interp.run()
    finally:
        signal.signal(signal.SIGALRM, old)
    with pytest.raises(vesk_error(), match="running"):
        interp.reset()  # the state a run error leaves
    interp.stop()
    interp.reset()


def test_keyboard_interrupt_in_a_host_method_leaves_run_as_itself():
    class Pressed(raviru.Callable):
        def call(self):
            raise KeyboardInterrupt

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return Pressed()

    interp = raviru.Interpreter('call "a" 0\n')
    interp.register_callable("a", Gen())
    with pytest.raises(KeyboardInterrupt):
        interp.run()


def test_no_references_leak_over_many_cycles():
    shared = object()

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return Act()

        def check_syntax(self, args):
            self.shared = shared

    class Act(raviru.Callable):
        def call(self):
            return False

    class Prop(raviru.Prop):
        def get(self):
            return "x"

        def set(self, value):
            pass

        def is_settable(self):
            return True

    def cycle():
        c = raviru.Compiler()
        gen, prop = Gen(), Prop()
        c.register_callable("act", gen)
        c.register_property("p", prop)
        assert c.compile("use $p; $p = $p + \"y\"; parallel { act 1; act; }")
        interp = c.into_interpreter()
        assert interp.run()
        interp.stop()
        return weakref.ref(gen), weakref.ref(prop)

    cycle()
    gc.collect()
    before = len(gc.get_objects()), __import__("sys").getrefcount(shared)
    refs = [cycle() for _ in range(10_000)]
    gc.collect()
    assert all(g() is None and p() is None for g, p in refs)
    del refs
    gc.collect()
    after = len(gc.get_objects()), __import__("sys").getrefcount(shared)
    assert after[1] == before[1]
    assert after[0] - before[0] < 100  # nothing kept per cycle

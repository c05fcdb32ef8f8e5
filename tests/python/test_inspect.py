"""Seeing a running script: strands() between passes, and the trace hook's events in order."""
import pytest
import raviru

import vesk
from hosts import Actions, Value
from vesk.record import Recorder

# Line numbers matter below: the source is laid out so that each line holds one construct.
NESTED = """\
group leaf $n {
    $k = $n * 2;
    wait $k;
}
group lane $a {
    race { leaf $a; tick; }
}
group outer $x {
    $y = $x + 1;
    parallel { lane $y; pause; }
}
$top = 7;
outer 3;
"""


def interpreter(source, polls=None, log=None):
    log = [] if log is None else log
    compiler = raviru.Compiler()
    for name in ("wait", "tick", "pause", "say"):
        compiler.register_callable(name, Actions(log, name, (polls or {}).get(name, 5)))
    compiler.register_property("speed", Value(log, "speed", 2.0))
    assert compiler.compile(source), compiler.errors
    return compiler.into_interpreter()


def test_strands_of_nested_groups_with_a_race_inside_a_parallel():
    interp = interpreter(NESTED)
    [root] = interp.strands()  # before the first pass: the root, about to run
    assert (root.id, root.parent, root.status, root.children) == (root.id, None, "runnable", ())
    assert interp.run()
    strands = interp.strands()
    by_id = {s.id: s for s in strands}
    root = strands[0]
    assert (root.parent, root.status, root.mode, root.line) == (None, "joining", "parallel", 10)
    assert root.frames == (("outer", 13, 1),)
    assert root.variables == {"x": 3.0, "y": 4.0}  # the innermost frame: outer's
    lane, pause = (by_id[c] for c in root.children)
    assert (lane.parent, lane.status, lane.mode, lane.line) == (root.id, "joining", "race", 6)
    assert lane.variables == {"a": 4.0}
    assert [f[0] for f in lane.frames] == ["lane", "outer"]
    assert (pause.status, pause.action, pause.args, pause.line) == ("waiting", "pause", (), 10)
    leaf, tick = (by_id[c] for c in lane.children)
    assert (leaf.status, leaf.action, leaf.args, leaf.line, leaf.column) == ("waiting", "wait", (8.0,), 3, 5)
    assert leaf.variables == {"n": 4.0, "k": 8.0}
    assert [f[0] for f in leaf.frames] == ["leaf", "lane", "outer"]
    assert (tick.parent, tick.action, tick.mode, tick.children) == (lane.id, "tick", "sequence", ())
    # Breadth first, ids distinct, and a strand keeps its id from pass to pass.
    assert [s.id for s in strands] == [root.id, lane.id, pause.id, leaf.id, tick.id]
    assert interp.run()
    assert [s.id for s in interp.strands()] == [s.id for s in strands]
    assert isinstance(root, vesk.Strand)
    with pytest.raises(AttributeError):
        root.id = 5  # read-only
    assert "Strand" not in dir(raviru)


def test_strand_status_yielded_and_the_main_frame():
    interp = interpreter("$count = 1;\nyield;\n$count = 2;\n")
    assert interp.run()
    [root] = interp.strands()
    assert (root.status, root.line, root.variables, root.frames) == ("yielded", 2, {"count": 1.0}, ())
    assert not interp.run()
    assert interp.strands() == []


def test_strands_from_ir_text_name_slots_by_number():
    interp = raviru.Interpreter("push 4\npush 5\nyield\n")
    assert interp.run()
    [root] = interp.strands()
    assert (root.status, root.line, root.variables) == ("yielded", None, {"#0": 4.0, "#1": 5.0})


def test_strands_refused_during_a_pass():
    seen = []

    class Peek(raviru.Prop):
        def get(self):
            try:
                interp.strands()
            except Exception as exc:  # noqa: BLE001 - the type is not one of the module's names
                seen.append((type(exc).__name__, str(exc)))
            else:
                seen.append("returned")
            return 1

        def is_settable(self):
            return False

    compiler = raviru.Compiler()
    compiler.register_property("peek", Peek())
    assert compiler.compile("use $peek;\n$v = $peek;\n")
    interp = compiler.into_interpreter()
    interp.run()
    assert seen == [("VeskError", "strands() is not available during a pass")]


def test_strands_from_the_trace_callback_show_every_strand_at_the_event():
    """A debugger stopped at a line sees every strand: those that ran this pass where they stopped,
    the others where the last pass left them, the traced one at its new line."""
    interp = interpreter(NESTED)
    seen = {}

    def trace(event, strand, detail):
        if event == "line" and detail == 3:  # leaf, about to wait
            seen["at"] = strand.id
            seen["strands"] = {s.id: (s.line, s.status, s.variables) for s in interp.strands()}

    interp.set_trace(trace, lines=True)
    interp.run()
    leaf = seen["at"]
    assert seen["strands"][leaf] == (3, "runnable", {"n": 4.0, "k": 8.0})
    assert seen["strands"][1] == (10, "joining", {"x": 3.0, "y": 4.0})  # in outer, at its parallel
    assert len(seen["strands"]) == 5  # main, the parallel's two branches, the race's two
    assert interp.lines() == (1, 2, 3, 5, 6, 8, 9, 10, 12, 13)


class Failing(raviru.CallableGenerator):
    def generate(self, args):
        raise RuntimeError("broken")

    def check_syntax(self, args):
        pass


@pytest.mark.parametrize("how", ["interrupted", "failed"])
def test_strands_after_a_run_that_did_not_end_its_pass(how):
    # The run is over, though not finished: what the strands wait on is what a host looks at then.
    compiler = raviru.Compiler()
    compiler.register_callable("wait", Actions([], "wait", 5))
    compiler.register_callable("fail", Failing())
    assert compiler.compile("parallel { wait; wait; }\nparallel { wait; fail; }\n")
    interp = compiler.into_interpreter()
    assert interp.run()
    if how == "interrupted":
        interp.interrupt()
    with pytest.raises(vesk.VeskError):
        while interp.run():  # the first block's waits finish, and the second's `fail` raises
            pass
    strands = [(s.status, s.action, s.line) for s in interp.strands()]
    if how == "interrupted":
        assert strands == [("joining", None, 1), ("waiting", "wait", 1), ("waiting", "wait", 1)]
    else:
        assert strands[:2] == [("joining", None, 2), ("waiting", "wait", 2)] and len(strands) == 3


SMALL = """\
use $speed;
group two {
    race { wait; tick; }
}
$speed = $speed + 1;
parallel { two; say; }
yield;
"""


def test_every_trace_event_in_order():
    interp = interpreter(SMALL, polls={"wait": 2, "tick": 1, "say": 1})
    events = []
    interp.set_trace(lambda event, strand, detail: events.append((event, strand.id, strand.line, detail)), lines=True)
    while interp.run():
        events.append(("pass",))
    root, two, say, wait, tick = 1, 2, 3, 4, 5  # ids in the order the strands were made
    assert events == [
        ("line", root, 5, 5),
        ("get", root, 5, ("speed", 2.0)),
        ("set", root, 5, ("speed", 3.0)),
        ("line", root, 6, 6),
        ("branch", root, 6, ("parallel", (two, say))),
        ("line", two, 2, 2),
        ("line", two, 3, 3),
        ("branch", two, 3, ("race", (wait, tick))),
        ("start", say, 6, ("say", ())),
        ("finish", say, 6, None),
        ("end", say, 6, None),
        ("start", wait, 3, ("wait", ())),
        ("start", tick, 3, ("tick", ())),
        ("finish", tick, 3, None),
        ("end", tick, 3, None),
        ("terminate", wait, 3, None),  # the race is decided: the loser is terminated, then ends
        ("end", wait, 3, None),
        ("pass",),
        ("join", two, 3, None),
        ("line", two, 2, 2),  # the group's own closing instructions
        ("end", two, 2, None),
        ("pass",),
        ("join", root, 6, None),
        ("line", root, 7, 7),
        ("yield", root, 7, None),
        ("pass",),
        ("end", root, 7, None),
    ]


def test_trace_off_lines_off_and_failures():
    interp = interpreter("say;\nyield;\nsay;\n", polls={"say": 1})
    events = []
    interp.set_trace(lambda e, s, d: events.append(e))
    assert interp.run() and interp.run()
    assert events == ["start", "finish", "yield"]  # no "line" without lines=True
    interp.set_trace(None)
    while interp.run():
        pass
    assert events == ["start", "finish", "yield"]

    class Boom(Exception):
        pass

    def explode(event, strand, detail):
        if event == "start":
            raise Boom("no")

    interp = interpreter("say;\nyield;\n")
    interp.set_trace(explode)
    with pytest.raises(Exception) as info:
        interp.run()  # the callback's exception ends the pass like a host error
    assert isinstance(info.value.__cause__, Boom)
    with pytest.raises(TypeError):
        interp.set_trace(5)


def test_a_failing_action_is_traced_with_its_error():
    class Broken(raviru.Callable):
        def call(self):
            raise ValueError("jammed")

    class Makes(raviru.CallableGenerator):
        def generate(self, args):
            return Broken()

        def check_syntax(self, args):
            pass

    compiler = raviru.Compiler()
    compiler.register_callable("grip", Makes())
    assert compiler.compile("grip;\n")
    interp = compiler.into_interpreter()
    events = []
    interp.set_trace(lambda e, s, d: events.append((e, s.action, d)))
    with pytest.raises(Exception):
        interp.run()
    assert [(e, a) for e, a, _ in events] == [("start", "grip"), ("fail", "grip")]
    error = events[1][2]
    assert isinstance(error.__cause__, ValueError) and error.line == 1


class Refuses(raviru.CallableGenerator):
    def generate(self, args):
        raise LookupError("no grip")

    def check_syntax(self, args):
        pass


class Polled(raviru.Callable, raviru.CallableGenerator):
    """An action whose first poll raises `first` (an exception class) and whose later polls wait."""

    def __init__(self, first):
        self.first = first

    def generate(self, args):
        return Polled(self.first)

    def call(self):
        first, self.first = self.first, None
        if first is not None:
            raise first("jammed")
        return False

    def check_syntax(self, args):
        pass


@pytest.mark.parametrize(
    "source, prepare, expected, outcomes",
    [
        ('$a = 1;\n$b = -"x";\n', None, [("fail", None, "runnable", "Type", 2)], []),
        # Not an action yet, but the recorder shows it on its row all the same.
        ("$a = 4;\ngrip $a;\n", None, [("fail", "grip", "runnable", "Foreign", 2)], ["raised"]),
        ("jam;\n", None, [("start", "jam", "waiting", None, 1), ("fail", "jam", "runnable", "Foreign", 1)],
         ["raised"]),
        # Interrupted, the action goes on: the strand still waits on it.
        ("nap;\n", None, [("start", "nap", "waiting", None, 1), ("fail", "nap", "waiting", "Foreign", 1)],
         ["running"]),
        ("$i = 0;\nwhile true {\n    $i += 1;\n}\n", lambda i: i.set_limits(steps=100),
         [("fail", None, "runnable", "StepLimit", 2)], []),
        ("$a = 1;\n", lambda i: i.interrupt(), [("fail", None, "runnable", "Interrupted", None)], []),
    ],
    ids=["script", "generate", "call", "interrupted call", "step limit", "interrupt"],
)
def test_the_error_that_ends_a_pass_is_traced_as_a_fail_once_per_pass(source, prepare, expected, outcomes):
    compiler = raviru.Compiler()
    compiler.register_callable("grip", Refuses())
    compiler.register_callable("jam", Polled(ValueError))
    compiler.register_callable("nap", Polled(KeyboardInterrupt))
    assert compiler.compile(source)
    interp = compiler.into_interpreter()
    if prepare:
        prepare(interp)
    recorder = Recorder()
    events = []

    def trace(event, strand, detail):
        events.append((event, strand.action, strand.status, getattr(detail, "kind", None), strand.line, detail))
        recorder.trace(event, strand, detail)

    interp.set_trace(trace)
    with pytest.raises(BaseException) as raised:
        interp.run()
    assert [e[:5] for e in events] == expected
    assert [i.outcome for i in recorder.instances] == outcomes
    told = events[-1][-1]
    if isinstance(raised.value, vesk.VeskError):  # the event's error is the one run() raises
        attributes = ("kind", "line", "column", "end_line", "end_column", "address", "frames")
        assert [getattr(told, a) for a in attributes] == [getattr(raised.value, a) for a in attributes]
        assert str(told) == str(raised.value)
    if source.startswith("$a = 1;\n$b"):  # the strand stays on its error: the next pass meets it again
        events.clear()
        with pytest.raises(vesk.VeskError):
            interp.run()
        assert [e[:5] for e in events] == expected

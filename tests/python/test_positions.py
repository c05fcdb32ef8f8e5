"""Where errors happened, as a host sees it: the VeskError attributes and notes, Compiler.errors,
host exceptions kept as __cause__, `from vesk import VeskError`, and errors pickled."""
import os
import pickle
import subprocess
import tempfile
import sys
from pathlib import Path

import pytest

import raviru
from hosts import COMPILE_ERROR_CYCLE, Actions, Value

SOURCE = str(Path(__file__).resolve().parents[2] / "python")
if SOURCE not in sys.path:
    sys.path.insert(0, SOURCE)

from vesk import VeskError  # noqa: E402

ATTRIBUTES = ("kind", "line", "column", "end_line", "end_column", "address", "frames")


class Picky(raviru.CallableGenerator):
    def check_syntax(self, args):
        if len(args) != 1:
            raise ValueError("move takes one value")

    def generate(self, args):
        return Jammed()


class Jammed(raviru.Callable):
    def call(self):
        raise RuntimeError("motor jammed")


def compiler():
    c = raviru.Compiler()
    c.register_callable("move", Picky())
    c.register_property("speed", Value([], "speed"))
    c.register_property("fixed", Value([], "fixed", settable=False))
    return c


def test_the_class_is_the_one_the_module_raises():
    with pytest.raises(VeskError) as info:
        raviru.Compiler().into_raw()
    assert type(info.value) is VeskError
    assert not hasattr(raviru, "VeskError") and "VeskError" not in dir(raviru)
    # Attributes live on the instances; the class has none of them.
    assert not any(hasattr(VeskError, name) for name in ATTRIBUTES)


# Every kind of compile error, with the place it points at: (line, column, end_line, end_column).
@pytest.mark.parametrize(
    "source, kind, span",
    [
        ("$a = 1;\n  $b = ;", "Parse", (2, 8, 2, 9)),
        ("$a = 1;\n$b = 2", "EndOfStream", (2, 7, 2, 7)),
        ("$b = 'never closed", "Lex", (1, 6, 1, 19)),
        ("$a = 1;\n$b = $a + $c;", "Compile", (2, 11, 2, 13)),
        ("$a = $speed;", "UndeclaredProperty", (1, 6, 1, 12)),
        ("$fixed = 2;", "Compile", (1, 1, 1, 7)),
        ("use $nothing;", "UnknownProperty", (1, 5, 1, 13)),
        ("\n  fly to 3;", "UnknownCallable", (2, 3, 2, 6)),
        ("group g $x { }\ng 1 2;", "Call", (2, 1, 2, 7)),
        ("group move { }", "DuplicateCallable", (1, 7, 1, 11)),
        # The host's exception, kept in the error, keeps the compiler through its frames.
        pytest.param(
            "$ü = 'ä'; move 1 2;", "Foreign", (1, 11, 1, 20),
            marks=pytest.mark.leaks(COMPILE_ERROR_CYCLE),
        ),
    ],
)
def test_compile_errors_carry_kind_and_span(source, kind, span):
    c = compiler()
    assert c.compile(source) is False
    errors = c.errors
    error = errors[-1] if kind == "Lex" else errors[0]
    assert type(error) is VeskError
    assert error.kind == kind
    assert (error.line, error.column, error.end_line, error.end_column) == span
    assert (error.address, error.frames) == (None, ())
    assert error.__notes__[0] == f"at line {span[0]}, column {span[1]}"
    # Columns count characters, so a host can slice its own string with them.
    if span[0] == span[2] and span[3] > span[1]:
        line = source.split("\n")[span[0] - 1]
        assert line[span[1] - 1 : span[3] - 1].strip()


def test_errors_are_what_print_errors_prints_and_are_read_only(capfd):
    c = compiler()
    assert c.errors == ()
    assert c.compile("move 1 2;\nnope;\n$x = $y;") is False
    c.print_errors()
    printed = capfd.readouterr().out.splitlines()
    assert [str(e) for e in c.errors] == printed == [
        "ValueError('move takes one value')",
        "No callable named 'nope' was registered",
        "[line 0] Variable 'y' used before it was declared",
    ]
    assert [e.kind for e in c.errors] == ["Foreign", "UnknownCallable", "Compile"]
    # The rejection from check_syntax keeps the host's exception and names who raised it.
    first = c.errors[0]
    assert isinstance(first.__cause__, ValueError)
    assert first.__notes__ == ["at line 1, column 1", "raised by 'check_syntax' of action 'move'"]
    with pytest.raises(AttributeError):
        c.errors = ()
    assert c.compile("move 1;") is True
    assert c.errors == ()


NESTED = """\
group inner $x {
  $y = $x + "s";
}
group outer {
  inner 5;
}
outer;
"""


def test_run_time_errors_carry_address_span_and_frames():
    c = compiler()
    assert c.compile(NESTED)
    with pytest.raises(VeskError) as info:
        c.into_interpreter().run()
    e = info.value
    assert str(e) == "Right operand must be a number"
    assert (e.kind, e.line, e.column, e.end_line, e.end_column) == ("Type", 2, 8, 2, 16)
    assert isinstance(e.address, int)
    assert e.frames == (("inner", 5, 3), ("outer", 7, 1))
    assert e.__notes__ == [
        "at line 2, column 8 (in group inner, called at line 5, column 3; in group outer, called at line 7, column 1)"
    ]

    # From IR text there is no source: the address alone says where.
    c = compiler()
    assert c.compile(NESTED)
    interp = raviru.Interpreter(ir=c.into_raw())
    with pytest.raises(VeskError) as info:
        interp.run()
    e = info.value
    assert (e.line, e.column, e.address) == (None, None, info.value.address)
    assert e.address is not None
    assert e.frames == (("inner", None, None), ("outer", None, None))
    assert e.__notes__ == [f"at address {e.address} (in group inner; in group outer)"]


def test_a_host_exception_is_the_cause_with_its_traceback():
    c = compiler()
    assert c.compile("group g {\n  parallel { move 1; }\n}\ng;\n")
    with pytest.raises(VeskError) as info:
        c.into_interpreter().run()
    e = info.value
    assert str(e) == "RuntimeError('motor jammed')"
    assert isinstance(e.__cause__, RuntimeError)
    assert e.__cause__.__traceback__.tb_frame.f_code is Jammed.call.__code__
    # The place is the call as written in the block; the group that ran it is a frame.
    assert (e.line, e.column, e.end_column) == (2, 14, 21)
    assert e.frames == (("g", 4, 1),)
    assert e.__notes__[-1] == "raised by 'call' of action 'move'"


def test_a_failing_property_read_names_the_property():
    class Broken(raviru.Prop):
        def get(self):
            raise OSError("no sensor")

    c = raviru.Compiler()
    c.register_property("level", Broken())
    assert c.compile("use $level;\n$x = 1;\n$y = $level;")
    with pytest.raises(VeskError) as info:
        c.into_interpreter().run()
    assert (info.value.line, info.value.column) == (3, 6)
    assert info.value.__notes__[-1] == "raised by 'get' of property 'level'"


@pytest.mark.parametrize(
    "source, expected",
    [
        # Assigned in a branch that did not run: nil, and the next variable keeps its own slot.
        ("if false { $x = 1; }\n$target = 20;\nheat $target;\nheat $x;", [(20.0,), (None,)]),
        ("$n = 0;\nwhile $n < 2 { $n += 1; $sq = $n * $n; }\nheat $sq;\nheat $n;", [(4.0,), (2.0,)]),
        ("while false { $i = 1; }\n$k = 3;\nheat $k;\nheat $i;", [(3.0,), (None,)]),
    ],
)
def test_a_variable_whose_assignment_did_not_run_reads_nil(source, expected):
    log = []
    c = raviru.Compiler()
    c.register_callable("heat", Actions(log, "heat"))
    assert c.compile(source), c.errors
    interp = c.into_interpreter()
    while interp.run():
        pass
    assert [line for line in log if line.startswith("generate")] == [f"generate heat{args!r}" for args in expected]


def _during_a_pass(method):
    """The exception that `method(interpreter)` raises from inside a pass of that interpreter."""
    seen = []

    class Peek(raviru.Prop):
        def get(self):
            try:
                method(interp)
            except Exception as exc:  # noqa: BLE001 - what is raised is the point
                seen.append(exc)
            return 1

    c = raviru.Compiler()
    c.register_property("peek", Peek())
    assert c.compile("use $peek;\n$v = $peek;\n")
    interp = c.into_interpreter()
    interp.run()
    return seen[0]


class Saves(raviru.Callable, raviru.CallableGenerator):
    def check_syntax(self, args):
        pass

    def generate(self, args):
        return self

    def call(self):
        return False

    def save(self):
        return "half\ud800way"


def _saving_lone_surrogate():
    c = raviru.Compiler()
    c.register_callable("move", Saves())
    assert c.compile("move;\n")
    interp = c.into_interpreter()
    interp.run()
    interp.save()


def _registered_twice():
    c = raviru.Compiler()
    c.register_callable("move", Picky())
    c.register_callable("move", Picky())


# Every way the module raises a VeskError outside a run, with its kind and where it points:
# (line, column, address).
@pytest.mark.parametrize(
    "make, kind, place",
    [
        (lambda: raviru.Compiler().register_callable("x", "nope"), "Type", (None, None, None)),
        (lambda: raviru.Interpreter().register_property("x", object()), "Type", (None, None, None)),
        (_registered_twice, "DuplicateCallable", (None, None, None)),
        (lambda: raviru.Compiler().into_raw(), "NoProgram", (None, None, None)),
        (lambda: raviru.Compiler().into_interpreter(), "NoProgram", (None, None, None)),
        (lambda: compile_ok('$a = 1;\n$b = "x\ny";\n').into_raw(), "IRWrite", (2, 6, 3)),
        (lambda: raviru.Interpreter(ir="push 1\nlod\n"), "IRParse", (2, None, None)),
        (lambda: raviru.Compiler().compile("$a = 1;\n$b = '\ud800';"), "Encoding", (2, 7, None)),
        (lambda: raviru.Interpreter(ir='push 1\npush "\udcff"'), "Encoding", (2, 7, None)),
        (lambda: raviru.Compiler().register_property("\ud800", raviru.Prop()), "Encoding", (None, None, None)),
        (lambda: raviru.Interpreter.restore(b"#!vesk\nmove 1;"), "SavedState", (None, None, None)),
        (lambda: raviru.Interpreter.restore(raviru.Interpreter().save()[:-1]), "SavedState", (None, None, None)),
        (lambda: _during_a_pass(lambda i: i.strands()), "InterpreterActive", (None, None, None)),
        (lambda: _during_a_pass(lambda i: i.save()), "InterpreterActive", (None, None, None)),
        (_saving_lone_surrogate, "Foreign", (1, 1, 1)),
    ],
    ids=["not a generator", "not a property", "registered twice", "no program for IR", "no program",
         "unwritable IR", "IR text", "lone surrogate in a script", "lone surrogate in IR",
         "lone surrogate in a name", "not a saved state", "truncated saved state", "strands in a pass",
         "save in a pass", "lone surrogate saved"],
)
def test_every_vesk_error_has_a_kind_and_every_attribute(make, kind, place):
    try:
        error = make()
    except VeskError as raised:
        error = raised
    assert isinstance(error, VeskError), error
    assert all(hasattr(error, name) for name in ATTRIBUTES)
    assert (error.kind, (error.line, error.column, error.address)) == (kind, place)
    assert isinstance(error.frames, tuple)
    if kind in ("Encoding", "Foreign"):  # the text said what was wrong with it
        assert isinstance(error.__cause__, UnicodeEncodeError)


def compile_ok(source):
    c = raviru.Compiler()
    assert c.compile(source)
    return c


def test_restore_takes_a_memory_limit_as_set_limits_does():
    data = raviru.Interpreter().save()
    for wrong, exception in [(True, TypeError), (1.5, TypeError), (-1, ValueError), (2**64, ValueError)]:
        with pytest.raises(exception, match="memory_limit"):
            raviru.Interpreter.restore(data, memory_limit=wrong)
    assert raviru.Interpreter.restore(data, memory_limit=None).run() is False


class Unimportable(Exception):
    """Picklable here, but not where only raviru and vesk can be imported."""


def _run_error(raise_it):
    class Stuck(raviru.Callable):
        def call(self):
            raise_it()

    class Push(raviru.CallableGenerator):
        def check_syntax(self, args):
            pass

        def generate(self, args):
            return Stuck()

    c = raviru.Compiler()
    c.register_callable("push", Push())
    assert c.compile("group warm {\n    push 1;\n}\n\nwarm;\n")
    with pytest.raises(VeskError) as info:
        c.into_interpreter().run()
    return info.value


def _motor_stuck():
    raise RuntimeError("motor stuck")


def _unimportable():
    raise Unimportable("gone")


def _local():
    class Local(Exception):
        pass

    raise Local("nowhere to be found")


def _said(error):
    return [str(error), *(getattr(error, name) for name in ATTRIBUTES), getattr(error, "__notes__", None)]


def _in_another_process(data):
    """What a fresh interpreter that imports nothing of ours makes of pickled `data`."""
    paths = [os.path.dirname(raviru.__file__), SOURCE]
    script = (
        "import pickle, sys\n"
        "e = pickle.loads(sys.stdin.buffer.read())\n"
        "print(type(e).__module__, type(e).__name__, e.kind, e.line, e.column, e.frames, repr(e.__cause__))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    done = subprocess.run([sys.executable, "-c", script], input=data, env=env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().strip()


@pytest.mark.parametrize(
    "raise_it, cause_here, cause_there",
    [
        (_motor_stuck, "RuntimeError('motor stuck')", "RuntimeError('motor stuck')"),
        (_unimportable, "Unimportable('gone')", "None"),  # pickles, but cannot be unpickled there
        (_local, "None", "None"),  # cannot be pickled at all
    ],
)
def test_a_vesk_error_pickles_with_everything_it_says(raise_it, cause_here, cause_there):
    error = _run_error(raise_it)
    data = pickle.dumps(error)
    copy = pickle.loads(data)
    assert type(copy) is VeskError and copy is not error
    assert _said(copy) == _said(error)
    assert error.frames == (("warm", 5, 1),) and len(error.__notes__) == 2
    assert repr(copy.__cause__) == cause_here
    assert _in_another_process(data) == f"raviru VeskError Foreign 2 5 (('warm', 5, 1),) {cause_there}"


def test_one_text_for_an_error_wherever_it_is_shown():
    from vesk.diagnostics import describe
    from vesk.errors import error_text
    from vesk.fleet import Shard, SQLiteStore
    from vesk.record import Recorder

    source = "$i = 0;\nwhile true {\n    $i += 1;\n}\n"
    c = compile_ok(source)
    interp = c.into_interpreter()
    interp.set_limits(steps=50)
    with pytest.raises(VeskError) as info:
        interp.run()
    error = info.value
    text = "Step limit of 50 instructions reached"
    assert error_text(error) == str(error) == f"[address {error.address}] {text}"
    # Where the place is shown beside it, the bracketed one goes.
    assert error_text(error, located=True) == text
    assert describe("loop.vsk", source, error)[0] == f"loop.vsk:{error.line}:{error.column}: {text}"
    recorder = Recorder()
    recorder.failed(error)
    assert recorder.lines == [f"pass 0    raised     line {error.line}, column {error.column}: {text}"]

    store = SQLiteStore(os.path.join(tempfile.mkdtemp(), "fleet.sqlite"))
    shard = Shard("s", {"loop": source}, lambda key, target, saved: None, store)
    shard.missions["loop"].interpreter.set_limits(steps=50)
    assert shard.run_to_end()["loop"].error == error_text(error)
    # Without a line, the bracketed place is all there is: it stays. Other exceptions name their type.
    with pytest.raises(VeskError) as from_ir:
        raviru.Interpreter(ir="add\n").run()
    assert error_text(from_ir.value, located=True) == "[address 0] Stack underflow"
    assert error_text(RuntimeError("Already borrowed"), located=True) == "RuntimeError('Already borrowed')"

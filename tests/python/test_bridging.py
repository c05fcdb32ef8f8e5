"""Values crossing in both directions, and how each adapter reads what the host returns."""
import pytest

import raviru
from hosts import COMPILE_ERROR_CYCLE, Actions, Value, run_to_end


def vesk_error():
    try:
        raviru.Compiler().into_raw()
    except Exception as e:  # noqa: BLE001
        return type(e)


class Fixed(raviru.Prop):
    def __init__(self, value):
        self.value = value

    def get(self):
        return self.value


class FakeNumpyBool:
    """Stands for numpy's boolean scalar: recognised by module and type name only."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = FakeNumpyBool.__qualname__ = "bool_"


class Indexable:
    def __index__(self):
        return 7


def echo(value):
    """What a script that reads a property and hands it to an action gives that action."""
    log = []
    interp = raviru.Interpreter('get "p"\ncall "take" 1\n')
    interp.register_property("p", Fixed(value))
    interp.register_callable("take", Actions(log, "take"))
    run_to_end(interp)
    return log[0]


@pytest.mark.parametrize(
    "value, seen",
    [
        (True, "generate take(True,)"),
        (3, "generate take(3.0,)"),
        (2.5, "generate take(2.5,)"),
        (None, "generate take(None,)"),
        ("héllo", "generate take('héllo',)"),
        (Indexable(), "generate take(7.0,)"),
        (FakeNumpyBool(False), "generate take(False,)"),
    ],
)
def test_values_from_python_and_back(value, seen):
    assert echo(value) == seen


@pytest.mark.parametrize("value", [[1], {"a": 1}, b"x", 10**400, "\ud800", object()])
def test_only_primitive_values_cross(value):
    with pytest.raises(vesk_error()) as info:
        echo(value)
    assert info.value.args == ("TypeError('Only primitive types allowed')",)


class Returns(raviru.Callable):
    def __init__(self, results):
        self.results = list(results)

    def call(self):
        return self.results.pop(0)


class ReturnsGen(raviru.CallableGenerator):
    def __init__(self, *results):
        self.results = results

    def generate(self, args):
        return Returns(self.results)

    def check_syntax(self, args):
        pass


@pytest.mark.parametrize(
    "results, passes",
    [
        ((None,), 1),
        ((True,), 1),
        ((False, False, True), 3),
        ((FakeNumpyBool(False), FakeNumpyBool(True)), 2),
    ],
)
def test_call_results_that_finish_or_continue(results, passes):
    interp = raviru.Interpreter('call "a" 0\n')
    interp.register_callable("a", ReturnsGen(*results))
    assert run_to_end(interp) == passes


class Waits(raviru.Callable):
    __slots__ = ()

    def call(self):
        return False


class WaitsGen(raviru.CallableGenerator):
    def generate(self, args):
        return Waits()


# The action "a" as the only strand, and as the third of five parallel strands whose others wait
# on "w" all along: a pass polls a run of strands in a loop of its own, which must read every
# answer as a lone strand's poll does.
LAYOUTS = {
    "alone": 'call "a" 0\n',
    "among strands": 'call_parallel "#w" 0 "#w" 0 "#a" 0 "#w" 0 "#w" 0\n#w:\ncall "w" 0\nreturn\n#a:\ncall "a" 0\nreturn\n',
}


def interpreter_of(layout, gen):
    interp = raviru.Interpreter(LAYOUTS[layout])
    interp.register_callable("a", gen)
    if layout != "alone":
        interp.register_callable("w", WaitsGen())
    return interp


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("result", [1, 0, "yes"])
def test_call_results_of_other_types_are_errors(result, layout):
    interp = interpreter_of(layout, ReturnsGen(False, result))
    assert interp.run()
    with pytest.raises(vesk_error(), match="^TypeError"):
        interp.run()


@pytest.mark.parametrize("result, name", [(None, "NoneType"), (3, "int"), (raviru.CallableGenerator(), "CallableGenerator")])
def test_generate_must_return_a_callable(result, name):
    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return result

    interp = raviru.Interpreter('call "a" 0\n')
    interp.register_callable("a", Gen())
    with pytest.raises(vesk_error()) as info:
        interp.run()
    assert info.value.args == (f"{name} is not a valid Callable",)


class Slotted(raviru.Callable):
    __slots__ = ("log",)

    def __init__(self, log):
        self.log = log

    def call(self):
        self.log.append("class")
        return False


class WithDict(raviru.Callable):
    def __init__(self, log):
        self.log = log

    def call(self):
        self.log.append("class")
        return False


class Looked(Slotted):
    __slots__ = ()

    def __getattribute__(self, name):
        if name == "call":
            log = object.__getattribute__(self, "log")
            return lambda: log.append("looked") or False
        return object.__getattribute__(self, name)


def replace_on_class(action):
    type(action).call = lambda self: self.log.append("replaced") or False


def replace_on_object(action):
    action.call = lambda: action.log.append("own") or False


def reassign_class(action):
    class Other(type(action)):
        __slots__ = ()

        def call(self):
            self.log.append("other")
            return False

    action.__class__ = Other


def replace_by_non_function(action):
    class Finder:
        def __get__(self, obj, cls):
            return lambda: obj.log.append("descriptor") or False

    type(action).call = Finder()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize(
    "cls, change, polls",
    [
        (Slotted, None, ["class"] * 3),
        (Slotted, replace_on_class, ["class", "replaced", "replaced"]),
        (Slotted, replace_by_non_function, ["class", "descriptor", "descriptor"]),
        (Slotted, reassign_class, ["class", "other", "other"]),
        (WithDict, replace_on_object, ["class", "own", "own"]),
        (Looked, None, ["looked"] * 3),
    ],
)
def test_each_poll_finds_call_where_python_would(cls, change, polls, layout):
    # Polls may skip the attribute lookup; whatever changes between two polls must still count.
    cls = type(cls.__name__, (cls,), {"__slots__": ()} if hasattr(cls, "__slots__") else {})  # a fresh class each time
    log = []
    action = cls(log)

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return action

    interp = interpreter_of(layout, Gen())
    interp.run()
    if change:
        change(action)
    interp.run()
    interp.run()
    assert log == polls
    interp.stop()



@pytest.mark.parametrize(
    "cls, change, changed, class_wide",
    [
        (Slotted, replace_on_class, "replaced", True),
        (Slotted, replace_by_non_function, "descriptor", True),
        (Slotted, reassign_class, "other", False),
        (WithDict, replace_on_object, "own", False),
    ],
)
def test_a_change_made_by_a_poll_counts_for_the_next_poll_of_the_same_pass(cls, change, changed, class_wide):
    # Two actions of one class polled one after the other in a pass: the first one's third poll
    # changes how the second finds `call`, and the second's poll right after must see it.
    cls = type(cls.__name__, (cls,), {"__slots__": ()} if hasattr(cls, "__slots__") else {})

    class Log(list):
        def append(self, entry):
            super().append(entry)
            if len(self) == 3:
                change(second)

    log = Log()
    first, second = cls(log), cls(log)
    made = iter([first, second])

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return next(made)

    interp = raviru.Interpreter('call_parallel "#a" 0 "#a" 0 "#w" 0 "#w" 0\n#a:\ncall "a" 0\nreturn\n#w:\ncall "w" 0\nreturn\n')
    interp.register_callable("a", Gen())
    interp.register_callable("w", WaitsGen())
    for _ in range(3):
        assert interp.run()
    assert log == ["class", "class", "class", changed, changed if class_wide else "class", changed]
    interp.stop()

def test_a_generator_may_return_itself():
    class Both(raviru.Callable, raviru.CallableGenerator):
        polls = 0

        def generate(self, args):
            return self

        def call(self):
            self.polls += 1

    both = Both()
    interp = raviru.Interpreter('call "a" 0\ncall "a" 0\n')
    interp.register_callable("a", both)
    run_to_end(interp)
    assert both.polls == 2


@pytest.mark.parametrize(
    "settable, error",
    [
        (None, "TypeError"),
        (1, "TypeError"),
        (False, "[address 1] 'p' is not a settable property"),
    ],
)
def test_settability_is_checked_before_the_first_run(settable, error):
    interp = raviru.Interpreter('push 1\nset "p"\n')
    interp.register_property("p", Value([], "p", settable=settable))
    with pytest.raises(vesk_error()) as info:
        interp.run()
    assert info.value.args[0].startswith(error)


def test_settability_is_asked_again_at_every_start():
    # A run that finds the registrations complete need not look again at the next start, unless
    # the host's answer may have changed.
    prop = Value([], "p", settable=True)
    interp = raviru.Interpreter('push 1\nset "p"\n')
    interp.register_property("p", prop)
    run_to_end(interp)
    interp.reset()
    prop.settable = False
    with pytest.raises(vesk_error(), match="is not a settable property"):
        interp.run()


def error_of_a_call_that_raises(exc):
    """The VeskError that run() raises when the action's call() raises `exc`."""
    class Failing(raviru.Callable):
        def call(self):
            raise exc

    class Gen(raviru.CallableGenerator):
        def generate(self, args):
            return Failing()

    interp = raviru.Interpreter('call "a" 0\n')
    interp.register_callable("a", Gen())
    with pytest.raises(vesk_error()) as info:
        interp.run()
    return info.value


def test_host_exceptions_become_vesk_errors_carrying_their_repr_and_cause():
    raised = ValueError("motor stalled", 3)
    error = error_of_a_call_that_raises(raised)
    assert error.args == ("ValueError('motor stalled', 3)",)
    # The host's own exception, with the traceback that points at the host's line.
    assert error.__cause__ is raised and error.__context__ is None
    assert error.__cause__.__traceback__.tb_frame.f_code.co_name == "call"
    assert error.__notes__[-1] == "raised by 'call' of action 'a'"


def test_a_repr_that_raises_falls_back_to_the_type_name():
    class Odd(Exception):
        def __repr__(self):
            raise RuntimeError("no repr")

    assert error_of_a_call_that_raises(Odd()).args == ("Odd",)


@pytest.mark.leaks(COMPILE_ERROR_CYCLE)
def test_check_syntax_sees_words_and_values_and_its_failures_are_stored(capfd):
    seen = []

    class Picky(raviru.CallableGenerator):
        def check_syntax(self, args):
            seen.append([(a.is_word(), a.is_value(), a.matches_word("fast")) for a in args])
            if not args[0].matches_word("fast"):
                raise AssertionError  # what a bare assert raises (pytest rewrites asserts here)

    c = raviru.Compiler()
    c.register_callable("move", Picky())
    c.register_callable("lazy", raviru.CallableGenerator())
    assert c.compile("move fast 1 + 2;") is True
    assert seen == [[(True, False, True), (False, True, False)]]
    assert c.compile("move slow;\nlazy;") is False
    c.print_errors()
    assert capfd.readouterr().out == "AssertionError()\nNotImplementedError(\"'check_syntax' is not implemnted\")\n"


def test_args_a_host_keeps_are_never_reused_by_later_checks():
    import gc
    import weakref

    kept, weak = [], []

    class Keeper(raviru.CallableGenerator):
        def check_syntax(self, args):
            word = args[0].matches_word("first")
            if word:
                kept.append(args)  # the whole list
            elif args[0].matches_word("second"):
                kept.append(args[1])  # one Arg out of it
            elif args[0].matches_word("third"):
                weak.append(weakref.ref(args[1]))  # only a weak reference
            return None

    def live_args():
        return {id(o) for o in gc.get_objects() if type(o) is raviru.Arg}

    before = live_args()
    c = raviru.Compiler()
    c.register_callable("move", Keeper())
    script = "move first 1;\nmove second {};\nmove third 3;\n" + "move other 4;\nmove other 5 6;\n" * 20
    assert c.compile(script.replace("{}", "two")) is True
    first, second = kept
    assert [a.matches_word("first") for a in first] == [True, False] and first[1].is_value()
    assert second.matches_word("two")
    assert weak[0]() is None  # freed when its check ended, not kept for a later one
    # The Args nobody kept do not outlive the compile.
    del first, second, kept[:]
    assert live_args() <= before

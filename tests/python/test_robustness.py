"""Property tests: whatever text a user compiles and whatever a host object does, the module
answers with a stored compile error or a raviru.VeskError, and never crashes or raises
anything else."""
import math
import signal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import raviru
from hosts import Constant, SignalAtPoll



def _vesk_error_type():
    # The module raises the exception without exporting its class.
    try:
        raviru.Interpreter(ir="no_such_op")
    except Exception as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("bad IR text was accepted")


VeskError = _vesk_error_type()
assert VeskError.__name__ == "VeskError"

# No example database: a test run leaves no files behind in the checkout.
SETTINGS = settings(
    max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow]
)

# Pieces of the language, so that generated text gets past the lexer and into the parser and
# code generator far more often than arbitrary characters do.
TOKENS = [
    "$a", "$b", "$speed", "$out", "move", "wait", "park", "to", "g", "__end", "#g",
    "use", "group", "if", "unless", "else", "while", "until", "break", "return", "yield",
    "parallel", "race", "true", "false", "nil", "and", "or", "xor", "not",
    "{", "}", "(", ")", ";", "=", "+=", "-=", "*=", "/=", "+", "-", "*", "/", "%", "^", "|",
    "==", "!=", "<", "<=", ">", ">=", "!", "0", "1", "2.5", "1e308", "1e999", "-7",
    '"s"', "'t'", '"a b"', '"', "'", "\n", "#", "//", "é", "\u0301", "\U0001f600",
]
token_soup = st.lists(st.sampled_from(TOKENS), max_size=60).map(" ".join)
source_text = st.one_of(st.text(max_size=200), token_soup)


class Quiet(raviru.CallableGenerator):
    def generate(self, args):
        return Done()

    def check_syntax(self, args):
        pass


class Done(raviru.Callable):
    def call(self):
        return True

    def terminate(self):
        pass


def compiler_with_hosts(gen, prop):
    c = raviru.Compiler()
    for name in ("move", "wait", "park"):
        c.register_callable(name, gen)
    for name in ("speed", "out"):
        c.register_property(name, prop)
    return c


@SETTINGS
@given(source_text)
def test_any_text_compiles_or_stores_errors(source):
    c = compiler_with_hosts(Quiet(), Constant())
    ok = c.compile(source)
    assert ok is True or ok is False
    assert c.has_program() == ok
    if not ok:
        c.print_errors()
        return
    raw = c.into_raw()
    assert isinstance(raw, str)
    # The IR text of a compiled program reads back, unless a string constant cannot be written
    # in it (a line break or a double quote inside): then reading it fails as a VeskError.
    try:
        raviru.Interpreter(ir=raw)
    except VeskError:
        pass


@SETTINGS
@given(st.text(max_size=300))
def test_any_ir_text_builds_an_interpreter_or_raises_vesk_error(text):
    try:
        raviru.Interpreter(ir=text)
    except VeskError:
        pass


# --- host objects that misbehave ------------------------------------------------------------


class Boom(Exception):
    pass


class BadRepr(Exception):
    def __repr__(self):
        raise RuntimeError("no repr either")


class NoName(type):
    """A metaclass whose instances' types have a __name__ that is not a string."""

    @property
    def __name__(cls):  # noqa: PLW3201
        return 42


class Nameless(metaclass=NoName):
    pass


WRONG_VALUES = [
    object(), [1], {"a": 1}, (1,), b"bytes", 10**400, 1j, "yes", 1, 0.5, math.nan, Nameless(),
    raviru.Callable, Done, Boom("as a value"),
]
BEHAVIOURS = ["ok", "raise", "bad_repr", "wrong", "reenter"]
METHODS = ["check_syntax", "generate", "call", "terminate", "get", "set", "is_settable"]

# Each method behaves well half of the time, so that most plans get past compiling and verifying
# and into the run, where the other methods are asked.
behaviour = st.one_of(st.just("ok"), st.sampled_from(BEHAVIOURS))
plans = st.fixed_dictionaries({m: st.tuples(behaviour, st.sampled_from(WRONG_VALUES)) for m in METHODS})


class Plan:
    """What each host method does: what it should, raise, return a wrong value, or call back
    into the compiler or interpreter that is calling it."""

    def __init__(self, plan):
        self.plan = plan
        self.owner = None  # the Compiler, then the Interpreter

    def act(self, method, good):
        behaviour, wrong = self.plan[method]
        if behaviour == "raise":
            raise Boom(method)
        if behaviour == "bad_repr":
            raise BadRepr()
        if behaviour == "wrong":
            return wrong
        if behaviour == "reenter" and self.owner is not None:
            if isinstance(self.owner, raviru.Interpreter):
                self.owner.run()
            else:
                self.owner.compile("move;")
        return good()


class PlannedCallable(raviru.Callable):
    def __init__(self, plan, polls):
        self.p, self.polls = plan, polls

    def call(self):
        def good():
            self.polls -= 1
            return self.polls <= 0

        return self.p.act("call", good)

    def terminate(self):
        return self.p.act("terminate", lambda: None)


class PlannedGenerator(raviru.CallableGenerator):
    def __init__(self, plan, polls):
        self.p, self.polls = plan, polls

    def generate(self, args):
        return self.p.act("generate", lambda: PlannedCallable(self.p, self.polls))

    def check_syntax(self, args):
        return self.p.act("check_syntax", lambda: None)


class PlannedProp(raviru.Prop):
    def __init__(self, plan):
        self.p = plan

    def get(self):
        return self.p.act("get", lambda: 2.0)

    def set(self, value):
        return self.p.act("set", lambda: None)

    def is_settable(self):
        return self.p.act("is_settable", lambda: True)


SCRIPT = """
use $speed;
group __end { park; }
group drive $n { move to $n; $speed = $n; }
$speed = $speed + 1;
race { drive 1; wait 2; }
parallel { move $speed; park; drive 3; }
"""


def vesk_errors_only(action):
    """Runs `action`; a VeskError is an accepted outcome, any other exception fails the test."""
    try:
        action()
        return None
    except VeskError as e:
        assert isinstance(e.args[0], str)
        return e


@SETTINGS
@given(plans, st.integers(min_value=1, max_value=4), st.integers(min_value=0, max_value=12))
def test_any_host_behaviour_surfaces_as_vesk_error_or_compile_error(plan_dict, polls, stop_at):
    plan = Plan(plan_dict)
    c = compiler_with_hosts(PlannedGenerator(plan, polls), PlannedProp(plan))
    plan.owner = c
    ok = c.compile(SCRIPT)
    assert ok is True or ok is False
    if not ok:
        c.print_errors()
        return

    interp = c.into_interpreter()
    plan.owner = interp
    for n in range(40):
        if n == stop_at:
            vesk_errors_only(interp.stop)
            break
        more = []
        vesk_errors_only(lambda: more.append(interp.run()))
        if more and more[0] is False:
            break
    vesk_errors_only(interp.stop)
    # After any of that, the interpreter can be reset and run again.
    if vesk_errors_only(interp.reset) is None:
        vesk_errors_only(interp.run)


# --- a host can always get control back ------------------------------------------------------


class Alarm(Exception):
    pass


@pytest.mark.parametrize(
    "ir",
    [
        # recursion (which only IR text can write) grows frames without a backward jump
        'g:\ncall "g" 0\n',
        # branches that start themselves, several per instruction
        'g:\ncall_parallel "g" 0 "g" 0 "g" 0\n',
    ],
)
def test_a_signal_interrupts_runaway_recursion(ir):
    def handler(signum, frame):
        raise Alarm()

    # A first branch raises the alarm, then g's branch runs away in the same pass.
    interp = raviru.Interpreter(ir='call_parallel "alarm" 0 "g" 0\nalarm:\ncall "signal" 0\nreturn\n' + ir)
    interp.register_callable("signal", SignalAtPoll(signal.SIGALRM))
    old = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Alarm):
            interp.run()
    finally:
        signal.signal(signal.SIGALRM, old)
    with pytest.raises(VeskError, match="running"):
        interp.reset()  # the pass itself was cut short

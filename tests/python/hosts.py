"""Small host objects shared by the Python tests: they record what the interpreter asked."""
import _thread
import functools

import raviru

# Why a test that stores a compile error caused by a host exception is marked `leaks`: the error
# keeps the exception, whose traceback's frames hold the compiler, and the collector does not
# look into a compiler's stored errors.
COMPILE_ERROR_CYCLE = "a compile error keeps the host's exception, whose frames hold the compiler"


class Action(raviru.Callable):
    def __init__(self, log, name, polls):
        self.log, self.name, self.polls = log, name, polls

    def call(self):
        self.log.append(f"poll {self.name}")
        self.polls -= 1
        return self.polls <= 0

    def terminate(self):
        self.log.append(f"terminate {self.name}")


class Actions(raviru.CallableGenerator):
    """Every call is accepted; each action finishes after `polls` polls."""

    def __init__(self, log, name, polls=1):
        self.log, self.name, self.polls = log, name, polls

    def generate(self, args):
        self.log.append(f"generate {self.name}{tuple(args)!r}")
        return Action(self.log, self.name, self.polls)

    def check_syntax(self, args):
        pass


class Value(raviru.Prop):
    def __init__(self, log, name, value=0.0, settable=True):
        self.log, self.name, self.value, self.settable = log, name, value, settable

    def get(self):
        return self.value

    def set(self, value):
        self.log.append(f"set {self.name} {value!r}")
        self.value = value

    def is_settable(self):
        return self.settable


class Constant(raviru.Prop):
    """A settable property that always reads 1.0 and forgets what is written to it."""

    def get(self):
        return 1.0

    def set(self, value):
        pass

    def is_settable(self):
        return True


class SignalAtPoll(raviru.Callable, raviru.CallableGenerator):
    """An action whose poll signals the main thread and finishes. The poll runs no Python code
    (`call` is a C function), so the signal's handler runs at the next check after the host call:
    within a pass, the interpreter's own interrupt check."""

    def __init__(self, signum):
        self.call = functools.partial(_thread.interrupt_main, signum)

    def generate(self, args):
        return self

    def check_syntax(self, args):
        pass


def run_to_end(interp, limit=10_000):
    """Runs passes until the program is over; returns how many passes said there was more."""
    for passes in range(limit):
        if not interp.run():
            return passes
    raise AssertionError("the program did not end")

"""A pretend rover: an example host module for the `vesk` command and the language guide.

It simulates a small vehicle on a line, measured in passes rather than seconds, so that a script
behaves the same on every run:

Actions
    move DISTANCE;      drives DISTANCE units (negative: backwards) at $speed units a pass
    left; right;        turns a quarter, one pass
    wait PASSES;        does nothing for PASSES passes (also: wait PASSES passes;)
    scan PASSES;        scans the ground for PASSES passes, then sets $found
    beep;               beeps (prints "beep"), finishes at its first poll
    say VALUE...;       prints its values on one line, finishes at its first poll

Properties
    $speed              units a pass, settable, a number above 0 (starts at 1)
    $position           where the rover is (read only)
    $heading            "north", "east", "south" or "west" (read only)
    $battery            percent, 1 less for every pass spent moving (read only)
    $found              true once a scan has finished (settable, to clear it)

Use it with `vesk check SCRIPT --host examples/hosts/rover.py`, or from Python:
`rover.register(compiler)` registers a fresh rover on a `raviru.Compiler` or `raviru.Interpreter`.

A run saved by `vesk run --save` keeps the rover with it (`save_state`, `restore_state`), and
every action in progress goes on from where it was (`save` and `resume`): resumed with
`--resume`, the run ends exactly as it would have without the break.
"""

import math

import raviru

HEADINGS = ["north", "east", "south", "west"]


class Rover:
    def __init__(self):
        self.position = 0.0
        self.speed = 1.0
        self.heading = 0
        self.battery = 100.0
        self.found = False


def expect_values(args, what, count=None):
    """Checks at compile time that a call has only values, and `count` of them if given."""
    if any(a.is_word() for a in args) or (count is not None and len(args) != count):
        raise ValueError(f"usage: {what}")


# Actions: one Callable per running instance, made by its CallableGenerator.


class Move(raviru.Callable):
    def __init__(self, rover, distance):
        self.rover, self.left = rover, distance

    def call(self):
        step = math.copysign(min(abs(self.left), self.rover.speed), self.left)
        self.rover.position += step
        self.rover.battery -= 1
        self.left -= step
        return self.left == 0

    def save(self):
        return self.left  # the distance still to go: what was driven stays driven


class MoveGen(raviru.CallableGenerator):
    def __init__(self, rover):
        self.rover = rover

    def check_syntax(self, args):
        expect_values(args, "move DISTANCE;", 1)

    def generate(self, args):
        distance = args[0]
        if not isinstance(distance, float) or not math.isfinite(distance):
            raise TypeError(f"move needs a finite number, not {distance!r}")
        return Move(self.rover, distance)

    def resume(self, args, saved):
        return Move(self.rover, float(saved))


class Turn(raviru.Callable, raviru.CallableGenerator):
    """Turns a quarter; takes one pass. Both the generator and its callable: a turn keeps no state."""

    def __init__(self, rover, quarters):
        self.rover, self.quarters = rover, quarters

    def check_syntax(self, args):
        expect_values(args, "left; right;", 0)

    def generate(self, args):
        return self

    def call(self):
        self.rover.heading = (self.rover.heading + self.quarters) % 4
        return True


class Countdown(raviru.Callable):
    """Finishes at its `passes`-th poll; `done` runs then."""

    def __init__(self, passes, done=None):
        self.left, self.done = passes, done

    def call(self):
        self.left -= 1
        if self.left > 0:
            return False
        if self.done:
            self.done()
        return True

    def save(self):
        # A restored run (`vesk run --save`, then `--resume`) waits only the passes still to go.
        return self.left


class WaitGen(raviru.CallableGenerator):
    def check_syntax(self, args):
        # `wait 3;` or, to read better, `wait 3 passes;`: words are checked here, at compile time,
        # and never reach generate(), which gets the values only.
        if len(args) == 2 and args[1].matches_word("passes"):
            args = args[:1]
        expect_values(args, "wait PASSES; or wait PASSES passes;", 1)

    def generate(self, args):
        return Countdown(int(args[0]))

    def resume(self, args, saved):
        return Countdown(int(saved))


class ScanGen(raviru.CallableGenerator):
    def __init__(self, rover):
        self.rover = rover

    def check_syntax(self, args):
        expect_values(args, "scan PASSES;", 1)

    def generate(self, args):
        return Countdown(int(args[0]), self.found)

    def resume(self, args, saved):
        return Countdown(int(saved), self.found)

    def found(self):
        self.rover.found = True


class Say(raviru.Callable, raviru.CallableGenerator):
    """Both the generator and its one callable: saying takes one pass and keeps no state."""

    def check_syntax(self, args):
        expect_values(args, "say VALUE...;")

    def generate(self, args):
        print(" ".join(text(a) for a in args), flush=True)
        return self

    def call(self):
        return True


class Beep(Say):
    def check_syntax(self, args):
        expect_values(args, "beep;", 0)

    def generate(self, args):
        print("beep", flush=True)
        return self


def text(value):
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    if value is None:
        return "nil"
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


# Properties.


class Field(raviru.Prop):
    """A property that reads (and, when settable, writes) one attribute of the rover."""

    def __init__(self, rover, attr, settable=False, check=None):
        self.rover, self.attr, self.settable, self.check = rover, attr, settable, check

    def get(self):
        value = getattr(self.rover, self.attr)
        return HEADINGS[value] if self.attr == "heading" else value

    def set(self, value):
        if self.check:
            self.check(value)
        setattr(self.rover, self.attr, value)

    def is_settable(self):
        return self.settable


def positive_number(value):
    if isinstance(value, bool) or not isinstance(value, float) or not value > 0:
        raise ValueError(f"$speed must be a number above 0, not {text(value)}")


def register(target):
    """Registers a fresh rover's actions and properties on a Compiler or an Interpreter; returns
    the rover, which `save_state` and `restore_state` are handed."""
    rover = Rover()
    target.register_callable("move", MoveGen(rover))
    target.register_callable("left", Turn(rover, -1))
    target.register_callable("right", Turn(rover, 1))
    target.register_callable("wait", WaitGen())
    target.register_callable("scan", ScanGen(rover))
    target.register_callable("say", Say())
    target.register_callable("beep", Beep())
    target.register_property("speed", Field(rover, "speed", settable=True, check=positive_number))
    target.register_property("position", Field(rover, "position"))
    target.register_property("heading", Field(rover, "heading"))
    target.register_property("battery", Field(rover, "battery"))
    target.register_property("found", Field(rover, "found", settable=True))
    return rover


def save_state(rover):
    """The rover as a run saved by `vesk run --save` keeps it: a dict JSON can hold."""
    return vars(rover).copy()


def restore_state(rover, saved):
    """Puts a fresh rover back where the saved run left it (`vesk run --resume`)."""
    for name in vars(rover):
        if name in saved:
            setattr(rover, name, saved[name])

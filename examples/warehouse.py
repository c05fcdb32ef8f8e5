"""A warehouse robot driven by a Vesk script: the host demo.

The robot's actions take several passes (moving, lifting); its properties are its position,
battery and speed. The host calls run() again and again, one pass per tick, and prints which
action started, finished or was terminated at which pass.
"""
import time

import raviru

SCRIPT = """
use $position;
use $battery;
use $speed;

# A word parameter: callers write `go to X`.
group go to $x {
    $speed = 2;
    move $x;
}

group fetch shelf $n {
    go to $n * 10;
    parallel { lift 2; beep; }
    lower;
}

$round = 1;
while $round <= 3 {
    # Each fetch races a timeout: a slow fetch is cut short.
    race { fetch shelf $round * $round; timeout 12; }
    if $battery < 60 { go to 0; charge; }
    $round += 1;
}

group __end { $speed = 0; beep; }
"""


class Robot:
    def __init__(self):
        self.position, self.battery, self.speed, self.pass_no = 0.0, 100.0, 0.0, 0

    def say(self, text):
        print(f"pass {self.pass_no:3}  {text}")


class Action(raviru.Callable):
    """Finishes when `step` says so; reports its start, its end and a termination."""

    def __init__(self, robot, label, step):
        self.robot, self.label, self.step, self.started = robot, label, step, False

    def call(self):
        if not self.started:
            self.started = True
            self.robot.say(f"{self.label} started")
        if self.step():
            self.robot.say(f"{self.label} finished")
            return True
        return False

    def terminate(self):
        self.robot.say(f"{self.label} terminated")


class Kind(raviru.CallableGenerator):
    """One action name: `make(robot, *values)` returns the step function of a new action."""

    def __init__(self, robot, name, values, make):
        self.robot, self.name, self.values, self.make = robot, name, values, make

    def check_syntax(self, args):
        assert len(args) == self.values and all(a.is_value() for a in args), f"{self.name} takes {self.values} value(s)"

    def generate(self, args):
        label = f"{self.name}({', '.join(f'{a:g}' for a in args)})" if args else self.name
        return Action(self.robot, label, self.make(self.robot, *args))


def move(robot, target):
    def step():
        delta = max(-robot.speed, min(robot.speed, target - robot.position))
        robot.position += delta
        robot.battery -= abs(delta)
        return robot.position == target
    return step


def lasting(passes):
    left = [passes]
    def step():
        left[0] -= 1
        return left[0] <= 0
    return step


def charge(robot):
    def step():
        robot.battery = min(100.0, robot.battery + 25)
        return robot.battery >= 100
    return step


class Reading(raviru.Prop):
    def __init__(self, robot, attr, settable):
        self.robot, self.attr, self.settable = robot, attr, settable

    def get(self):
        return getattr(self.robot, self.attr)

    def set(self, value):
        setattr(self.robot, self.attr, value)
        self.robot.say(f"{self.attr} := {value:g}")

    def is_settable(self):
        return self.settable


def main(tick=0.01):
    robot = Robot()
    compiler = raviru.Compiler()
    kinds = [
        ("move", 1, move),
        ("lift", 1, lambda r, n: lasting(n)),
        ("lower", 0, lambda r: lasting(2)),
        ("beep", 0, lambda r: lasting(1)),
        ("timeout", 1, lambda r, n: lasting(n)),
        ("charge", 0, charge),
    ]
    for name, values, make in kinds:
        compiler.register_callable(name, Kind(robot, name, values, make))
    for attr, settable in (("position", False), ("battery", False), ("speed", True)):
        compiler.register_property(attr, Reading(robot, attr, settable))
    if not compiler.compile(SCRIPT):
        compiler.print_errors()
        return 1
    interpreter = compiler.into_interpreter()
    try:
        while True:
            robot.pass_no += 1
            if not interpreter.run():
                break
            time.sleep(tick)
    except KeyboardInterrupt:
        robot.say("stopped by the user")
        interpreter.stop()
    robot.say(f"done at position {robot.position:g} with battery {robot.battery:g}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

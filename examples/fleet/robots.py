"""The warehouse's robots: the host of the fleet example, and of the fleet's test.

Every robot runs one mission script (`mission(key)`): a few trips, each fetching from a shelf
while a timeout runs beside it, a scan of what it carries, and parking when the mission is over.
Everything is measured in passes, so a mission does the same on every run, on any machine.

Actions
    fetch shelf N;   drives to shelf N and back: N passes. Resumed exactly after a restart.
    wait N;          N passes. Resumed exactly after a restart.
    scan N;          N passes. No save/resume: after a restart a scan in progress starts over.
    park;            2 passes. No save/resume.

Properties
    $carried         how many fetches finished (read only)
    $lamp            a settable string

`factory(key, target, saved)` is the fleet's factory: it registers a robot's actions and properties
on `target`; the robot's `save()` goes into every checkpoint, its `result()` is the mission's result.
Each robot keeps a log of what it did: ("start", action, values...), ("done", action),
("terminated", action), ("set", property, value), and ("restored",) where a restart took it up.
"""

import random

import raviru


def mission(key):
    """The script of robot `key`: three trips of its own."""
    rng = random.Random(key)
    trips = "\n".join(
        f"""
    if $trip == {trip} {{
        race {{ fetch shelf {rng.randint(2, 12)}; wait {rng.randint(4, 10)}; }}
        scan {rng.randint(1, 4)};
    }}"""
        for trip in (1, 2, 3)
    )
    return f"""
use $carried;
use $lamp;

group __end {{
    $lamp = "off";
    park;
}}

$lamp = "on";
$trip = 1;
while $trip <= 3 {{{trips}
    $trip += 1;
}}
"""


class Robot:
    def __init__(self, saved=None):
        saved = saved or {}
        self.carried = saved.get("carried", 0)
        self.lamp = saved.get("lamp", "off")
        self.log = list(saved.get("log", []))
        if saved:
            self.log.append(("restored",))

    def save(self):
        return {"carried": self.carried, "lamp": self.lamp, "log": self.log}

    def result(self):
        return {"carried": self.carried, "log": self.log}


class Steps(raviru.Callable):
    """An action that takes `left` passes; `resumable` ones save how many are left."""

    def __init__(self, robot, name, left, on_done=None):
        self.robot, self.name, self.left, self.on_done = robot, name, int(left), on_done

    def call(self):
        self.left -= 1
        if self.left > 0:
            return False
        self.robot.log.append(("done", self.name))
        if self.on_done is not None:
            self.on_done()
        return True

    def terminate(self):
        self.robot.log.append(("terminated", self.name))


class Resumable(Steps):
    def save(self):
        return self.left


class Action(raviru.CallableGenerator):
    def __init__(self, robot, name, usage, passes, on_done=None):
        self.robot, self.name, self.usage, self.passes, self.on_done = robot, name, usage, passes, on_done

    def check_syntax(self, args):
        words = [a for a in args if a.is_word()]
        values = [a for a in args if a.is_value()]
        wanted = self.usage.split()[1:-1] if self.usage.count(" ") > 1 else []
        if len(values) != (1 if "N" in self.usage else 0) or len(words) != len(wanted) or not all(
            w.matches_word(name) for w, name in zip(words, wanted)
        ):
            raise ValueError(f"usage: {self.usage}")

    def generate(self, args):
        self.robot.log.append(("start", self.name, *args))
        return Steps(self.robot, self.name, self.passes(args), self.on_done)


class ResumableAction(Action):
    def generate(self, args):
        self.robot.log.append(("start", self.name, *args))
        return Resumable(self.robot, self.name, self.passes(args), self.on_done)

    def resume(self, args, saved):
        return Resumable(self.robot, self.name, saved, self.on_done)


class Carried(raviru.Prop):
    def __init__(self, robot):
        self.robot = robot

    def get(self):
        return self.robot.carried

    def is_settable(self):
        return False


class Lamp(raviru.Prop):
    def __init__(self, robot):
        self.robot = robot

    def get(self):
        return self.robot.lamp

    def set(self, value):
        self.robot.lamp = value
        self.robot.log.append(("set", "lamp", value))

    def is_settable(self):
        return True


def factory(key, target, saved):
    robot = Robot(saved)

    def fetched():
        robot.carried += 1

    target.register_callable("fetch", ResumableAction(robot, "fetch", "fetch shelf N;", lambda a: a[0], fetched))
    target.register_callable("wait", ResumableAction(robot, "wait", "wait N;", lambda a: a[0]))
    target.register_callable("scan", Action(robot, "scan", "scan N;", lambda a: a[0]))
    target.register_callable("park", Action(robot, "park", "park;", lambda a: 2))
    target.register_property("carried", Carried(robot))
    target.register_property("lamp", Lamp(robot))
    return robot

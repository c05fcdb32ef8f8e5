"""A deterministic host for the save-and-restore tests, and the process that restores.

Every event a host can see goes to one log, in order: actions started, finished and terminated,
and property writes. Two kinds of action:

- with hooks: `act N tag` finishes at its N-th poll; `save` returns the polls made so far and
  `resume` continues from there, so a restored run finishes it at the same pass;
- without hooks: `act N tag` finishes at the first poll where the world's clock (the pass number,
  which goes on across a restart as real time would) is a multiple of N. Restarted, it is started
  once more and still finishes at the same pass.

Run as a script (`python durable_host.py hooks|plain DIR`), it restores every DIR/*.state into a
fresh interpreter with fresh host objects, runs it to its end and writes the events to
DIR/*.events (JSON), the pass count to restart from being in the name (`k.state`).
"""
from __future__ import annotations

import json
import sys
from pathlib import Path

import raviru


class World:
    def __init__(self, clock=0):
        self.clock = clock
        self.log: list[list] = []


class CountedAction(raviru.Callable):
    def __init__(self, world, args, done=0):
        self.world, self.args, self.done = world, args, done

    def call(self):
        self.done += 1
        if self.done < self.args[0]:
            return False
        self.world.log.append(["finish", *self.args])
        return True

    def terminate(self):
        self.world.log.append(["terminate", *self.args])

    def save(self):
        return self.done


class ClockAction(raviru.Callable):
    def __init__(self, world, args):
        self.world, self.args = world, args

    def call(self):
        if self.world.clock % self.args[0]:
            return False
        self.world.log.append(["finish", *self.args])
        return True

    def terminate(self):
        self.world.log.append(["terminate", *self.args])


class Generator(raviru.CallableGenerator):
    action = None  # the Callable class it makes

    def __init__(self, world):
        self.world = world

    def generate(self, args):
        self.world.log.append(["start", *args])
        return self.action(self.world, args)

    def check_syntax(self, args):
        pass


class Counted(Generator):
    action = CountedAction

    def resume(self, args, saved):
        return CountedAction(self.world, args, saved)


class Clocked(Generator):
    action = ClockAction


class Out(raviru.Prop):
    def __init__(self, world):
        self.world = world

    def get(self):
        return None

    def set(self, value):
        self.world.log.append(["set", value])

    def is_settable(self):
        return True


def attach(target, world, hooks):
    target.register_callable("act", (Counted if hooks else Clocked)(world))
    target.register_property("out", Out(world))


def compile_script(source, world, hooks):
    compiler = raviru.Compiler()
    attach(compiler, world, hooks)
    assert compiler.compile(source), source
    return compiler.into_interpreter()


def run(interpreter, world, passes=None):
    """Runs `passes` passes (all when None); whether the program is still running."""
    while passes is None or passes > 0:
        world.clock += 1
        if not interpreter.run():
            return False
        if passes is not None:
            passes -= 1
    return True


def restore_all(hooks, folder):
    for path in sorted(Path(folder).glob("*.state")):
        k = int(path.stem)
        world = World(clock=k)
        interpreter = raviru.Interpreter.restore(path.read_bytes())
        attach(interpreter, world, hooks)
        run(interpreter, world)
        path.with_suffix(".events").write_text(json.dumps(world.log))


if __name__ == "__main__":
    restore_all(sys.argv[1] == "hooks", sys.argv[2])

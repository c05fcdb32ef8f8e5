"""Faulty hosts for the fleet's tests: the warehouse's robots (examples/fleet/robots.py) with one
fault each. Factories are instances of module-level classes, so that Ray's workers import them from
here (the tests put this directory on their PYTHONPATH)."""

import os
import signal

import raviru
import robots


class RaisesFor:
    """A factory that raises for one key."""

    def __init__(self, key):
        self.key = key

    def __call__(self, key, target, saved):
        if key == self.key:
            raise RuntimeError(f"no robot for {key!r}")
        return robots.factory(key, target, saved)


class CrashesOnRestore:
    """A factory whose process dies when it restores one key (a host crashing in native code)."""

    def __init__(self, key):
        self.key = key

    def __call__(self, key, target, saved):
        if key == self.key and saved is not None:
            os._exit(3)
        return robots.factory(key, target, saved)


class _KillingRobot(robots.Robot):
    marker = ""

    def save(self):
        # The first checkpoint after the marker file is gone kills the process in its middle: some
        # scripts of the shard are saved, the others not, none written.
        self.saves = getattr(self, "saves", 0) + 1
        if self.marker and self.saves == 3 and not os.path.exists(self.marker):
            open(self.marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return super().save()


class KillsDuringCheckpoint:
    """A factory whose robot `key` kills its process while the shard builds a checkpoint after
    its third checkpoint (once: a file `marker` remembers it)."""

    def __init__(self, key, marker):
        self.key, self.marker = key, marker

    def __call__(self, key, target, saved):
        robot = robots.factory(key, target, saved)
        if key == self.key:
            robot.__class__ = _KillingRobot
            robot.marker = self.marker
        return robot


class _Unstorable(robots.Robot):
    def save(self):
        return {**super().save(), "socket": object()}


class UnstorableSave:
    """A factory whose robot `key` returns from save() what JSON cannot hold."""

    def __init__(self, key):
        self.key = key

    def __call__(self, key, target, saved):
        robot = robots.factory(key, target, saved)
        if key == self.key:
            robot.__class__ = _Unstorable
        return robot


class _Crash(raviru.CallableGenerator):
    def check_syntax(self, args):
        if args:
            raise ValueError("usage: crash;")

    def generate(self, args):
        os._exit(3)  # a host dying in native code, in the middle of a pass


class WithCrash:
    """The robots' factory with one more action, `crash;`, that kills the process running it."""

    def __call__(self, key, target, saved):
        robot = robots.factory(key, target, saved)
        target.register_callable("crash", _Crash())
        return robot

"""A small machine for the debugger's tests: `move N;` takes two polls, `$speed` is a plain
property. Starting a move and setting the speed print a line, which the debugger sends to the
client as output: a test counts them to see that a replay asks the host nothing."""

import raviru

class Move(raviru.Callable):
    def __init__(self):
        self.polls = 0

    def call(self):
        self.polls += 1
        return self.polls >= 2


class Moves(raviru.CallableGenerator):
    def check_syntax(self, args):
        if len(args) != 1 or not args[0].is_value():
            raise ValueError("usage: move N;")

    def generate(self, args):
        print(f"move {args[0]:g}")
        return Move()


class Speed(raviru.Prop):
    def __init__(self):
        self.value = 5

    def get(self):
        return self.value

    def set(self, value):
        print(f"speed = {value:g}")
        self.value = value

    def is_settable(self):
        return True


def register(target):
    target.register_callable("move", Moves())
    target.register_property("speed", Speed())

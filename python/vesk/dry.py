"""Dry runs: a script exercised with no machine attached.

Every native action keeps its host's `check_syntax`, so the script is checked exactly as for a real
run, but its instances never reach the host: each finishes at its N-th poll. Properties keep their
host's `is_settable` and hold their values in memory; the first read takes the host's value once
(or nil when the host's `get` raises), and writes never reach the host.
"""

from __future__ import annotations

import raviru

_UNREAD = object()


class DryCallable(raviru.Callable):
    def __init__(self, passes: int):
        self._left = passes

    def call(self):
        self._left -= 1
        return self._left <= 0

    def save(self):
        return self._left


class DryGenerator(raviru.CallableGenerator):
    def __init__(self, inner: raviru.CallableGenerator, passes: int):
        self._inner, self._passes = inner, passes

    def check_syntax(self, args):
        return self._inner.check_syntax(args)

    def generate(self, args):
        return DryCallable(self._passes)

    def resume(self, args, saved):
        return DryCallable(saved if isinstance(saved, int) else self._passes)


class DryProp(raviru.Prop):
    def __init__(self, inner: raviru.Prop):
        self._inner = inner
        self._value = _UNREAD

    def get(self):
        if self._value is _UNREAD:
            try:
                self._value = self._inner.get()
            except Exception:  # noqa: BLE001 - a host that cannot answer without its machine
                self._value = None
        return self._value

    def set(self, value):
        self._value = value

    def is_settable(self):
        return self._inner.is_settable()


def dry(passes: int = 1):
    """The two wrap functions for `compile_script` that make a run dry."""
    if passes < 1:
        raise ValueError("an action needs at least one pass")
    return (lambda name, gen: DryGenerator(gen, passes), lambda name, prop: DryProp(prop))


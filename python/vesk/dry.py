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

    # A saved dry run keeps the values, which live nowhere else.

    def saved(self):
        """The value held, or `_UNREAD` when the host's has not been read yet."""
        return self._value

    def restore(self, value) -> None:
        self._value = value


def dry(passes: int = 1, props: dict | None = None):
    """The two wrap functions for `compile_script` that make a run dry. `props`, when given, is
    filled with the stand-in properties by name, so that a saved run can keep their values."""
    if passes < 1:
        raise ValueError("an action needs at least one pass")

    def wrap_property(name, prop):
        wrapped = DryProp(prop)
        if props is not None:
            props[name] = wrapped
        return wrapped

    return (lambda name, gen: DryGenerator(gen, passes), wrap_property)


def saved_values(props: dict) -> dict:
    """The values the stand-in properties hold, by name (those never read are left out)."""
    return {name: prop.saved() for name, prop in props.items() if prop.saved() is not _UNREAD}


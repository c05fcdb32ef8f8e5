"""Every test runs under a leak check: the binding holds Python objects for the core (host
objects, argument lists, exceptions it re-raises later), and a reference it forgets keeps them
alive for good.

After a test passes, the objects the garbage collector tracks are counted by type (and, on a debug
build of Python, all references are counted); a type whose count rose above the highest count seen
so far has grown. A first run may grow for good reasons (caches, lazy imports, specialised code),
so a test that grew runs again: one run without growth clears it, while growth in each of
`RERUNS` runs in a row is a leak. This follows the reference-count checks that wrap greenlet's
tests. A test that keeps objects on purpose is marked `@pytest.mark.allocates("why")`; one that
may show a leak known and not fixed yet is marked `@pytest.mark.leaks("why")`, and its growth is
tolerated (the mark goes with the fix).
"""
import gc
import sys
from collections import Counter
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

RERUNS = 3


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "allocates(reason): the test keeps objects alive on purpose; it is not leak-checked"
    )
    config.addinivalue_line("markers", "leaks(reason): a known leak, not fixed yet; the check tolerates it")


class LeakCheck:
    def __init__(self):
        self.peaks = Counter()
        self.refs = None
        self.growth()  # the state before the test

    @staticmethod
    def _counts():
        counts = Counter()
        # By name, so that the counts hold no type alive (a test's own classes must be able to go).
        for kind, count in Counter(map(type, gc.get_objects())).items():
            counts[kind.__qualname__] += count
        counts.pop("frame", None)  # the checker's own, and pytest's
        return counts

    def growth(self):
        """What grew since the last call, as text ("type +n ..."); empty if nothing did. Text,
        since the garbage collector does not track strings: the result is not counted itself."""
        gc.collect()
        grown = {}
        for name, count in self._counts().items():
            if count > self.peaks[name]:
                grown[name] = count - self.peaks[name]
                self.peaks[name] = count
        if hasattr(sys, "gettotalrefcount"):  # debug builds: non-tracked objects count too
            refs = sys.gettotalrefcount()
            if self.refs is not None and refs > self.refs:
                grown["references"] = refs - self.refs
            self.refs = refs if self.refs is None else max(self.refs, refs)
        return " ".join(f"{name} +{n}" for name, n in sorted(grown.items()))


# The innermost wrapper: only the test itself runs between the two counts.
@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_call(item):
    # Hypothesis keeps records of every run of its tests.
    if item.get_closest_marker("allocates") or item.get_closest_marker("hypothesis"):
        return (yield)
    check = LeakCheck()
    result = yield  # a failing test fails as itself, unchecked
    grown = check.growth()
    runs = 0
    while grown and runs < RERUNS:
        item.runtest()
        grown = check.growth()
        runs += 1
    if grown and not item.get_closest_marker("leaks"):
        raise AssertionError(f"objects leaked in each of {RERUNS} runs after the first; the last: {grown}")
    return result

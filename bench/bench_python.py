"""Benchmarks of the module from Python, each printed beside peers measured in the same run.

1. A counting loop written as a Vesk script, against the same loop in CPython.
2. 1,000 branches of one parallel block, each polling a Python action that finishes after 100
   polls, against two floors (the same polls as bare method calls in a Python loop, and the C
   loop any C or C++ scheduler would be at best, bench/c_floor.c), hand-written round-robin
   schedulers over generators, and asyncio tasks.

Usage: python bench/bench_python.py   (with raviru installed)
"""
import asyncio
import collections
import operator
import statistics
import sys
import time
from pathlib import Path

import raviru

sys.path.insert(0, str(Path(__file__).parent))
import c_floor  # noqa: E402

C_FLOOR = c_floor.load()

LOOP_N = 10_000_000
BRANCHES = 1_000
POLLS = 100


def alternating_medians(fns, rounds):
    """Median time of each function, the functions alternating round by round so that a
    disturbance of the machine falls on all of them alike."""
    times = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ---- 1. counting loop ----------------------------------------------------------------------

def count(n):
    i = 0
    while i < n:
        i += 1
    return i


def vesk_loop():
    c = raviru.Compiler()
    assert c.compile(f"$i = 0; while $i < {LOOP_N} {{ $i += 1; }}")
    interp = c.into_interpreter()
    return lambda: [interp.reset(), interp.run()]


# ---- 2. many polled actions ----------------------------------------------------------------

class Act(raviru.Callable):
    __slots__ = ("left",)

    def __init__(self):
        self.left = POLLS

    def call(self):
        self.left -= 1
        return self.left <= 0


class Acts(raviru.CallableGenerator):
    def generate(self, args):
        return Act()

    def check_syntax(self, args):
        pass


def vesk_parallel():
    c = raviru.Compiler()
    c.register_callable("act", Acts())
    assert c.compile("parallel {" + " act;" * BRANCHES + " }")
    interp = c.into_interpreter()

    def run():
        interp.reset()
        while interp.run():
            pass
    return run


def floor_python():
    actions = [Act() for _ in range(BRANCHES)]
    for _ in range(POLLS):
        for a in actions:
            a.call()


def floor_c_scheduler():
    """The same polls from C: the class's function taken once and called with vectorcall for each
    action, pass by pass, keeping the unfinished ones."""
    actions = [Act() for _ in range(BRANCHES)]
    assert C_FLOOR.poll(Act.call, actions) == POLLS


def floor_c_loop():
    actions = [Act() for _ in range(BRANCHES)]
    poll = operator.methodcaller("call")
    for _ in range(POLLS):
        collections.deque(map(poll, actions), 0)


def scheduler_resume_when_done():
    """Round robin over generators; a generator is resumed only when its action is done."""
    def task(action):
        yield action
    tasks = collections.deque()
    for _ in range(BRANCHES):
        t = task(Act())
        tasks.append((t, next(t)))
    while tasks:
        for _ in range(len(tasks)):
            t, action = tasks.popleft()
            if action.call():
                try:
                    tasks.append((t, t.send(None)))
                except StopIteration:
                    pass
            else:
                tasks.append((t, action))


def scheduler_generators_poll():
    """Round robin over generators that poll their own action."""
    def task():
        action = Act()
        while not action.call():
            yield
    tasks = collections.deque(task() for _ in range(BRANCHES))
    while tasks:
        for _ in range(len(tasks)):
            t = tasks.popleft()
            try:
                next(t)
                tasks.append(t)
            except StopIteration:
                pass


def asyncio_tasks():
    async def task():
        action = Act()
        while not action.call():
            await asyncio.sleep(0)

    async def main():
        await asyncio.gather(*(task() for _ in range(BRANCHES)))
    asyncio.run(main())


def main():
    python = f"CPython {sys.version_info.major}.{sys.version_info.minor}"
    vesk = best_of(vesk_loop()) * 1e9 / LOOP_N
    peer = best_of(lambda: count(LOOP_N)) * 1e9 / LOOP_N
    print(f"counting loop, {LOOP_N} iterations (Vesk script through run())")
    print(f"  vesk          {vesk:8.2f} ns/iter")
    print(f"  {python:13} {peer:8.2f} ns/iter")
    print(f"  ratio         {peer / vesk:8.2f}x faster than CPython")

    polls = BRANCHES * POLLS
    rows = [
        ("vesk parallel", vesk_parallel()),
        ("floor, Python loop", floor_python),
        ("floor, C scheduler", floor_c_scheduler),
        ("floor, C loop", floor_c_loop),
        ("generators, resumed when done", scheduler_resume_when_done),
        ("generators polling their action", scheduler_generators_poll),
        ("asyncio tasks", asyncio_tasks),
    ]
    print(f"{BRANCHES} parallel branches x {POLLS} polls of a Python action")
    # Rows measured one after the other would each meet the machine in another mood: they take
    # their rounds in turn instead (about 4 s in all, asyncio's most of it).
    results = {name: seconds * 1e9 / polls for name, seconds in alternating_medians(dict(rows), 21).items()}
    floor = results["floor, Python loop"]
    c = results["floor, C scheduler"]
    for name, ns in results.items():
        print(f"  {name:34} {ns:8.1f} ns/poll  {ns / floor:5.2f}x the Python floor  {ns / c:5.2f}x the C floor")


if __name__ == "__main__":
    main()

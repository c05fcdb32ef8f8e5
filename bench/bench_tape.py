"""Tapes: what recording costs, how small a tape is, and how fast a replay runs.

1,000 strands x 100 polls of a Python action (bench_python.py's benchmark): the run alone, the run
recorded on a tape (keyframes at the start only, and every 10 passes), then the tape's bytes per
poll and per recorded event, keyframes aside, and a replay of the tape against the live run.

Usage: python bench/bench_tape.py   (with raviru and vesk importable)
"""
import os
import tempfile
import time

import raviru
from vesk import tape

BRANCHES, POLLS = 1_000, 100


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


def interpreter():
    c = raviru.Compiler()
    c.register_callable("act", Acts())
    assert c.compile("parallel {" + " act;" * BRANCHES + " }")
    return c.into_interpreter()


def best(fns, rounds=15, clock=time.perf_counter):
    """The best time of each function, run in turns: on a shared machine every one of them meets
    the same spells of load, so that their ratios hold even when the times do not."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, t in zip(fns, times):
            t0 = clock()
            fn()
            t.append(clock() - t0)
    return [min(t) for t in times]


def main():
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "bench.tape")

    def live():
        i = interpreter()
        while i.run():
            pass

    def recorded(every):
        def go():
            i = interpreter()
            rec = tape.Recorder(i, path, every=every)
            while rec.run():
                pass
            rec.close("finished")
        return go

    recorded(10_000)()
    t = tape.Tape.read(path)
    keyframes = sum(len(tape.frame(tape.KEYFRAME, k.encode())) for k in t.keyframes)
    size = os.path.getsize(path)
    events = sum(len(r.events) for r in t.passes)
    polls = BRANCHES * POLLS
    cases = [live, recorded(10_000), recorded(10), lambda: tape.replay(t)]
    base, rec_once, rec_often, replayed = best(cases)
    # The process's own CPU time too: what other processes of a busy machine take is left out.
    cpu = best(cases, clock=time.process_time)
    print(f"{BRANCHES:,} strands x {POLLS} polls of a Python action")
    def row(name, wall, cpu_time, base_wall, base_cpu, ratio=False):
        if ratio:
            return (f"  {name:31}{wall * 1e3:8.2f} ms   {base_wall / wall:.1f}x the live run   "
                    f"(CPU time {cpu_time * 1e3:.2f} ms, {base_cpu / cpu_time:.1f}x)")
        change = f"{100 * (wall / base_wall - 1):+.1f} %   (CPU time {cpu_time * 1e3:.2f} ms, " \
                 f"{100 * (cpu_time / base_cpu - 1):+.1f} %)" if wall is not base_wall else \
                 f"        (CPU time {cpu_time * 1e3:.2f} ms)"
        return f"  {name:31}{wall * 1e3:8.2f} ms   {change}"

    print(row("live run", base, cpu[0], base, cpu[0]))
    print(row("recorded (one keyframe)", rec_once, cpu[1], base, cpu[0]))
    print(row("recorded (keyframe / 10 passes)", rec_often, cpu[2], base, cpu[0]))
    print(f"  tape: {size:,} bytes, keyframes {keyframes:,}; without them {(size - keyframes) / polls:.3f} B per poll "
          f"answer, {(size - keyframes) / events:.1f} B per recorded event ({events:,} events)")
    print(row("replay", replayed, cpu[3], base, cpu[0], ratio=True))

if __name__ == "__main__":
    main()

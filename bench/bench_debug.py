"""What the debugger costs a run with no breakpoint set.

A script of 50 strands, each looping 200 times over a few lines with a one-poll action in each
turn, run to its end four ways:
- `vesk run`: plain passes, no trace hook;
- `vesk run` with the trace hook (`--log`'s recorder listening to every event);
- the same hook told of every line too (`set_trace(..., lines=True)`), a hook's least cost per line;
- `vesk debug` attached with no breakpoint: the engine's own hook on every line, and the run
  recorded on a tape (keyframes every 50 passes) for stepping back;
- `vesk debug` with a breakpoint on a line the run never reaches: every line is looked up in the
  adapter, none goes to the editor.
Each is compared with the second.

Usage: python bench/bench_debug.py   (with raviru and vesk importable)
"""
import io
import statistics
import threading
import time

import raviru
from vesk.debugger import Engine, Launch
from vesk.record import Recorder

SCRIPT = """\
group lane $n {
    $i = 0;
    while $i < $n {
        step;
        $x = $i * 2;
        $i = $i + 1;
    }
}
$k = 0;
parallel { %s }
if $k > 0 {
    $k = 2;
}
""" % " ".join(["lane 200;"] * 50)


class Step(raviru.Callable, raviru.CallableGenerator):
    __slots__ = ()

    def check_syntax(self, args):
        pass

    def generate(self, args):
        return self

    def call(self):
        return True


def interpreter():
    c = raviru.Compiler()
    c.register_callable("step", Step())
    assert c.compile(SCRIPT), c.errors
    return c.into_interpreter()


def plain():
    i = interpreter()
    while i.run():
        pass


def logged():
    i = interpreter()
    rec = Recorder(stream=io.StringIO())
    i.set_trace(rec.trace)
    while True:
        rec.begin_pass()
        if not i.run():
            break
        rec.end_pass(i)


def lines_hook():
    i = interpreter()
    i.set_trace(lambda event, strand, detail: None, lines=True)
    while i.run():
        pass


def debugged(lines=()):
    done = threading.Event()
    engine = Engine(Launch(SCRIPT, make_interpreter=interpreter, first=interpreter(), rate=0),
                    lambda name, body: done.set() if name == "terminated" else None,
                    lambda req, body, error: None)
    engine.set_line_breakpoints([{"line": n} for n in lines])
    engine.run_thread = threading.Thread(target=engine.run, daemon=True)
    engine.run_thread.start()
    done.wait()
    engine.post({"seq": 0, "command": "disconnect"})
    engine.run_thread.join()


def best(f, n=9):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


if __name__ == "__main__":
    base = None
    for name, f in [("vesk run", plain), ("vesk run, trace hook", logged), ("a hook on every line", lines_hook),
                    ("vesk debug, no breakpoint", debugged),
                    ("vesk debug, a breakpoint", lambda: debugged([SCRIPT.count("\n") - 1]))]:
        low, mid = best(f)
        if name == "vesk run, trace hook":
            base = low
        ratio = f"  {low / base:.2f}x the traced run" if base else ""
        print(f"{name:28} best {low * 1000:8.1f} ms  median {mid * 1000:8.1f} ms{ratio}")

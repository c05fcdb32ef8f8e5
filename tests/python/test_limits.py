"""The host stays in control: step and memory limits, interrupt() from a thread or a signal
handler, and a fair share of the GIL for the other threads while a pass runs long."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import raviru

LIMIT = 64 << 20
STEPS = 10_000_000


def vesk_error():
    try:
        raviru.Compiler().into_raw()
    except Exception as e:  # noqa: BLE001
        return type(e)


VeskError = vesk_error()


def interpreter(source):
    c = raviru.Compiler()
    assert c.compile(source), "compile failed"
    return c.into_interpreter()


def nesting(depth):
    """`depth` groups, each running the next twice side by side (a group is declared before use)."""
    groups = "".join(f"group g{i} {{ parallel {{ g{i + 1}; g{i + 1}; }} }}\n" for i in reversed(range(depth)))
    return f"group g{depth} {{ yield; }}\n" + groups + "g0;\n"


HOSTILE = {
    "string doubling": ("source", '$s = "x"; while true { $s = $s + $s; }', "MemoryLimit"),
    "40-deep parallel nesting": ("source", nesting(40), "MemoryLimit"),
    "recursion pushing strings": ("ir", 'call "g" 0\nreturn\ng:\npush "a string longer than the short room"\ncall "g" 0',
                                  "MemoryLimit"),
    "a loop that never yields": ("source", "$i = 0; while true { $i += 1; }", "StepLimit"),
    "an endless __end": ("source", "group __end { while true { yield; } }", "StepLimit"),
}

# Run in a child process, so that its resident memory is its own: the peak over the run, less
# what it held before, must stay within the limit and the slack (the allocator's and Python's).
CHILD = textwrap.dedent("""
    import json, resource, sys
    import raviru

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * resource.getpagesize()

    def peak():  # the high-water mark of this process's own memory (ru_maxrss keeps the parent's)
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    kind, text, limit, steps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if kind == "ir":
        interp = raviru.Interpreter(ir=text)
    else:
        c = raviru.Compiler()
        assert c.compile(text)
        interp = c.into_interpreter()
    interp.set_limits(steps=steps, memory=limit)
    fresh = interp.memory
    before = resident()
    error, kind = "", ""
    try:
        while interp.run():
            pass
    except Exception as e:
        error, kind = str(e), e.kind
    grew = peak() - before
    counted = interp.memory
    interp.stop()
    interp.reset()
    after_reset = interp.memory
    normal = raviru.Compiler()
    assert normal.compile("$n = 0; while $n < 1000 { $n += 1; } yield;")
    works = normal.into_interpreter()
    works.set_limits(steps=steps, memory=limit)
    print(json.dumps({"error": error, "kind": kind, "grew": grew, "counted": counted, "fresh": fresh,
                      "after_reset": after_reset, "normal": works.run()}))
""")

# The allocator's own overhead and Python's; under AddressSanitizer, whose allocator keeps freed
# blocks and pads every block, resident memory says nothing of the interpreter's.
SLACK = 4 << 20
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_scripts_end_with_their_limit_within_it(name):
    kind, text, error_kind = HOSTILE[name]
    done = subprocess.run([sys.executable, "-c", CHILD, kind, text, str(LIMIT), str(STEPS)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    limit_text = {"MemoryLimit": f"Memory limit of {LIMIT} bytes reached",
                  "StepLimit": f"Step limit of {STEPS} instructions reached"}[error_kind]
    assert result["kind"] == error_kind
    assert result["error"].startswith("[address ") and result["error"].endswith(limit_text)
    assert result["counted"] <= LIMIT
    if not SANITIZED:
        assert result["grew"] <= LIMIT + SLACK
    # stop() and reset() worked and gave every byte back; a normal script then runs.
    assert result["after_reset"] == result["fresh"]
    assert result["normal"] is True


class Started(raviru.Prop):
    """A property whose read tells the other threads that the pass reading it has begun."""

    def __init__(self):
        self.event = threading.Event()

    def get(self):
        self.event.set()
        return True

    def set(self, value):
        pass

    def is_settable(self):
        return False


def test_a_worker_thread_is_interrupted_while_the_main_thread_keeps_running():
    # One read as the pass begins, then a loop with no host call in it: only the pass itself
    # can hand the GIL over.
    started = Started()
    c = raviru.Compiler()
    c.register_property("started", started)
    assert c.compile("use $started; $seen = $started; while true { }")
    interp = c.into_interpreter()
    outcome = {}

    def work():
        try:
            interp.run()
        except VeskError as e:
            outcome["error"] = (e.kind, str(e))
            outcome["at"] = time.monotonic()

    worker = threading.Thread(target=work)
    worker.start()
    assert started.event.wait(timeout=60)  # the worker is inside run(), and stays there
    # The pass never yields, yet this thread gets its share of the GIL: it counts to the end
    # while the worker is still inside run().
    counted = 0
    for _ in range(200):
        counted += 1
        time.sleep(0)
    assert counted == 200 and worker.is_alive()
    with pytest.raises(RuntimeError, match="Already borrowed"):
        interp.set_limits(steps=1)  # not during a pass
    assert interp.memory > 0  # readable during a pass
    asked = time.monotonic()
    interp.interrupt()
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert outcome["error"][0] == "Interrupted" and outcome["error"][1].endswith("Interrupted by the host"), outcome
    print(f"interrupted after {1000 * (outcome['at'] - asked):.1f} ms")
    interp.stop()
    interp.reset()


def test_a_signal_handler_can_interrupt_the_pass():
    interp = interpreter("$i = 0; while true { $i += 1; }")
    old = signal.signal(signal.SIGALRM, lambda signum, frame: interp.interrupt())
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(VeskError, match=r"^\[address \d+\] Interrupted by the host"):
            interp.run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    interp.stop()
    interp.reset()


def test_an_interrupt_between_passes_ends_the_next_one_only():
    interp = interpreter("while true { yield; }")
    assert interp.run() is True
    interp.interrupt()
    with pytest.raises(VeskError, match="Interrupted"):
        interp.run()
    assert interp.run() is True


def test_each_run_and_stop_has_its_own_step_budget():
    # About ten instructions a pass; the end sequence, run by the last run(), needs thousands.
    interp = interpreter("$n = 0; while $n < 1000 { $n += 1; yield; }\n"
                         "group __end { $m = 0; while $m < 1000 { $m += 1; } }")
    interp.set_limits(steps=100)
    passes = 0
    with pytest.raises(VeskError, match=r"Step limit of 100 instructions reached"):
        while interp.run():
            passes += 1
    assert passes == 1000
    interp.reset()  # the end sequence was given up: the interpreter is Finished
    # A run() that spent its budget, then a stop() whose __end fits in a fresh one.
    spin = interpreter("group __end { $k = 0; while $k < 5 { $k += 1; } } while true { }")
    spin.set_limits(steps=100)
    with pytest.raises(VeskError, match="Step limit"):
        spin.run()
    spin.stop()
    spin.reset()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"steps": -1}, ValueError, "'steps' must be from 0"),
    ({"memory": 2 ** 64}, ValueError, "'memory' must be from 0"),
    ({"steps": 1.5}, TypeError, "'steps' must be int or None, not float"),
    ({"memory": True}, TypeError, "'memory' must be int or None, not bool"),
])
def test_set_limits_refuses_what_is_not_a_limit(kwargs, error, message):
    with pytest.raises(error, match=message):
        raviru.Interpreter().set_limits(**kwargs)
    with pytest.raises(TypeError):
        raviru.Interpreter().set_limits(10)  # keywords only


def test_memory_follows_the_data_and_is_read_only():
    interp = interpreter('$s = "a"; $n = 0; while $n < 20 { $s = $s + $s; $n += 1; } yield;')
    fresh = interp.memory
    assert interp.run() is True
    assert interp.memory >= fresh + (1 << 20)  # a 1 MB string is held
    interp.stop()
    interp.reset()
    assert interp.memory == fresh
    with pytest.raises(AttributeError):
        interp.memory = 0

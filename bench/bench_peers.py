"""Vesk beside the peer a Python host would otherwise embed: Lua 5.4 and LuaJIT through lupa,
and CPython itself, each measured in this run (median of alternating rounds).

Rows:
1. A counting loop: ns per iteration.
2. 1,000 strands x 100 polls of a Python action: ns per poll. Vesk runs one `parallel` block;
   Lua a coroutine per strand, resumed round-robin by a Lua loop; CPython's floor is a bare
   loop over the actions, and the C floor what any C or C++ scheduler pays at best: a C loop
   calling the class's `call` with vectorcall, pass by pass (bench/c_floor.c).
3. Bytes per strand waiting on a Python action: Vesk from the process's resident size, once
   with one action object shared by every strand (only the strand and its bookkeeping count)
   and once with a new action object per strand; Lua from its own allocator's count (a
   coroutine per strand, the action object shared).
4. Compile throughput, MB of source per second, of one generated program written in each
   language line for line (bench/peer_sources.py): Vesk's `Compiler.compile` (the host's
   `check_syntax` is a Python method, as it would be for a real host), Lua's `load`, and
   CPython's `compile()`.

Usage: python bench/bench_peers.py [BUILD_DIR]
(with raviru and lupa installed: pip install -r bench/requirements.txt; with a Release build
directory, the compile rows add the core's own figure from bench_compile, a C++ host)
"""
import ctypes
import gc
import subprocess
import sys
from pathlib import Path

import raviru

sys.path.insert(0, str(Path(__file__).parent))
import peer_sources  # noqa: E402
from bench_python import (  # noqa: E402
    BRANCHES, POLLS, Act, alternating_medians, count, floor_c_scheduler, floor_python, vesk_parallel)

try:
    from lupa import lua54
except ImportError:  # lupa is a benchmark-only dependency
    lua54 = None
try:
    from lupa import luajit21
except ImportError:
    luajit21 = None

LOOP_N = 5_000_000
WAITING = 100_000
ROUNDS = 5


def runtimes():
    found = {}
    if lua54 is not None:
        found["Lua 5.4"] = lua54.LuaRuntime
    if luajit21 is not None:
        found["LuaJIT"] = luajit21.LuaRuntime
    return found


# ---- 1. counting loop ----------------------------------------------------------------------

def loop_rows():
    c = raviru.Compiler()
    assert c.compile(f"$i = 0; while $i < {LOOP_N} {{ $i += 1; }}")
    interp = c.into_interpreter()
    fns = {"Vesk": lambda: [interp.reset(), interp.run()],
           f"CPython {sys.version_info.major}.{sys.version_info.minor}": lambda: count(LOOP_N)}
    for name, make in runtimes().items():
        lua = make()
        fns[name] = lua.eval(f"function() local i = 0; while i < {LOOP_N} do i = i + 1 end; return i end")
        if name == "Lua 5.4":
            fns[name + " (globals)"] = lua.eval(
                f"function() gi = 0; while gi < {LOOP_N} do gi = gi + 1 end; return gi end")
    return {k: v * 1e9 / LOOP_N for k, v in alternating_medians(fns, ROUNDS).items()}


# ---- 2. polls ------------------------------------------------------------------------------

LUA_SCHEDULER = """
function(make, n)
  local strands = {}
  for i = 1, n do
    strands[i] = coroutine.create(function()
      local act = make()
      while not act.call() do coroutine.yield() end
    end)
  end
  local live = n
  while live > 0 do
    live = 0
    for i = 1, n do
      local co = strands[i]
      if coroutine.status(co) ~= "dead" then
        coroutine.resume(co)
        if coroutine.status(co) ~= "dead" then live = live + 1 end
      end
    end
  end
end
"""


def poll_rows():
    # Vesk and its floor take milliseconds a round, the Lua schedulers a quarter of a second:
    # the ratio that matters gets many rounds of its own, the Lua rows a few.
    seconds = alternating_medians({"Vesk": vesk_parallel(), "C floor": floor_c_scheduler, "CPython floor": floor_python}, 21)
    lua = {}
    for name, make in runtimes().items():
        run = make().eval(LUA_SCHEDULER)
        lua[name] = lambda run=run: run(Act, BRANCHES)
    seconds.update(alternating_medians(lua, 3))
    return {k: v * 1e9 / (BRANCHES * POLLS) for k, v in seconds.items()}


# ---- 3. bytes per waiting strand ------------------------------------------------------------

def release_free_heap():
    """Gives the C heap's free pages back to the system (glibc), so that the memory a compile
    freed does not serve the strands unseen: what they take then shows in the resident size."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class Never(raviru.Callable):
    def call(self):
        return False


class Nevers(raviru.CallableGenerator):
    def __init__(self, shared):
        self.one = Never() if shared else None

    def generate(self, args):
        return self.one or Never()

    def check_syntax(self, args):
        pass


def vesk_bytes_per_strand(shared):
    c = raviru.Compiler()
    c.register_callable("wait", Nevers(shared))
    assert c.compile("parallel {" + " wait;" * WAITING + " }")
    interp = c.into_interpreter()
    del c
    gc.collect()
    release_free_heap()
    before = resident_bytes()
    assert interp.run()
    after = resident_bytes()
    interp.stop()
    return (after - before) / WAITING


def lua_bytes_per_strand(make):
    lua = make()
    measure = lua.eval("""
    function(act, n)
      collectgarbage(); collectgarbage()
      local before = collectgarbage("count")
      local strands = {}
      for i = 1, n do
        local co = coroutine.create(function()
          while not act.call() do coroutine.yield() end
        end)
        coroutine.resume(co)
        strands[i] = co
      end
      collectgarbage(); collectgarbage()
      return (collectgarbage("count") - before) * 1024 / n, #strands
    end
    """)
    per, _ = measure(Never(), WAITING)
    return per


def in_child(what):
    """A figure measured in a fresh process, where no earlier measurement left freed memory
    for the allocator to hand out again."""
    out = subprocess.run([sys.executable, __file__, "--bytes", what], check=True,
                         capture_output=True, text=True).stdout
    return float(out)


def bytes_of(what):
    if what == "shared":
        return vesk_bytes_per_strand(True)
    if what == "each":
        return vesk_bytes_per_strand(False)
    return lua_bytes_per_strand(runtimes()[what])


def bytes_rows():
    rows = {"Vesk": in_child("shared"), "Vesk, action each": in_child("each")}
    for name in runtimes():
        rows[name] = in_child(name)
    return rows


# ---- 4. compile throughput -------------------------------------------------------------------

class Accepting(raviru.CallableGenerator):
    def generate(self, args):
        raise RuntimeError("not run")

    def check_syntax(self, args):
        pass


def core_compile_rows(build):
    """The core's own figure (a C++ host, no Python in check_syntax) from bench_compile."""
    binary = Path(build) / "bench" / "bench_compile"
    if not binary.exists():
        return {}
    out = subprocess.run([str(binary), sys.executable, "10000", "5"], check=True,
                         capture_output=True, text=True).stdout
    figures = dict(line.split() for line in out.splitlines() if line.strip())
    return {kind: float(figures[f"compile_{kind}_vesk_mb_per_s"]) for kind in ("ascii", "unicode")}


def compile_rows(names):
    src = peer_sources.generate(10_000, names)
    accept = Accepting()

    def vesk():
        c = raviru.Compiler()
        for a in (names.action, "wait", "say", "stop"):
            c.register_callable(a, accept)
        assert c.compile(src.vesk)

    python = f"CPython {sys.version_info.major}.{sys.version_info.minor}"
    fns = {"Vesk": vesk, python: lambda: compile(src.python, "<bench>", "exec")}
    sizes = dict(zip(fns, (len(src.vesk.encode()), len(src.python.encode()))))
    for name, make in runtimes().items():
        load = make().eval("load")
        lua_src = src.lua

        def lua_load(load=load, lua_src=lua_src):
            fn = load(lua_src)  # a (nil, message) tuple when the text does not compile
            assert not isinstance(fn, tuple), fn
        fns[name] = lua_load
        sizes[name] = len(src.lua.encode())
    # Vesk and Lua take milliseconds a round, CPython a third of a second: the ratio that matters
    # gets many rounds of its own, CPython a few.
    secs = alternating_medians({k: fn for k, fn in fns.items() if k != python}, 21)
    secs.update(alternating_medians({python: fns[python]}, ROUNDS))
    return {k: (sizes[k] / 1e6 / secs[k], secs[k]) for k in fns}


# ---- the table -------------------------------------------------------------------------------

def show(title, unit, rows, better):
    """Prints one row of the table: each peer's figure and Vesk's ratio to it."""
    vesk = rows["Vesk"]
    print(f"{title} ({unit})")
    for name, value in rows.items():
        ratio = value / vesk if better == "lower" else vesk / value
        note = "" if name == "Vesk" else f"   Vesk is {ratio:5.2f}x {'faster' if ratio >= 1 else 'slower'}" \
            if better != "size" else f"   Vesk uses {vesk / value:5.2f}x the memory"
        print(f"  {name:22} {value:10.2f}{note}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--bytes":
        print(bytes_of(sys.argv[2]))
        return
    build = sys.argv[1] if len(sys.argv) > 1 else None
    core = core_compile_rows(build) if build else {}
    if not runtimes():
        print("lupa is not installed (pip install -r bench/requirements.txt): Lua peers skipped")
    show("counting loop", "ns/iteration", loop_rows(), "lower")
    polls = poll_rows()
    show(f"{BRANCHES:,} strands x {POLLS} polls of a Python action", "ns/poll", polls, "lower")
    for floor in ("C floor", "CPython floor"):
        print(f"  Vesk / {floor:15} {polls['Vesk'] / polls[floor]:10.2f}")
    show(f"bytes per strand waiting on a Python action ({WAITING:,} strands)", "bytes", bytes_rows(), "size")
    for label, kind, names in (("ASCII", "ascii", peer_sources.ASCII),
                               ("non-ASCII", "unicode", peer_sources.UNICODE)):
        rows = compile_rows(names)
        if kind in core:
            size = len(peer_sources.generate(10_000, names).vesk.encode())
            rows["Vesk core (C++ host)"] = (core[kind], size / 1e6 / core[kind])
        # Each language's text has its own length, so the ratio compares the time to compile
        # the same program, not megabytes per second.
        print(f"compile, the same 10,000-line program, {label} (MB/s of each language's text; ms)")
        vesk_s = rows["Vesk"][1]
        for name, (mb, s) in rows.items():
            note = "" if name == "Vesk" else f"   Vesk takes {vesk_s / s:5.2f}x its time"
            print(f"  {name:22} {mb:10.2f} {s * 1e3:8.2f}{note}")

if __name__ == "__main__":
    main()

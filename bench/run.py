"""Runs every benchmark and prints each beside its peer measured in the same run.

Usage: python bench/run.py [BUILD_DIR]   (a Release build; the Python figures need raviru installed)
"""
import subprocess
import sys
import timeit
from pathlib import Path

N = 10_000_000


def count(n):
    i = 0
    while i < n:
        i += 1
    return i


def run_binary(build, name, *args):
    out = subprocess.run([str(Path(build) / "bench" / name), *map(str, args)],
                         check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if line.strip())}


def show(title, figures):
    print(title)
    for key, value in figures.items():
        print(f"  {key:40} {value:12.2f}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    vesk = run_binary(build, "bench_loop", N)["vesk_loop_ns_per_iter"]
    peer = min(timeit.repeat(lambda: count(N), number=1, repeat=3)) * 1e9 / N
    print(f"counting loop as IR, {N} iterations: vesk {vesk:.2f} ns/iter, "
          f"CPython {sys.version_info.major}.{sys.version_info.minor} {peer:.2f} ns/iter, "
          f"{peer / vesk:.2f}x faster")
    show("parallel branches with C++ actions", run_binary(build, "bench_branches"))
    show("saving and restoring 100,000 waiting strands", run_binary(build, "bench_saved_state"))
    show("lexing and parsing a 10,000-line script", run_binary(build, "bench_front"))
    show("compiling a 10,000-line script, against CPython's compile()", run_binary(build, "bench_compile", sys.executable))
    try:
        import raviru  # noqa: F401
    except ImportError:
        print("raviru is not installed: skipping the Python benchmarks")
        return
    subprocess.run([sys.executable, str(Path(__file__).parent / "bench_python.py")], check=True)
    # Lua 5.4 and LuaJIT through lupa, CPython, and Vesk in one table (lupa is benchmark-only).
    subprocess.run([sys.executable, str(Path(__file__).parent / "bench_peers.py"), build], check=True)


if __name__ == "__main__":
    main()

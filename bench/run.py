"""Runs the benchmarks and prints each against its peer measured in the same run.

Usage: python bench/run.py BUILD_DIR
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


def cpython_ns_per_iter(n=N):
    best = min(timeit.repeat(lambda: count(n), number=1, repeat=3))
    return best * 1e9 / n


def run_binary(build, name, *args):
    out = subprocess.run([str(Path(build) / "bench" / name), *map(str, args)],
                         check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if line.strip())}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    vesk = run_binary(build, "bench_loop", N)["vesk_loop_ns_per_iter"]
    peer = cpython_ns_per_iter()
    print(f"counting loop, {N} iterations")
    print(f"  vesk IR     {vesk:8.2f} ns/iter")
    print(f"  CPython {sys.version_info.major}.{sys.version_info.minor} {peer:8.2f} ns/iter")
    print(f"  ratio       {peer / vesk:8.2f}x faster than CPython")


if __name__ == "__main__":
    main()

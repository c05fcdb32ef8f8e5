"""The fleet's checkpoints: what share of a shard's time they take, and scripts a second per actor.

    python bench/bench_fleet.py [--robots 500] [--every 10] [--rate 20] [--dsn DSN]

One shard (what each Ray actor runs) ticks the warehouse's robot missions (examples/fleet): 500,
a shard's share of the example's 2,000 over 4 actors, at the example's 20 passes a second, with a
checkpoint every `--every` passes, to the end, in this process (Ray adds nothing to a shard's own
time); then again with no rate limit, where the checkpoints weigh the most, for scripts a second. Measured in the same run:
- before: the fleet as it was (vesk.fleet of git's `main`, loaded from `git show`): one file per
  script per checkpoint, pickled, in a directory;
- SQLite: `SQLiteStore`, one transaction per checkpoint of all the shard's scripts (WAL, FULL sync);
- PostgreSQL: `PostgresStore`, the same with the epoch checked in the transaction; at `--dsn`, or a
  server started for the run (Debian's postgresql, as the tests start it).
The shards write behind their passes, as the fleet's actors do: a checkpoint's pass makes its bytes
(the interpreters' and the hosts' saves, encoded and checksummed) and a thread writes them.
Each prints the share of the shard's time spent in checkpoints (by the passes: making the bytes,
and waiting for the writer when it is behind), what the writer thread spent beside the passes,
and scripts finished per second.
Not a test: numbers depend on the machine and its disk.
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "examples" / "fleet"), str(ROOT / "tests" / "python")]

import robots  # noqa: E402
from vesk.fleet import PostgresStore, Shard, SQLiteStore  # noqa: E402


def old_fleet():
    """vesk.fleet as it is on git's main branch, if that one still has its DirectoryStore."""
    try:
        source = subprocess.run(["git", "-C", str(ROOT), "show", "main:python/vesk/fleet.py"], check=True,
                                capture_output=True, text=True).stdout
    except (subprocess.CalledProcessError, FileNotFoundError):
        return None
    if "class DirectoryStore" not in source:
        return None
    path = Path(tempfile.mkdtemp()) / "fleet_before.py"
    path.write_text(source)
    spec = importlib.util.spec_from_file_location("fleet_before", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["fleet_before"] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def measure(name, make_shard, robots_count, rate):
    shard = make_shard({f"robot-{i}": robots.mission(i) for i in range(robots_count)})
    shard.rate = rate
    if hasattr(shard, "pacer"):
        from vesk.running import Pacer

        shard.pacer = Pacer(rate)
    start = time.perf_counter()
    while shard.missions:
        shard.advance(3600.0)
    seconds = time.perf_counter() - start
    if hasattr(shard, "close"):
        shard.close()
    f = shard.figures
    share = f.checkpoint_seconds / seconds
    behind = getattr(f, "write_seconds", 0.0) if getattr(shard, "write_behind", False) else 0.0
    print(f"{name:<12} {share * 100:5.1f} % of the shard's time in checkpoints "
          f"({f.checkpoints} scripts saved, {f.checkpoint_seconds:.2f} s of {seconds:.2f} s"
          f"{f'; writer thread {behind:.2f} s beside the passes' if behind else ''}); "
          f"{robots_count / seconds:7.0f} scripts a second per actor")
    return share


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--robots", type=int, default=500)
    parser.add_argument("--every", type=int, default=10)
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--dsn", help="a PostgreSQL database (default: a server started for the run)")
    args = parser.parse_args(argv)
    for rate in (args.rate, 0.0):
        print(f"{args.robots} missions on one shard, a checkpoint every {args.every} passes, "
              f"{f'{rate:g} passes a second' if rate else 'no rate limit'}")
        run_all(args, rate)
    return 0


def run_all(args, rate):
    before = old_fleet()
    if before is not None:
        measure("before", lambda s: before.Shard("b", s, robots.factory, before.DirectoryStore(tempfile.mkdtemp()),
                                                every=args.every), args.robots, rate)
    else:
        print("before       (git's main has no DirectoryStore fleet any more: not measured)")
    measure("SQLite", lambda s: Shard("s", s, robots.factory, SQLiteStore(tempfile.mkdtemp() + "/f.sqlite"),
                                      every=args.every, write_behind=True), args.robots, rate)

    server = None
    dsn = args.dsn
    if dsn is None:
        import pgserver

        if pgserver.binaries() is None:
            print("PostgreSQL   (no server: give --dsn, or apt-get install postgresql)")
            return
        server = pgserver.Server().start()
        dsn = server.dsn()
    try:
        measure("PostgreSQL", lambda s: Shard("p", s, robots.factory, PostgresStore(dsn, name=os.urandom(6).hex()),
                                              every=args.every, write_behind=True), args.robots, rate)
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    sys.exit(main())

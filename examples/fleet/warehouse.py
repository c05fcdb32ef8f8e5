"""A simulated warehouse on Ray: 2,000 robot missions over 4 actors, with a progress bar.

    python examples/fleet/warehouse.py                      # a Ray instance on this machine
    python examples/fleet/warehouse.py --address auto --store postgresql://...   # a cluster

Each run has an id, printed at its start; `--resume RUN_ID` goes on with a run that was
interrupted (with the same `--store`), `--fresh` discards what the store holds.

Each robot's mission (see robots.py) fetches from shelves while a timeout races it, scans, and
parks in `__end`. The missions are checkpointed every `--every` passes; `--kill` kills one actor
in the middle of the run to show Ray restarting it from its checkpoints. At the end it prints
how many missions finished and timed out, scripts per second per actor, and what a checkpoint
cost per script.
"""

import argparse
import sys
import time
from pathlib import Path

import ray

import robots
from vesk.fleet import FINISHED, Fleet, RunRefused, open_store

HERE = Path(__file__).resolve().parent


def bar(done, total, width=40):
    filled = width * done // total
    sys.stdout.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} missions finished")
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--robots", type=int, default=2000)
    parser.add_argument("--actors", type=int, default=4)
    parser.add_argument("--rate", type=float, default=20.0, help="passes a second (0: as fast as possible)")
    parser.add_argument("--every", type=int, default=10, help="passes between two checkpoints")
    parser.add_argument("--store", help="where the checkpoints go: an SQLite file (one machine) or a "
                        "postgresql://... URL (a cluster); default: a new temporary SQLite file")
    parser.add_argument("--resume", metavar="RUN_ID", help="go on with this run of the store")
    parser.add_argument("--fresh", action="store_true", help="discard the run the store holds")
    parser.add_argument("--address", help="the cluster to join (auto, or HEAD:6379); none: a local instance")
    parser.add_argument("--kill", action="store_true", help="kill one actor in the middle of the run")
    args = parser.parse_args(argv)

    # The workers import robots.py from this directory, shipped to every node by Ray.
    runtime_env = {"working_dir": str(HERE), "excludes": ["__pycache__"]}
    if args.address:
        ray.init(address=args.address, runtime_env=runtime_env)
    else:
        ray.init(runtime_env=runtime_env, include_dashboard=False)

    fleet = Fleet(
        {f"robot-{i}": robots.mission(i) for i in range(args.robots)},
        robots.factory,
        actors=args.actors,
        store=open_store(args.store) if args.store else None,
        every=args.every,
        rate=args.rate,
        resume=args.resume,
        fresh=args.fresh,
        actor_options={"num_cpus": 0.1},  # the actors sleep between passes: let them share cores
    )
    killed = []

    def progress(done, total):
        bar(done, total)
        if args.kill and not killed and done >= total // 4:
            ray.kill(fleet.handles[0], no_restart=False)
            killed.append(done)

    try:
        fleet.start()
    except RunRefused as exc:
        print(f"refused: {exc}", file=sys.stderr)
        ray.shutdown()
        return 2
    print(f"run {fleet.run_id} in {fleet.store.location}")
    start = time.monotonic()
    with fleet:
        outcomes = fleet.run(progress)
    seconds = time.monotonic() - start
    print()
    ray.shutdown()

    finished = [o for o in outcomes.values() if o.how == FINISHED]
    for outcome in outcomes.values():
        if outcome.how != FINISHED:
            print(outcome.describe())
    fetches = sum(o.result["carried"] for o in finished)
    timeouts = sum(1 for o in finished for event in o.result["log"] if event == ("terminated", "fetch"))
    restarts = sum(1 for o in finished if ("restored",) in o.result["log"])
    print(f"{len(finished)} of {len(outcomes)} missions finished: {fetches} fetches, {timeouts} timed out")
    figures = list(fleet.figures.values())
    if killed:
        # Told twice: by the robots' logs, and by the restarted shard, which counts what it restored.
        print(f"an actor was killed after {killed[0]} missions; {restarts} missions were taken up from a checkpoint "
              f"(the restarted shard restored {sum(f.restored for f in figures)})")
    busy = sum(f.seconds for f in figures) or 1.0
    print(f"{sum(f.done for f in figures) / busy:.0f} scripts a second per actor while running passes; "
          f"{seconds:.1f} s in all, with the start of the actors")
    checkpoints = sum(f.checkpoints for f in figures)
    if checkpoints:
        cost = sum(f.checkpoint_seconds for f in figures) / checkpoints
        size = sum(f.checkpoint_bytes for f in figures) / checkpoints
        print(f"a checkpoint costs {cost * 1e6:.0f} us and {size:.0f} bytes per script ({checkpoints} written)")
    return 0 if len(finished) == len(outcomes) == args.robots else 1


if __name__ == "__main__":
    sys.exit(main())

"""The fleet: scripts spread over Ray actors, checkpointed, and taken up again after a kill."""

import collections
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
import raviru

from vesk import VeskError
from vesk.fleet import FAILED, FINISHED, DirectoryStore, Fleet, Shard, spread

EXAMPLE = Path(__file__).parents[2] / "examples" / "fleet"
sys.path.insert(0, str(EXAMPLE))
import robots  # noqa: E402

RESUMABLE = {"fetch", "wait"}

# A shard checkpoints with Interpreter.save and restarts with Interpreter.restore.
saving = pytest.mark.skipif(not hasattr(raviru.Interpreter, "restore"), reason="needs Interpreter.save and restore")


class MemoryStore(dict):
    def put(self, key, data):
        self[key] = data

    def get(self, key, default=None):
        return dict.get(self, key, default)


def reference_logs(keys):
    """Every mission run to its end in this process, with no restart."""
    shard = Shard("reference", {k: robots.mission(k) for k in keys}, robots.factory, MemoryStore())
    outcomes = shard.run_to_end()
    assert {o.how for o in outcomes.values()} == {FINISHED}
    return {k: o.result["log"] for k, o in outcomes.items()}


def split_at_restore(log, reference):
    """Checks that `log` is `reference` with, at the one restore, the actions without resume that
    were running then started once more. Returns the names of those restarted actions."""
    if ("restored",) not in log:
        assert log == reference
        return None
    at = log.index(("restored",))
    assert log.count(("restored",)) == 1
    assert log[:at] == reference[:at]
    running = collections.Counter()
    for event in log[:at]:
        if event[0] == "start":
            running[event[1]] += 1
        elif event[0] in ("done", "terminated"):
            running[event[1]] -= 1
    again = [name for name, count in running.items() for _ in range(count) if name not in RESUMABLE]
    restarted = log[at + 1 : at + 1 + len(again)]
    assert sorted(e[1] for e in restarted) == sorted(again) and all(e[0] == "start" for e in restarted)
    assert log[at + 1 + len(again) :] == reference[at:]
    return again


def test_directory_store_round_trip_and_odd_keys(tmp_path):
    store = DirectoryStore(tempfile.mkdtemp(dir=tmp_path))
    for key in ["0", "robot/7", "", "..", "ü x"]:
        assert store.get(key) is None
        store.put(key, key.encode() + b"\0")
        store.put(key, key.encode())
        assert store.get(key) == key.encode()
    assert all(p.parent == store.path for p in store.path.iterdir())


def test_the_fleet_imports_ray_only_to_start_actors():
    code = "import sys, vesk.fleet; sys.exit('ray' in sys.modules)"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    assert subprocess.run([sys.executable, "-c", code], env=env).returncode == 0


def test_spread_deals_every_script_once():
    shares = spread([f"s{i}" for i in range(7)], 3)
    assert shares == [{0: "s0", 3: "s3", 6: "s6"}, {1: "s1", 4: "s4"}, {2: "s2", 5: "s5"}]
    assert spread({"a": "x"}, 2) == [{"a": "x"}, {}]
    with pytest.raises(ValueError):
        spread([], 0)


@saving
def test_shard_restarted_from_its_store_goes_on_from_the_checkpoint():
    # The same as an actor restarted by Ray, in one process: a second shard on the same store.
    keys = range(40)
    store = MemoryStore()
    shard = Shard("a", {k: robots.mission(k) for k in keys}, robots.factory, store, every=4)
    for _ in range(10):  # checkpoint after pass 8, then two passes that the restart does again
        shard.tick()
    early = dict(shard.outcomes)
    again = Shard("a", {k: robots.mission(k) for k in keys}, robots.factory, store, every=4)
    assert again.figures.restored == 40 - len(early)
    outcomes = again.run_to_end()
    assert {k: o.passes for k, o in early.items()} == {k: outcomes[k].passes for k in early}
    reference = reference_logs(keys)
    restarted = [split_at_restore(outcomes[k].result["log"], reference[k]) for k in keys]
    assert any(restarted) and any(r == [] for r in restarted)


@saving
def test_failures_are_outcomes():
    store = MemoryStore()
    scripts = {"bad": "fetch;", "boom": "$x = 1 / nil;", "good": robots.mission(1)}
    outcomes = Shard("f", scripts, robots.factory, store).run_to_end()
    assert outcomes["good"].how == FINISHED and outcomes["good"].result["carried"] >= 0
    assert outcomes["bad"].how == FAILED and "usage: fetch shelf N;" in outcomes["bad"].error
    assert outcomes["bad"].passes == 0
    assert outcomes["boom"].how == FAILED and outcomes["boom"].passes == 1 and outcomes["boom"].error
    # Outcomes are stored: a restarted shard runs none of them again.
    again = Shard("f", scripts, robots.factory, store)
    assert not again.missions and again.run_to_end() == outcomes
    # Each carries its error, with its place, through the store as well.
    attributes = ("kind", "line", "column", "end_line", "end_column", "address", "frames")
    expected = {"bad": ("Foreign", 1, 1), "boom": ("Type", 1, 6)}
    for key, (kind, line, column) in expected.items():
        first, stored = outcomes[key].exception, again.outcomes[key].exception
        assert isinstance(stored, VeskError) and stored is not first
        assert (first.kind, first.line, first.column) == (kind, line, column)
        assert [getattr(stored, a) for a in attributes] == [getattr(first, a) for a in attributes]
        assert str(stored) == str(first) and str(first) in outcomes[key].error


@saving
def test_restoring_damaged_checkpoint_raises():
    store = MemoryStore()
    shard = Shard("d", {0: robots.mission(0)}, robots.factory, store, every=1)
    shard.tick()
    record = pickle.loads(store["0"])
    record["state"] = record["state"][:-3]
    store["0"] = pickle.dumps(record)
    with pytest.raises(VeskError):
        Shard("d", {0: robots.mission(0)}, robots.factory, store)


@pytest.mark.ray
@pytest.mark.allocates("Ray keeps its worker, its connections and its caches for the whole process")
@saving
def test_fleet_on_ray_survives_a_killed_actor(tmp_path, monkeypatch):
    ray = pytest.importorskip("ray", reason="ray is installed by the extra raviru[fleet]")
    # Ray's workers, started by the local instance with this environment, import the host from here.
    path = [str(EXAMPLE), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(path))
    keys = range(400)
    # Ray's own temporary directory, short: it holds Unix sockets, whose paths are limited.
    ray_dir = tempfile.mkdtemp(prefix="vesk-ray-")
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        object_store_memory=80 * 1024 * 1024,
        log_to_driver=False,
        _temp_dir=ray_dir,
    )
    try:
        fleet = Fleet(
            {k: robots.mission(k) for k in keys},
            robots.factory,
            actors=2,
            store=DirectoryStore(tmp_path / "store"),
            every=7,
            rate=40,
            slice_seconds=0.2,
        )
        killed = []

        def progress(done, total):
            first = fleet.figures.get("shard-0")
            if not killed and first is not None and first.passes >= 10 and first.live:
                ray.kill(fleet.handles[0], no_restart=False)
                killed.append(first.passes)

        outcomes = fleet.run(progress)
    finally:
        ray.shutdown()
        shutil.rmtree(ray_dir, ignore_errors=True)
    assert killed
    assert sorted(outcomes) == list(keys) and {o.how for o in outcomes.values()} == {FINISHED}
    assert fleet.figures["shard-0"].restored > 0 and fleet.figures["shard-1"].restored == 0
    reference = reference_logs(keys)
    restarted = {k: split_at_restore(outcomes[k].result["log"], reference[k]) for k in keys}
    assert all(restarted[k] is None for k in keys if k % 2 == 1)  # shard-1 was never killed
    assert any(restarted.values()), "the kill caught no action without resume in progress"

"""The fleet: scripts spread over Ray actors, checkpointed in a real store (SQLite, PostgreSQL),
taken up again after a kill, and every outcome either right or failed with its cause.

"Right" is the guide's definition: a script's log is that of a run without faults, except that an
action without `resume` that was running at the checkpoint a restart went back to starts once more
(`split_at_restore`). The tests that start Ray share one local instance (marker `ray`); those of
PostgreSQL one server on a private port and socket directory (`pgserver.py`)."""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import pytest
import raviru

from vesk import VeskError
from vesk.fleet import (
    FAILED,
    FINISHED,
    LIMITED,
    UNFINISHED,
    Fenced,
    Fleet,
    Limits,
    PostgresStore,
    RunRefused,
    Shard,
    SQLiteStore,
    spread,
)
from vesk.fleetstore import MAGIC, decode, decode_host, encode, encode_host, key_id, pack, unpack

HERE = Path(__file__).parent
EXAMPLE = Path(__file__).parents[2] / "examples" / "fleet"
sys.path.insert(0, str(EXAMPLE))
import fleet_hosts  # noqa: E402
import pgserver  # noqa: E402
import robots  # noqa: E402

RESUMABLE = {"fetch", "wait"}
NO_WAIT = (0.0, 0.0)  # no backoff for a shard restarted in the same process

# A shard checkpoints with Interpreter.save and restarts with Interpreter.restore.
saving = pytest.mark.skipif(not hasattr(raviru.Interpreter, "restore"), reason="needs Interpreter.save and restore")
on_ray = [pytest.mark.ray, pytest.mark.allocates("Ray keeps its worker, its connections and its caches"), saving]


def missions(keys):
    return {k: robots.mission(k) for k in keys}


_REFERENCE = {}


def reference_logs(keys):
    """Every mission run to its end in this process, with no restart."""
    missing = [k for k in keys if k not in _REFERENCE]
    if missing:
        shard = Shard("reference", missions(missing), robots.factory, _sqlite())
        outcomes = shard.run_to_end()
        assert {o.how for o in outcomes.values()} == {FINISHED}
        _REFERENCE.update({k: o.result["log"] for k, o in outcomes.items()})
    return {k: _REFERENCE[k] for k in keys}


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


def check_outcomes(outcomes, keys, failed=()):
    """Every key has an outcome: the keys of `failed` (key -> cause) failed with that cause, every
    other one finished right. Returns the restarted actions by key."""
    assert list(outcomes) == list(keys)
    reference = reference_logs([k for k in keys if k not in failed])
    restarted = {}
    for key in keys:
        outcome = outcomes[key]
        if key in failed:
            assert outcome.how in (FAILED, LIMITED) and outcome.cause == failed[key], outcome
            continue
        assert outcome.how == FINISHED, outcome
        restarted[key] = split_at_restore(outcome.result["log"], reference[key])
    return restarted


def _sqlite(tmp=None, **options):
    # A directory of its own each time: the leak check runs a test again with the same tmp_path.
    return SQLiteStore(os.path.join(tempfile.mkdtemp(prefix="vesk-store-", dir=tmp), "fleet.sqlite"), **options)


# --- PostgreSQL ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def postgres():
    if pgserver.binaries() is None:
        if os.environ.get("VESK_REQUIRE_POSTGRESQL"):
            pytest.fail("PostgreSQL is missing (scripts/test.sh installs Debian's postgresql)")
        pytest.skip("PostgreSQL is missing: apt-get install postgresql (scripts/test.sh does)")
    pytest.importorskip("psycopg", reason="psycopg is installed by the extra raviru[fleet]")
    server = pgserver.Server().start()
    # The fleet connects as a role of its own, not the superuser, whose rights a test can take away.
    server.sql("CREATE ROLE fleet LOGIN")
    server.sql("CREATE DATABASE fleet OWNER fleet")
    yield server
    server.stop()


def pg_store(server):
    """A store of its own in the server's database (a name no other test uses)."""
    return PostgresStore(server.dsn("fleet", "fleet"), name=uuid.uuid4().hex)


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    if request.param == "sqlite":
        made = _sqlite(str(tmp_path))
    else:
        made = pg_store(request.getfixturevalue("postgres"))
    yield made
    made.close()


# --- Ray -----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ray_instance():
    ray = pytest.importorskip("ray", reason="ray is installed by the extra raviru[fleet]")
    # Ray's workers, started by the local instance with this environment, import the hosts from here.
    path = [str(EXAMPLE), str(HERE), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(path)
    # Ray's own temporary directory, short: it holds Unix sockets, whose paths are limited.
    ray_dir = tempfile.mkdtemp(prefix="vesk-ray-")
    ray.init(num_cpus=4, include_dashboard=False, object_store_memory=80 * 1024 * 1024, log_to_driver=False,
             _temp_dir=ray_dir)
    yield ray
    ray.shutdown()
    shutil.rmtree(ray_dir, ignore_errors=True)
    if old is None:
        os.environ.pop("PYTHONPATH", None)
    else:
        os.environ["PYTHONPATH"] = old


def fleet(keys, store, factory=robots.factory, **options):
    settings = dict(actors=2, every=5, rate=40, slice_seconds=0.2, backoff=(0.1, 0.4),
                    actor_options={"num_cpus": 0.5})
    scripts = options.pop("scripts", None) or missions(keys)
    settings.update(options)
    return Fleet(scripts, factory, store=store, **settings)


def kill_when(the_fleet, ray, shard="shard-0", passes=8):
    """A progress callback that kills the actor of `shard` once it ran `passes` passes."""
    killed = []

    def progress(done, total):
        figures = the_fleet.figures.get(shard)
        if not killed and figures is not None and figures.passes >= passes and figures.live:
            ray.kill(the_fleet.handles[int(shard.split("-")[1])], no_restart=False)
            killed.append(figures.passes)

    return progress, killed


# --- records, keys, stores ------------------------------------------------------------------------


def test_keys_are_compared_by_value_and_type():
    assert key_id(1) != key_id("1") and key_id("robot/7") == "s:robot/7"
    for bad in (1.5, True, None, ("a",)):
        with pytest.raises(TypeError):
            key_id(bad)
    store = _sqlite()
    outcomes = Shard("k", {1: "fetch shelf 2;", "1": "fetch shelf 3;"}, robots.factory, store).run_to_end()
    assert outcomes[1].result["log"][0] == ("start", "fetch", 2)
    assert outcomes["1"].result["log"][0] == ("start", "fetch", 3)


def test_host_state_is_tagged_json_and_pickle_is_an_opt_in():
    value = {"log": [("start", "fetch", 2.5)], "raw": b"\0\xff", 3: {"~": None}, "t": (1, [2, (3,)])}
    assert decode(encode(value)) == value
    with pytest.raises(TypeError):
        encode({"x": object()})
    ids = dict(run="r", kid="s:a", fingerprint="f")
    data = pack(_record(host=value))
    assert data.startswith(MAGIC) and unpack(data, **ids).host == value
    pickled = pack(_record(host=value, host_format="pickle"))
    with pytest.raises(Exception, match="pickled"):
        unpack(pickled, **ids)
    assert unpack(pickled, **ids, allow_pickle=True).host == value
    for name, wrong in ids.items():
        with pytest.raises(Exception, match="not"):
            unpack(data, **{**ids, name: wrong + "x"})
    for at in (len(MAGIC) + 40, len(data) - 3):
        flipped = bytearray(data)
        flipped[at] ^= 1
        with pytest.raises(Exception, match="checksum"):
            unpack(bytes(flipped), **ids)
    with pytest.raises(Exception, match="truncated"):
        unpack(data[:30], **ids)


@pytest.mark.parametrize("value, encoding", [
    ({"log": [["start", "fetch", 2]], "n": 1.5, "ok": None}, "plain"),
    ({"~": "t", "v": [1]}, "plain"),  # read back as it is: plain JSON is never untagged
    ({"log": [("start", "fetch", 2)]}, "tagged"),
    ({1: "one", "1": "string one"}, "tagged"),
    ([b"\0raw", float("nan")], "tagged"),
])
def test_plain_json_is_kept_plain_and_the_rest_tagged(value, encoding):
    data = pack(_record(host=value))
    host = unpack(data, run="r", kid="s:a", fingerprint="f").host
    assert f'"host_format":"{encoding}"'.encode() in data
    assert repr(host) == repr(value) and type(host) is type(value)
    # Sent to the tags first (the host's last value needed them), it reads back the same, and a
    # value that needed no tag is found plain there too.
    again = encode_host(value, "json", tagged_before=True)
    assert repr(decode_host(*again, allow_pickle=False)) == repr(value)
    assert again[0] == encoding or isinstance(value, dict) and "~" in value


def _record(**fields):
    from vesk.fleetstore import Record

    return Record(**{"run": "r", "kid": "s:a", "fingerprint": "f", "shard": "x", "epoch": 1, "kind": "checkpoint",
                     "state": b"state", **fields})


def test_the_fleet_imports_ray_only_to_start_actors():
    code = "import sys, vesk.fleet; sys.exit('ray' in sys.modules or 'psycopg' in sys.modules)"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    assert subprocess.run([sys.executable, "-c", code], env=env).returncode == 0


def test_spread_deals_every_script_once():
    shares = spread([f"s{i}" for i in range(7)], 3)
    assert shares == [{0: "s0", 3: "s3", 6: "s6"}, {1: "s1", 4: "s4"}, {2: "s2", 5: "s5"}]
    assert spread({"a": "x"}, 2) == [{"a": "x"}, {}]
    with pytest.raises(ValueError):
        spread([], 0)


@saving
def test_a_store_holds_one_run_fenced_by_epochs(store):
    keys = range(6)
    # fresh: the leak check's rerun. Its checkpoints are written behind its passes, as an actor's are.
    first = Shard("a", missions(keys), robots.factory, store, every=2, fresh=True, write_behind=True)
    first.tick()
    first.tick()
    first.close()  # its checkpoint landed
    # Another run is refused; resuming needs the same scripts.
    with pytest.raises(RunRefused) as refused:
        Shard("b", missions(keys), robots.factory, store)
    assert f"resume='{first.run_id}'" in str(refused.value)
    with pytest.raises(RunRefused, match="holds run"):
        Shard("a", missions(keys), robots.factory, store, run_id="run-other")
    changed = {**missions(keys), 2: "park;"}
    with pytest.raises(RunRefused, match=r"1 script\(s\) changed \(2\)"):
        Shard("a", changed, robots.factory, store, run_id=first.run_id)
    with pytest.raises(RunRefused, match=r"missing \(5\)"):
        Shard("a", missions(range(5)), robots.factory, store, run_id=first.run_id)
    # A successor takes over: the predecessor's next write is refused and writes nothing.
    second = Shard("a", None, robots.factory, store, run_id=first.run_id, every=2, backoff=NO_WAIT)
    assert second.epoch == first.epoch + 1 and second.figures.restored == 6
    before = {key_id(k): store.read(key_id(k)) for k in keys}
    with pytest.raises(Fenced, match="has replaced it"):
        first.tick()
        first.tick()
        first.close()  # a write behind the passes is refused too, and says so when it is waited for
    assert {key_id(k): store.read(key_id(k)) for k in keys} == before
    check_outcomes(second.run_to_end(), list(keys))
    # fresh=True discards the run.
    third = Shard("a", missions(keys), robots.factory, store, fresh=True)
    assert third.run_id != first.run_id and third.figures.restored == 0
    check_outcomes(third.run_to_end(), list(keys))


@saving
def test_shard_restarted_from_its_store_goes_on_from_the_checkpoint():
    # The same as an actor restarted by Ray, in one process: a second shard on the same store.
    keys = range(40)
    store = _sqlite()
    shard = Shard("a", missions(keys), robots.factory, store, every=4)
    for _ in range(10):  # checkpoint after pass 8, then two passes that the restart does again
        shard.tick()
    early = dict(shard.outcomes)
    again = Shard("a", None, robots.factory, store, run_id=shard.run_id, every=4, backoff=NO_WAIT)
    assert again.figures.restored == 40 - len(early)
    outcomes = again.run_to_end()
    assert {k: o.passes for k, o in early.items()} == {k: outcomes[k].passes for k in early}
    restarted = check_outcomes(outcomes, list(keys))
    assert any(restarted.values()) and any(r == [] for r in restarted.values())


@saving
def test_failures_are_outcomes():
    store = _sqlite()
    scripts = {"bad": "fetch;", "boom": "$x = 1 / nil;", "good": robots.mission(1)}
    first = Shard("f", scripts, robots.factory, store)
    outcomes = first.run_to_end()
    assert outcomes["good"].how == FINISHED and outcomes["good"].result["carried"] >= 0
    assert outcomes["bad"].how == FAILED and "usage: fetch shelf N;" in outcomes["bad"].error
    assert outcomes["bad"].passes == 0 and outcomes["bad"].cause == "compile"
    assert outcomes["boom"].how == FAILED and outcomes["boom"].passes == 1 and outcomes["boom"].error
    # The outcome is `vesk run`'s: a run error reads as it prints it, with the key before it.
    assert outcomes["boom"].describe().startswith("'boom': run error in pass 1, stopped: ")
    assert outcomes["bad"].describe().startswith("'bad': failed after 0 passes: compile: ")
    # Outcomes are stored: a restarted shard runs none of them again.
    again = Shard("f", None, robots.factory, store, run_id=first.run_id, backoff=NO_WAIT)
    assert not again.missions and again.run_to_end() == outcomes
    # Each carries its error, with its place, through the store as well.
    attributes = ("kind", "line", "column", "end_line", "end_column", "address", "frames")
    expected = {"bad": ("Foreign", 1, 1), "boom": ("Type", 1, 6)}
    for key, (kind, line, column) in expected.items():
        first_error, stored = outcomes[key].exception, again.outcomes[key].exception
        assert isinstance(stored, VeskError) and stored is not first_error
        assert (first_error.kind, first_error.line, first_error.column) == (kind, line, column)
        assert [getattr(stored, a) for a in attributes] == [getattr(first_error, a) for a in attributes]
        assert str(stored) == str(first_error) and str(first_error) in outcomes[key].error


@saving
def test_one_scripts_fault_fails_that_script_alone(tmp_path):
    keys = list(range(8))
    scripts = {**missions(keys), "forever": "while true { yield; }", "deep": "$s = \"ab\"; while true { $s = $s + $s; yield; }"}
    store = _sqlite(str(tmp_path))
    factory = fleet_hosts.UnstorableSave(3)
    outcomes = Shard("u", scripts, factory, store, every=3, limits=Limits(passes=200, memory=1 << 20)).run_to_end()
    assert outcomes["forever"].how == LIMITED and "200 passes" in outcomes["forever"].error
    assert outcomes["deep"].how == LIMITED and "Memory limit" in outcomes["deep"].error
    assert "cannot be stored" in outcomes[3].error and "object" in outcomes[3].error
    assert str(store.path) in outcomes[3].error
    check_outcomes({k: outcomes[k] for k in keys}, keys, {3: "unstorable"})


@saving
def test_the_rate_is_obeyed():
    shard = Shard("r", {0: "while true { yield; }"}, robots.factory, _sqlite(), rate=50)
    start = time.monotonic()
    while time.monotonic() - start < 1.0:
        shard.advance(0.05)  # many short slices, as the fleet's driver asks for them
    rate = shard.figures.passes / (time.monotonic() - start)
    assert 45 <= rate <= 55, rate


# --- on Ray ---------------------------------------------------------------------------------------


def ray_test(function):
    for mark in on_ray:
        function = mark(function)
    return function


@ray_test
@pytest.mark.parametrize("store_kind", ["sqlite", "postgresql"])
def test_fleet_on_ray_survives_a_killed_actor(ray_instance, store_kind, tmp_path, request):
    store = _sqlite(str(tmp_path)) if store_kind == "sqlite" else pg_store(request.getfixturevalue("postgres"))
    keys = list(range(120))
    with fleet(keys, store) as the_fleet:
        progress, killed = kill_when(the_fleet, ray_instance)
        outcomes = the_fleet.run(progress)
        figures = dict(the_fleet.figures)
        assert the_fleet.counts() == {FINISHED: 120, "running": 0}
    assert killed
    assert figures["shard-0"].restored > 0 and figures["shard-0"].epoch == 2 and figures["shard-1"].epoch == 1
    restarted = check_outcomes(outcomes, keys)
    assert all(restarted[k] is None for k in keys if k % 2 == 1)  # shard-1 was never killed
    assert any(restarted.values()), "the kill caught no action without resume in progress"


@ray_test
def test_a_kill_during_a_checkpoint_loses_nothing(ray_instance, tmp_path):
    keys = list(range(60))
    factory = fleet_hosts.KillsDuringCheckpoint(4, str(tmp_path / "killed"))
    with fleet(keys, _sqlite(str(tmp_path)), factory, every=4) as the_fleet:
        outcomes = the_fleet.run()
        assert the_fleet.figures["shard-0"].epoch == 2
    assert (tmp_path / "killed").exists()
    restarted = check_outcomes(outcomes, keys)
    assert any(r is not None for k, r in restarted.items() if k % 2 == 0)


@ray_test
def test_a_run_is_resumed_only_as_itself(ray_instance, tmp_path, postgres):
    keys = list(range(40))
    store = pg_store(postgres)
    with fleet(keys, store, rate=20) as first:
        partial = first.run(timeout=1.0)
    done = [k for k, o in partial.items() if o.how == FINISHED]
    assert {o.how for o in partial.values()} <= {FINISHED, UNFINISHED} and len(done) < len(keys)
    assert partial[keys[-1]].cause == "timeout" or partial[keys[-1]].how == FINISHED
    # A new run on the store, and a resumption with a changed script, are refused.
    with pytest.raises(RunRefused, match="resume="):
        fleet(keys, store).start()
    changed = {**missions(keys), 0: robots.mission(1000)}
    with pytest.raises(RunRefused, match=r"changed \(0\)"):
        fleet(keys, store, scripts=changed, resume=first.run_id).start()
    # The same scripts go on from their checkpoints; the finished ones are not run again.
    with fleet(keys, store, resume=first.run_id) as resumed:
        outcomes = resumed.run()
    assert all(outcomes[k] == partial[k] for k in done)
    check_outcomes(outcomes, keys)
    # fresh=True discards the run and starts again.
    with fleet(keys, store, fresh=True) as fresh:
        again = fresh.run()
    assert fresh.run_id != first.run_id
    assert all(split_at_restore(o.result["log"], reference_logs([k])[k]) is None for k, o in again.items())


@ray_test
def test_a_stale_shard_cannot_overwrite_its_successor(ray_instance, tmp_path, postgres):
    ray = ray_instance
    keys = list(range(10))
    store = pg_store(postgres)
    remote = ray.remote(Shard).options(num_cpus=0.5)
    old = remote.remote("shard-0", missions(keys), robots.factory, store, every=2)
    ray.get(old.tick.remote())
    run_id = ray.get(old.__ray_call__.remote(lambda shard: shard.run_id))
    new = remote.remote("shard-0", None, robots.factory, store, run_id=run_id, every=2, backoff=NO_WAIT)
    ray.get(new.tick.remote())
    with pytest.raises(Exception, match="has replaced it"):
        ray.get(old.tick.remote())
    with pytest.raises(Exception, match="has replaced it"):
        ray.get(old.checkpoint.remote())
    finished = ray.get(new.run_to_end.remote())
    check_outcomes(finished, keys)
    for handle in (old, new):
        ray.kill(handle)


@ray_test
def test_a_flipped_byte_fails_that_key_alone(ray_instance, tmp_path):
    keys = list(range(30))
    store = _sqlite(str(tmp_path))
    with fleet(keys, store, rate=10, every=2) as first:
        while not first.figures or min(f.passes for f in first.figures.values()) < 5:
            first.run(timeout=0.2)
    victim = next(k for k in keys if k not in first.outcomes)
    data = bytearray(store.read(key_id(victim)))
    at = data.index(b'"carried"')  # in the host's state
    data[at + 2] ^= 0x01
    store.overwrite(key_id(victim), bytes(data))
    with fleet(keys, store, resume=first.run_id) as resumed:
        outcomes = resumed.run()
    assert "checksum" in outcomes[victim].error and store.location in outcomes[victim].error
    check_outcomes(outcomes, keys, {victim: "damaged record"})


@ray_test
def test_a_factory_that_raises_fails_its_key(ray_instance, tmp_path):
    keys = list(range(30))
    with fleet(keys, _sqlite(str(tmp_path)), fleet_hosts.RaisesFor(7)) as the_fleet:
        outcomes = the_fleet.run()
    assert "no robot for 7" in outcomes[7].error and "factory(7)" in outcomes[7].error
    check_outcomes(outcomes, keys, {7: "factory"})


@ray_test
def test_a_host_that_crashes_on_restore_is_quarantined(ray_instance, tmp_path):
    keys = list(range(30))
    with fleet(keys, _sqlite(str(tmp_path)), fleet_hosts.CrashesOnRestore(6), max_restarts=3) as the_fleet:
        progress, killed = kill_when(the_fleet, ray_instance)
        outcomes = the_fleet.run(progress)
        assert the_fleet.figures["shard-0"].epoch == 3  # killed, died restoring 6 (noted), quarantined it
    assert killed and "the last time while it restored this script" in outcomes[6].error
    check_outcomes(outcomes, keys, {6: "quarantined"})


@ray_test
def test_a_key_that_kills_its_shard_in_a_pass_is_quarantined(ray_instance, tmp_path):
    keys = list(range(20))
    scripts = {**missions(keys), "crash": "wait 12; crash;"}  # dealt to shard-0, past its first checkpoint
    with fleet(keys, _sqlite(str(tmp_path)), fleet_hosts.WithCrash(), scripts=scripts, max_restarts=3) as the_fleet:
        outcomes = the_fleet.run()
        # Died in the pass; restarted, noted each key it ran until its first checkpoint and died
        # in the same key's pass; the third quarantined it.
        assert the_fleet.figures["shard-0"].epoch == 3
    assert outcomes["crash"].how == FAILED and outcomes["crash"].cause == "quarantined"
    assert "the last time while it ran this script" in outcomes["crash"].error
    check_outcomes({k: outcomes[k] for k in keys}, keys)


@ray_test
def test_outcomes_as_object_refs(ray_instance, tmp_path):
    keys = list(range(12))
    with fleet(keys, _sqlite(str(tmp_path)), fleet_hosts.RaisesFor(5)) as the_fleet:
        refs = the_fleet.submit()
        assert list(refs) == keys and the_fleet.submit() == refs
        with pytest.raises(Exception, match="ObjectRefs of submit"):
            the_fleet.run()
        # A ref is an argument of another task like any other.
        describe = ray_instance.remote(lambda outcome: outcome.describe())
        assert ray_instance.get(describe.remote(refs[5])).startswith("5: failed after 0 passes: factory: ")
        ready, _ = ray_instance.wait(list(refs.values()), num_returns=len(keys), timeout=60)
        outcomes = dict(zip(keys, ray_instance.get(ready))) if len(ready) == len(keys) else {}
    assert [o.key for o in outcomes.values()] == keys
    check_outcomes({k: outcomes[k] for k in keys}, keys, {5: "factory"})


@ray_test
def test_a_shard_that_keeps_dying_fails_its_keys_after_bounded_restarts(ray_instance, tmp_path):
    keys = list(range(10))
    factory = fleet_hosts.CrashesOnRestore(0)  # the longest mission: still running at the kill
    with fleet(keys, _sqlite(str(tmp_path)), factory, max_restarts=1, rate=20) as the_fleet:
        progress, killed = kill_when(the_fleet, ray_instance)
        start = time.monotonic()
        outcomes = the_fleet.run(progress)
        assert time.monotonic() - start < 60
    failed = {k: "shard" for k in keys if k % 2 == 0 and outcomes[k].how == FAILED}
    assert 0 in failed and "shard-0" in outcomes[0].error
    check_outcomes(outcomes, keys, failed)


@ray_test
def test_scripts_that_never_end_are_limited_and_run_has_a_timeout(ray_instance, tmp_path):
    keys = list(range(20))
    scripts = {**missions(keys), "forever": "while true { yield; }"}
    with fleet(keys, _sqlite(str(tmp_path)), scripts=scripts, limits=Limits(seconds=3.0)) as the_fleet:
        outcomes = the_fleet.run()
    assert outcomes["forever"].how == LIMITED and "3 s" in outcomes["forever"].error
    check_outcomes({k: outcomes[k] for k in keys}, keys)
    # Without a limit, run(timeout=...) returns what finished, and says what did not.
    with fleet(keys, _sqlite(str(tmp_path)), scripts=scripts) as the_fleet:
        start = time.monotonic()
        outcomes = the_fleet.run(timeout=4.0)
        assert time.monotonic() - start < 6
        assert the_fleet.counts() == {FINISHED: 20, "running": 1}
    assert outcomes["forever"].how == UNFINISHED
    check_outcomes({k: outcomes[k] for k in keys}, keys)


@ray_test
def test_a_full_store_ends_the_run_clearly(ray_instance, tmp_path):
    import sqlite3

    keys = list(range(20))
    # Scripts whose saved state grows by 400 bytes a pass: their checkpoints need more room.
    growers = {f"g{i}": '$s = ""; $n = 0; while $n < 200 { $s = $s + "%s"; $n += 1; yield; }' % ("x" * 400)
               for i in range(6)}
    store = _sqlite(str(tmp_path), max_bytes=1 << 20)
    with fleet(keys, store, every=2, scripts={**missions(keys), **growers}) as the_fleet:
        filled = []

        def progress(done, total):
            if not filled and done >= 5:
                # Something else fills the store up to its size, to the last page: SQLite refuses
                # the shards' next writes that need more room (as a full disk does).
                with sqlite3.connect(store.path, isolation_level=None) as other:
                    other.execute(f"PRAGMA max_page_count={store.max_bytes // 4096}")
                    other.execute("CREATE TABLE filler (data BLOB)")
                    other.execute("INSERT INTO filler VALUES (zeroblob(?))", (store.max_bytes // 2,))
                    with pytest.raises(sqlite3.OperationalError, match="full"):
                        for _ in range(10_000):
                            other.execute("INSERT INTO filler VALUES (zeroblob(100))")
                filled.append(done)

        outcomes = the_fleet.run(progress)
    failed = {k: "store" for k, o in outcomes.items() if o.how == FAILED}
    assert filled and set(growers) <= set(failed) and any(outcomes[k].how == FINISHED for k in keys)
    assert all("full" in outcomes[k].error and str(store.path) in outcomes[k].error for k in failed)
    check_outcomes({k: outcomes[k] for k in keys}, keys, failed)


@ray_test
def test_a_read_only_store_ends_the_run_clearly(ray_instance, postgres):
    # A few scripts that outlast the revocation whatever the timing: each must still checkpoint.
    keys = list(range(40)) + [f"slow-{i}" for i in range(4)]
    scripts = {**missions(keys[:40]), **{k: "$n = 0; while $n < 400 { $n += 1; yield; }" for k in keys[40:]}}
    store = pg_store(postgres)
    with fleet(keys, store, scripts=scripts) as the_fleet:
        revoked = []

        def progress(done, total):
            if not revoked and done >= 5:
                postgres.sql("REVOKE INSERT, UPDATE ON vesk_fleet_records FROM fleet", dbname="fleet")
                revoked.append(done)

        try:
            outcomes = the_fleet.run(progress)
        finally:
            postgres.sql("GRANT INSERT, UPDATE ON vesk_fleet_records TO fleet", dbname="fleet")
    failed = {k: "store" for k, o in outcomes.items() if o.how == FAILED}
    assert set(keys[40:]) <= set(failed) and len(failed) < len(keys)
    assert all("permission denied" in outcomes[k].error and "postgresql store" in outcomes[k].error for k in failed)
    check_outcomes(outcomes, keys, failed)


@ray_test
def test_a_shard_that_cannot_be_scheduled_is_reported(ray_instance, tmp_path):
    keys = list(range(4))
    options = {"num_cpus": 0.5, "resources": {"no-such-machine": 1}}
    with fleet(keys, _sqlite(str(tmp_path)), actor_options=options, schedule_timeout=2.0) as the_fleet:
        start = time.monotonic()
        outcomes = list(the_fleet.stream())
        assert time.monotonic() - start < 10
    assert sorted(o.key for o in outcomes) == keys
    assert all(o.how == FAILED and "not scheduled within 2 s" in o.error and "no-such-machine" in o.error
               for o in outcomes)


@ray_test
def test_outcomes_stream_and_the_rate_holds_on_ray(ray_instance, tmp_path):
    keys = list(range(10))
    scripts = {**missions(keys), "slow": "$n = 0; while $n < 60 { $n += 1; yield; }"}
    with fleet(keys, _sqlite(str(tmp_path)), scripts=scripts, rate=20, actors=1) as the_fleet:
        seen = []
        for outcome in the_fleet.stream():
            seen.append(outcome.key)
            if outcome.key == "slow":
                assert the_fleet.counts()["running"] == 0
        figures = the_fleet.figures["shard-0"]
    assert seen[-1] == "slow" and sorted(seen[:-1]) == keys
    assert 18 <= figures.passes / figures.seconds <= 22

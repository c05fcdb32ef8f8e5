"""Running thousands of scripts on Ray: every outcome right, or failed with its cause.

A fleet run has an id. The driver (`Fleet`) writes the run's scripts to a store (`SQLiteStore` by
default, `PostgresStore` for a cluster; see `vesk.fleetstore`) and starts a few Ray actors, the
`Shard`s. Each takes its share of the scripts from the store, calls `run()` on each interpreter once
a pass, at a rate, and every `every` passes writes a checkpoint of all its running scripts in one
transaction; a script that ends has its outcome stored before it is reported. When Ray restarts a
dead actor, the new incarnation claims a new epoch (every write of an older one is refused by the
store from then on), reads the records, checks each against its checksum, the run, the key and the
script's fingerprint, and goes on from the last checkpoint.

The host supplies a factory, called once for every script and again after every restore:

    def factory(key, target, saved):
        robot = Robot(saved)                         # `saved`: None, or what robot.save() returned
        target.register_callable("fetch", Fetch(robot))
        target.register_property("battery", Battery(robot))
        return robot                                 # the host object of this script

`target` is a `raviru.Compiler` for a new script and a restored `raviru.Interpreter` after a
restart. The object the factory returns may define `save()`, whose value is stored with every
checkpoint of the script and handed back as `saved` (JSON-like values: None, booleans, numbers,
strings, lists, tuples, bytes, dictionaries; plain JSON types alone are the fast case;
`host_format="pickle"` takes anything pickle takes, and trusts the store with code), and
`result()`, whose value is sent back with the `Outcome` (`vesk.running.Outcome`, the one
`vesk run` reports, with the key, the result and the cause filled in).

Whatever goes wrong with one script (its factory raises, its record is damaged, its `save()`
cannot be stored, it reaches a limit, it keeps killing its shard) becomes that script's failed
outcome, with the cause; the others go on. See "A fleet on Ray" in the guide.

`ray` is imported only when a fleet is started: `pip install 'raviru[fleet]'`.
"""

from __future__ import annotations

import collections
import os
import tempfile
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

import raviru

from vesk import VeskError
from vesk.errors import error_text
from vesk.fleetstore import (
    FRESH,
    NEW,
    RESUME,
    DamagedRecord,
    Fenced,
    FleetError,
    PostgresStore,
    Record,
    RunRefused,
    TAGGED,
    Script,
    SQLiteStore,
    StoreFailure,
    _error_from_json,
    _error_to_json,
    _tag,
    _untag,
    checkpoint_prefix,
    encode_host,
    fingerprint,
    key_id,
    open_store,
    pack,
    pack_checkpoint,
    unpack,
)
from vesk.running import FAILED, FINISHED, LIMITED, Outcome, Pacer
from vesk.script import compile_errors

UNFINISHED = "unfinished"  # still running when run(timeout=...) returned

__all__ = [
    "FAILED", "FINISHED", "LIMITED", "UNFINISHED", "DamagedRecord", "Fenced", "Fleet", "FleetError", "Figures",
    "Limits", "Outcome", "PostgresStore", "RunRefused", "SQLiteStore", "Shard", "StoreFailure", "open_store",
    "spread",
]


def _outcome(key: Any, how: str, passes: int, error: str = "", result: Any = None,
             exception: BaseException | None = None, cause: str = "", seconds: float = 0.0) -> Outcome:
    """A script's outcome in a fleet: `vesk run`'s `Outcome`, with the key, the host's result and
    the cause. Its `exception` is the error itself (the run error, or the first compile error),
    with its kind, line, column and frames: a VeskError, read back from the store as one; another
    exception of the host's only in the process where it was raised (None after a restart)."""
    return Outcome(how, passes, seconds, error, exception=exception, key=key, result=result, cause=cause)


@dataclass(frozen=True)
class Limits:
    """What one script may use. `passes` and `seconds` (wall time since the script started,
    restarts included) end it as LIMITED, stopped (its `__end` runs); `steps` and `memory` are the
    interpreter's own limits (`Interpreter.set_limits`): reaching one is a run error, LIMITED."""

    passes: int | None = None
    seconds: float | None = None
    steps: int | None = None
    memory: int | None = None


@dataclass
class Figures:
    """What one shard incarnation did since it was (re)started."""

    shard: str
    epoch: int = 0
    live: int = 0  # scripts still running
    done: int = 0  # scripts that ended in this process
    passes: int = 0
    restored: int = 0  # scripts taken from a checkpoint when the shard started
    checkpoints: int = 0  # scripts saved (one script saved once counts 1)
    transactions: int = 0  # writes to the store (a checkpoint of all its scripts is one)
    checkpoint_seconds: float = 0.0  # the passes' time spent in checkpoints: save(), encoding, the store
    write_seconds: float = 0.0  # spent in the store's writes (by the writer thread, with write_behind)
    outcome_seconds: float = 0.0  # spent storing outcomes between checkpoints
    checkpoint_bytes: int = 0
    run_seconds: float = 0.0  # spent in run()
    seconds: float = 0.0  # spent running passes, with the pauses of the rate and the checkpoints


Factory = Callable[[Any, Any, Any], Any]


@dataclass
class _Mission:
    script: Script
    interpreter: raviru.Interpreter
    host: Any
    passes: int = 0
    seconds_before: float = 0.0  # wall time before the restore it came from
    opened: float = field(default_factory=time.monotonic)
    prefix: bytes | None = None  # the fixed part of its checkpoints' header
    tagged: bool | None = None  # its host's last saved value needed tagged JSON (None: none saved yet)

    def seconds(self) -> float:
        return self.seconds_before + time.monotonic() - self.opened


def _result(host: Any) -> Any:
    result = getattr(host, "result", None)
    return result() if callable(result) else None


def _is_limit(error: BaseException) -> bool:
    return isinstance(error, VeskError) and str(getattr(error, "kind", "")).endswith("Limit")


def _keyed(scripts: Mapping[Any, str] | Iterable[str]) -> Iterable[tuple[Any, str]]:
    return scripts.items() if isinstance(scripts, Mapping) else enumerate(scripts)


def new_run_id() -> str:
    return f"run-{uuid.uuid4().hex[:16]}"


def _default_store() -> SQLiteStore:
    return SQLiteStore(os.path.join(tempfile.mkdtemp(prefix="vesk-fleet-"), "fleet.sqlite"))


class _Failed:
    """A write that failed where it was made, in the shape of a future."""

    def __init__(self, error: BaseException):
        self.error = error

    def result(self):
        raise self.error


class Shard:
    """A share of a fleet's scripts, run in one process. `Fleet` makes it a Ray actor; it works
    as a plain object too (to run scripts in the current process, or in a test).

    With `scripts` (a mapping of keys to sources, or a sequence: its indexes are the keys) the shard
    begins a run in `store` itself: a new one (the store must hold none), a fresh one (`fresh`:
    whatever the store holds is discarded), or, with `run_id`, the resumption of that run. Without
    `scripts` it takes its share of run `run_id` from the store (how a fleet's actors start).

    Creating a shard claims the next epoch of the shard `name`: an older incarnation's writes are
    refused from then on (it raises `Fenced`). After the first incarnation it waits a backoff
    (`backoff`: first and longest, in seconds, doubling) before it restores anything, and is
    careful until its first checkpoint: before it restores, runs or saves a script it notes the
    key in the store (a write that does not wait for the disk), and the key that such a careful
    incarnation was at when it died is quarantined by the next one.

    With `write_behind` (as the fleet's actors run), a checkpoint's transaction is written by a
    thread of the shard while the next passes run: the pass only makes its bytes. Its outcomes
    are reported once it is written, at the latest when `advance()` returns.
    """

    def __init__(
        self,
        name: str,
        scripts: Mapping[Any, str] | Iterable[str] | None = None,
        factory: Factory | None = None,
        store: Any = None,
        *,
        run_id: str | None = None,
        fresh: bool = False,
        every: int = 10,
        rate: float = 0.0,
        limits: Limits | None = None,
        host_format: str = "json",
        backoff: tuple[float, float] = (0.5, 10.0),
        write_behind: bool = False,
    ):
        if every < 1:
            raise ValueError("every must be 1 or more")
        if factory is None:
            raise TypeError("a shard needs a factory")
        if host_format not in ("json", "pickle"):
            raise ValueError('host_format is "json" or "pickle"')
        self.name, self.factory, self.every, self.rate = name, factory, every, rate
        self.store = store if store is not None else _default_store()
        self.limits, self.host_format = limits or Limits(), host_format
        if scripts is not None:
            listed = [Script(key_id(k), k, src, fingerprint(src), name) for k, src in _keyed(scripts)]
            mode = RESUME if run_id is not None else FRESH if fresh else NEW
            run_id = run_id or new_run_id()
            self.store.begin(run_id, listed, mode)
        elif run_id is None:
            raise TypeError("a shard without scripts takes them from the store: give the run_id")
        self.run_id = run_id
        self.figures = Figures(name)
        self.missions: dict[Any, _Mission] = {}
        self.outcomes: dict[Any, Outcome] = {}
        self._unreported: list[Outcome] = []
        self._pending: list[Outcome] = []  # ended, not stored yet
        self.write_behind = write_behind
        self._writer = None  # the thread of write_behind, made at its first write
        self._writing: tuple | None = None  # the write in flight: (future, its outcomes, a checkpoint?)
        self._tagged = False  # the last host value saved needed tagged JSON
        self.keys: list[Any] = []
        self.pacer = Pacer(rate)
        self.fenced = False
        self.store_failed = ""
        self._fingerprints: dict[str, str] = {}
        self._open_all(backoff)

    # --- opening --------------------------------------------------------------------------------

    def _open_all(self, backoff: tuple[float, float]) -> None:
        previous: dict = {}

        def update(state: dict) -> dict:
            previous.update(state)
            quarantined = dict(state.get("quarantined", {}))
            suspect = state.get("suspect")
            if state.get("careful") and suspect:
                # The last incarnation, itself a restart, died inside this key's host code.
                quarantined[suspect[0]] = suspect[1]
            return {"starts": state.get("starts", 0) + 1, "careful": bool(state), "suspect": None,
                    "quarantined": quarantined}

        self.epoch, self._state = self.store.claim(self.run_id, self.name, update)
        self.figures.epoch = self.epoch
        starts = previous.get("starts", 0)
        if starts:
            time.sleep(min(backoff[0] * 2 ** (starts - 1), backoff[1]))
        # A restarted shard is careful: until its first checkpoint is written it notes in the
        # store which key's host code it is about to call (restoring, running, saving), so that
        # a key that kills the process again is known to the next incarnation.
        self._careful = self._state["careful"]
        quarantined = self._state["quarantined"]
        failed = []
        for script, data in self.store.load(self.run_id, self.name):
            self.keys.append(script.key)
            self._fingerprints[script.kid] = script.fingerprint
            if data is not None and script.kid not in quarantined:
                self._suspect(script.kid, "restored")
            outcome = self._open(script, data, quarantined, starts)
            if outcome is not None:
                self._pending.append(outcome)
        self._suspect(None)
        self._flush(checkpoint=False, state=self._state)
        self.figures.live = len(self.missions)

    def _suspect(self, kid: str | None, doing: str = "") -> None:
        """Notes (without waiting for the disk: it must only outlive this process) the key whose
        host code is called next, when the shard is careful."""
        if self._careful:
            self._state["suspect"] = [kid, doing] if kid is not None else None
            try:
                self.store.note(self.run_id, self.name, self.epoch, self._state)
            except Fenced:
                self.fenced = True
                raise

    def _open(self, script: Script, data: bytes | None, quarantined: dict, starts: int) -> Outcome | None:
        """Opens one script: restored from its record, or compiled anew. Returns a failed outcome
        (to be stored) when it cannot be opened; an outcome read back is reported, not returned."""
        key, where = script.key, self.store.location
        if script.kid in quarantined:
            return _outcome(
                key, FAILED, 0,
                f"quarantined: {self.name} died {starts} times in a row, the last time while it "
                f"{quarantined[script.kid]} this script (store {where})", cause="quarantined",
            )
        if data is not None:
            try:
                record = unpack(data, run=self.run_id, kid=script.kid, fingerprint=script.fingerprint,
                                allow_pickle=self.host_format == "pickle")
            except DamagedRecord as exc:
                return _outcome(key, FAILED, 0, f"the record of {key!r} in {where} is damaged: {exc}", cause="damaged record")
            except Exception as exc:  # noqa: BLE001 - a checksum that matched over bad contents
                return _outcome(key, FAILED, 0, f"the record of {key!r} in {where} cannot be read: {error_text(exc)}",
                               cause="damaged record")
            if record.kind == "outcome":
                self._report(_outcome_of(key, record.outcome))
                return None
            try:
                interpreter = raviru.Interpreter.restore(record.state)
            except Exception as exc:  # noqa: BLE001
                return _outcome(key, FAILED, record.passes,
                               f"the saved state of {key!r} in {where} cannot be restored: {error_text(exc)}",
                               cause="damaged record")
            try:
                host = self.factory(key, interpreter, record.host)
                self._limit(interpreter)
            except Exception as exc:  # noqa: BLE001 - the host's own
                return _outcome(key, FAILED, record.passes,
                               f"factory({key!r}) raised when restoring it from {where}: {error_text(exc)}",
                               exception=_portable(exc), cause="factory")
            self.missions[key] = _Mission(script, interpreter, host, record.passes, record.seconds)
            self.figures.restored += 1
            return None
        compiler = raviru.Compiler()
        try:
            host = self.factory(key, compiler, None)
        except Exception as exc:  # noqa: BLE001
            return _outcome(key, FAILED, 0, f"factory({key!r}) raised: {error_text(exc)}", exception=_portable(exc),
                           cause="factory")
        if not compiler.compile(script.source):
            errors = "\n".join(compile_errors(compiler))
            first = _portable(compiler.errors[0])
            # The errors keep the host's exceptions, whose tracebacks keep this frame: without the
            # compiler in it, that is no cycle through the compiler, which the collector cannot see.
            del compiler
            return _outcome(key, FAILED, 0, errors, _result(host), first, cause="compile")
        interpreter = compiler.into_interpreter()
        self._limit(interpreter)
        self.missions[key] = _Mission(script, interpreter, host)
        return None

    def _limit(self, interpreter: raviru.Interpreter) -> None:
        if self.limits.steps is not None or self.limits.memory is not None:
            interpreter.set_limits(steps=self.limits.steps, memory=self.limits.memory)

    # --- passes ---------------------------------------------------------------------------------

    def tick(self) -> None:
        """One pass: run() on every script still running, then a checkpoint every `every` passes.
        The outcomes of the scripts that ended are stored with the next checkpoint, or at the end
        of `advance()`, whichever comes first: one transaction, not one per pass, and none is
        reported before it is stored. Raises Fenced when a newer incarnation of the shard has
        taken over."""
        if self.fenced:
            raise Fenced(f"{self.name} of epoch {self.epoch}: a newer incarnation has replaced it")
        began = time.perf_counter()
        ended = []
        limits = self.limits
        careful = self._careful
        for mission in self.missions.values():
            if careful:
                self._suspect(mission.script.kid, "ran")
            mission.passes += 1
            try:
                more = mission.interpreter.run()
            except Exception as exc:  # noqa: BLE001 - VeskError or the host's own exception
                how = LIMITED if _is_limit(exc) else FAILED
                ended.append(self._stopped(mission, how, error_text(exc), exc, "limit" if how == LIMITED else ""))
                continue
            if not more:
                ended.append(_outcome(mission.script.key, FINISHED, mission.passes, "", _result(mission.host),
                                      seconds=mission.seconds()))
            elif limits.passes is not None and mission.passes >= limits.passes:
                ended.append(self._stopped(mission, LIMITED, f"at most {limits.passes} passes", None, "limit"))
            elif limits.seconds is not None and mission.seconds() >= limits.seconds:
                ended.append(self._stopped(mission, LIMITED, f"at most {limits.seconds:g} s of wall time", None,
                                           "limit"))
        if careful:
            self._suspect(None)
        self.figures.run_seconds += time.perf_counter() - began
        for outcome in ended:
            del self.missions[outcome.key]
        self._pending.extend(ended)
        self.figures.passes += 1
        if self.figures.passes % self.every == 0:
            self._flush(checkpoint=True, wait=False)
        self.figures.live = len(self.missions)

    def _stopped(self, mission: _Mission, how: str, error: str, exc: BaseException | None, cause: str) -> Outcome:
        try:
            mission.interpreter.stop()
        except Exception as stop_exc:  # noqa: BLE001
            error += f"; stop failed: {error_text(stop_exc)}"
        return _outcome(mission.script.key, how, mission.passes, error, _result(mission.host), _portable(exc),
                        cause, mission.seconds())

    def checkpoint(self) -> None:
        """Writes every running script's state and its host's save() to the store, with the
        outcomes not stored yet, in one transaction."""
        if self.fenced:
            raise Fenced(f"{self.name} of epoch {self.epoch}: a newer incarnation has replaced it")
        self._flush(checkpoint=True)

    def _checkpoint_records(self) -> list[tuple[str, bytes]]:
        records, unstorable = [], []
        careful, host_format = self._careful, self.host_format
        size = 0
        for mission in self.missions.values():
            script = mission.script
            if careful:
                self._suspect(script.kid, "saved")
            try:
                save = getattr(mission.host, "save", None)
                state = mission.interpreter.save()
                # One host's values are alike: the last one's encoding is tried first (a new
                # script's, the shard's last).
                tagged = self._tagged if mission.tagged is None else mission.tagged
                encoding, host = encode_host(save() if callable(save) else None, host_format, tagged)
                mission.tagged = self._tagged = encoding == TAGGED
                if mission.prefix is None:
                    mission.prefix = checkpoint_prefix(self.run_id, script.kid, script.fingerprint, self.name,
                                                       self.epoch)
                data = pack_checkpoint(mission.prefix, mission.passes, mission.seconds(), state, encoding, host)
            except Exception as exc:  # noqa: BLE001 - save() raising, or a value JSON cannot hold
                unstorable.append((mission, exc))
                continue
            records.append((script.kid, data))
            size += len(data)
        if careful:
            self._suspect(None)
        self.figures.checkpoint_bytes += size
        for mission, exc in unstorable:
            del self.missions[mission.script.key]
            self._pending.append(self._stopped(
                mission, FAILED,
                f"its checkpoint cannot be stored in {self.store.location}: {error_text(exc)}", exc, "unstorable",
            ))
        self.figures.checkpoints += len(records) + len(unstorable)
        return records

    def _outcome_data(self, outcome: Outcome) -> tuple[Outcome, bytes]:
        """The record of an outcome; an outcome whose result cannot be stored becomes a failed one."""
        script_kid = key_id(outcome.key)
        fp = self._fingerprints[script_kid]
        try:
            result = _tag(outcome.result)
        except TypeError as exc:
            outcome = _outcome(outcome.key, FAILED, outcome.passes,
                               f"its result() cannot be stored in {self.store.location}: {error_text(exc)}",
                               None, outcome.exception, "unstorable", outcome.seconds)
            result = None
        fields = {"how": outcome.how, "passes": outcome.passes, "error": outcome.error, "cause": outcome.cause,
                  "result": result, "exception": _error_to_json(outcome.exception), "seconds": outcome.seconds}
        record = Record(self.run_id, script_kid, fp, self.name, self.epoch, "outcome", outcome.passes,
                        outcome.seconds, b"", None, "json", fields)
        return outcome, pack(record)

    def _flush(self, checkpoint: bool, state: dict | None = None, wait: bool = True) -> None:
        """Stores the outcomes not stored yet and, for a checkpoint, every running script, in one
        transaction, then reports the outcomes. When the store fails, the outcomes are reported
        all the same and every script still running fails with the store's error: nothing is
        left undurable. The first checkpoint of a careful shard ends its care.

        With `write_behind` and not `wait`, the transaction is written by the shard's writer
        thread while the passes go on (the bytes are all made here, at the pass's end): its
        outcomes are reported, and its failure handled, when the next write or the end of
        `advance()` waits for it. One write is in flight at most, so they land in order."""
        began = time.perf_counter()
        waited = self._settle()
        records = self._checkpoint_records() if checkpoint else []
        outcomes = []
        for outcome in self._pending:
            outcome, data = self._outcome_data(outcome)
            outcomes.append(outcome)
            records.append((key_id(outcome.key), data))
        self._pending = []
        if checkpoint and self._careful:
            self._state.update(careful=False, suspect=None)
            state = self._state
        if records or state is not None:
            args = (self.run_id, self.name, self.epoch, records, dict(state) if state is not None else None)
            if self.write_behind and not wait:
                if self._writer is None:
                    from concurrent.futures import ThreadPoolExecutor

                    self._writer = ThreadPoolExecutor(1, thread_name_prefix=f"vesk-{self.name}-writer")
                self._writing = (self._writer.submit(self._timed_write, args), outcomes, checkpoint)
                outcomes = []
            else:
                self._writing = (None, outcomes, checkpoint)
                outcomes = []
                try:
                    self._timed_write(args)
                except (StoreFailure, Fenced) as exc:
                    self._writing = (_Failed(exc), self._writing[1], checkpoint)
                waited += self._settle()
        spent = time.perf_counter() - began - waited
        if checkpoint:
            self.figures.checkpoint_seconds += spent
        else:
            self.figures.outcome_seconds += spent
        for outcome in outcomes:
            self.figures.done += 1
            self._report(outcome)

    def _timed_write(self, args: tuple) -> None:
        began = time.perf_counter()
        try:
            self.store.write(*args)
        finally:
            self.figures.write_seconds += time.perf_counter() - began

    def _settle(self) -> float:
        """Waits for the write in flight, if any, and takes its consequences: reports its
        outcomes, or fails the running scripts when the store failed; raises Fenced when the
        shard was replaced. Returns the seconds waited (added to the checkpoints' or the
        outcomes' time, as that write was)."""
        if self._writing is None:
            return 0.0
        future, outcomes, checkpoint = self._writing
        self._writing = None
        began = time.perf_counter()
        try:
            if future is not None:
                future.result()
        except StoreFailure as exc:
            self._store_lost(exc)
        except Fenced:
            self.fenced = True
            raise
        else:
            self.figures.transactions += 1
            if checkpoint:
                self._careful = False
        finally:
            waited = time.perf_counter() - began
            if checkpoint:
                self.figures.checkpoint_seconds += waited
            else:
                self.figures.outcome_seconds += waited
        for outcome in outcomes:
            self.figures.done += 1
            self._report(outcome)
        return waited

    def _store_lost(self, exc: StoreFailure) -> None:
        self.store_failed = str(exc)
        for mission in list(self.missions.values()):
            outcome = self._stopped(mission, FAILED, f"the store failed, the run cannot go on durably: {exc}", exc,
                                    "store")
            self._report(outcome)
        self.missions.clear()

    def _report(self, outcome: Outcome) -> None:
        self.outcomes[outcome.key] = outcome
        self._unreported.append(outcome)

    def advance(self, seconds: float) -> tuple[list[Outcome], Figures]:
        """Runs passes at the shard's rate for about `seconds` (at least one pass when one is due),
        or until every script is over. Returns the outcomes not returned before (by this process:
        after a restart the stored ones are returned again) and the shard's figures."""
        start = time.monotonic()
        deadline = start + seconds
        while self.missions:
            if not self.pacer.wait(deadline):
                break
            self.tick()
            if time.monotonic() >= deadline:
                break
        if self._pending:
            self._flush(checkpoint=False)
        self._settle()
        self.figures.seconds += time.monotonic() - start
        self.figures.live = len(self.missions)
        reported, self._unreported = self._unreported, []
        return reported, self.figures

    def run_to_end(self) -> dict[Any, Outcome]:
        """Runs every script to its end in this process (no Ray); returns the outcomes, in the
        order of the scripts."""
        while self.missions or self._pending:
            self.advance(3600.0)
        self.close()
        self._unreported = []
        return {key: self.outcomes[key] for key in self.keys}


    def close(self) -> None:
        """Waits for the write in flight and ends the writer thread, if there is one."""
        try:
            self._settle()
        finally:
            if self._writer is not None:
                self._writer.shutdown()
                self._writer = None


def _outcome_of(key: Any, fields: dict) -> Outcome:
    return _outcome(key, fields["how"], fields["passes"], fields["error"], _untag(fields["result"]),
                   _error_from_json(fields["exception"]), fields["cause"], fields["seconds"])


def _portable(error: BaseException | None) -> BaseException | None:
    """`error` if it pickles (a VeskError always does, its cause when it can), else None. Its
    traceback goes: it would keep the frames of the pass alive, and pickling drops it anyway."""
    import pickle

    if error is None:
        return None
    try:
        pickle.dumps(error)
    except Exception:  # noqa: BLE001 - whatever pickling a host's exception raises
        return None
    return error.with_traceback(None)


def spread(scripts: Mapping[Any, str] | Iterable[str], shards: int) -> list[dict[Any, str]]:
    """Deals the scripts out to `shards` shares in turn. A sequence's keys are its indexes."""
    if shards < 1:
        raise ValueError("a fleet needs 1 shard or more")
    shares: list[dict[Any, str]] = [{} for _ in range(shards)]
    for i, (key, source) in enumerate(_keyed(scripts)):
        shares[i % shards][key] = source
    return shares


class Fleet:
    """M scripts over K Ray actors, as one run with an id (`run_id`).

    - `store`: a `SQLiteStore` (the default: a new temporary file; right on one machine), a
      `PostgresStore` on a cluster.
    - A new fleet begins a new run: a store that holds another run's records refuses it
      (`RunRefused`), unless `fresh=True` discards them. `resume=RUN_ID` goes on with that run; the
      store refuses when any script changed (by its fingerprint), or was added or removed.
    - `limits`: a `Limits` for each script; `host_format`: "json" (the default) or "pickle".
    - `max_restarts`: how often Ray may restart each actor (bounded: a shard that keeps dying
      fails its scripts with the cause); `backoff`: the first and longest pause of a restarted
      shard. `schedule_timeout`: how long an actor may wait for resources Ray cannot give it
      before its scripts fail. `actor_options` go to Ray's `.options()` (num_cpus, resources...).

    `stream()` yields the outcomes as they come; `run()` returns them all in the order of the
    scripts; `submit()` returns a Ray ObjectRef of each one instead; `counts()` says how many are
    in each state; `close()` (or `with Fleet(...) as fleet:`) kills the actors. Ray must be
    initialised first (`ray.init()`).
    """

    def __init__(
        self,
        scripts: Mapping[Any, str] | Iterable[str],
        factory: Factory,
        actors: int = 4,
        store: Any = None,
        every: int = 10,
        rate: float = 0.0,
        *,
        resume: str | None = None,
        fresh: bool = False,
        limits: Limits | None = None,
        host_format: str = "json",
        max_restarts: int = 3,
        backoff: tuple[float, float] = (0.5, 10.0),
        schedule_timeout: float = 60.0,
        actor_options: dict | None = None,
        slice_seconds: float = 0.25,
    ):
        if max_restarts < 0:
            raise ValueError("max_restarts is bounded: 0 or more")
        if resume is not None and fresh:
            raise ValueError("resume and fresh exclude each other")
        self.scripts = dict(_keyed(scripts))
        self.keys = list(self.scripts)
        ids = [key_id(k) for k in self.keys]  # refuses keys other than str and int
        if len(set(ids)) != len(ids):
            raise ValueError("two scripts have the same key")
        self.factory, self.actors, self.every, self.rate = factory, actors, every, rate
        self.store = store if store is not None else _default_store()
        self.run_id = resume or new_run_id()
        self.mode = RESUME if resume else FRESH if fresh else NEW
        self.limits, self.host_format = limits, host_format
        self.max_restarts, self.backoff, self.schedule_timeout = max_restarts, backoff, schedule_timeout
        self.actor_options = dict(actor_options or {})
        self.slice_seconds = slice_seconds
        self.shares = spread(self.scripts, actors)
        self.total = len(self.keys)
        self.handles: list = []
        self.outcomes: dict[Any, Outcome] = {}
        self.figures: dict[str, Figures] = {}
        self._pending: dict = {}
        self._over: set[int] = set()
        self._answered: set[int] = set()
        self._fenced_retries = collections.Counter()
        self._board = None  # the actor behind the ObjectRefs of submit()
        self._refs: dict = {}
        self._driver: threading.Thread | None = None
        self._closing = False

    def __enter__(self) -> Fleet:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def begin(self) -> None:
        """Binds the store to this run (see the class): done by `start()`, once."""
        listed = [
            Script(key_id(k), k, src, fingerprint(src), f"shard-{i}")
            for i, share in enumerate(self.shares)
            for k, src in share.items()
        ]
        self.store.begin(self.run_id, listed, self.mode)

    def start(self) -> list:
        """Begins the run in the store and creates the actors (once); returns their handles."""
        if not self.handles:
            import ray

            self.begin()
            options = {"max_restarts": self.max_restarts, "max_task_retries": -1, **self.actor_options}
            actor_class = ray.remote(Shard).options(**options)
            # The scripts travel through the store, not as arguments: the arguments stay small and
            # inline, so no restart depends on the object store keeping them (Ray logs an error
            # for an actor with max_restarts whose constructor arguments live there).
            self.handles = [
                actor_class.remote(
                    f"shard-{i}", None, self.factory, self.store, run_id=self.run_id, every=self.every,
                    rate=self.rate, limits=self.limits, host_format=self.host_format, backoff=self.backoff,
                    write_behind=True,
                )
                for i in range(len(self.shares))
            ]
            self._started = time.monotonic()
        return self.handles

    def _submit(self, i: int) -> None:
        self._pending[self.handles[i].advance.remote(self.slice_seconds)] = i

    def submit(self) -> dict[Any, Any]:
        """Starts the run and returns a Ray ObjectRef for each key (in the order of the scripts),
        which resolves to that script's `Outcome`: for `ray.get`, `ray.wait`, or an argument of
        another task. A thread of this process drives the shards meanwhile (what `stream()` does,
        which cannot be called then); `close()` stops it. Called again, returns the same refs."""
        if self._board is None:
            import ray

            self.start()
            # An async actor: each pending outcome() call awaits its key, and put() still gets in.
            board_class = ray.remote(_Board).options(num_cpus=0, max_concurrency=self.total + 16)
            self._board = board_class.remote()
            self._refs = {key: self._board.outcome.remote(key_id(key)) for key in self.keys}
            if self.outcomes:
                self._board.put.remote(list(self.outcomes.values()))
            self._driver = threading.Thread(target=self._drive, name="vesk-fleet-driver", daemon=True)
            self._driver.start()
        return dict(self._refs)

    def _drive(self) -> None:
        try:
            while not self._closing and len(self.outcomes) < self.total:
                outcomes = list(self._stream(0.5))
                if outcomes:
                    self._board.put.remote(outcomes)
                if not self._pending and len(self.outcomes) < self.total:
                    # Every shard is over and some keys have no outcome: never leave a ref hanging.
                    missing = [k for k in self.keys if k not in self.outcomes]
                    raise FleetError(f"the shards ended without the outcomes of {len(missing)} script(s)")
        except Exception as exc:  # noqa: BLE001 - whatever ends the driver, the refs get an outcome
            if self._closing:
                return
            failed = [
                _outcome(key, FAILED, 0, f"the fleet's driver stopped: {_first_line(exc)} (store {self.store.location})",
                         cause="shard")
                for key in self.keys if key not in self.outcomes
            ]
            self.outcomes.update((o.key, o) for o in failed)
            try:
                self._board.put.remote(failed)
            except Exception:  # noqa: BLE001 - Ray itself is gone
                pass

    def stream(self, timeout: float | None = None) -> Iterator[Outcome]:
        """Yields each script's outcome once, as the shards report them, until all are in or
        `timeout` seconds have passed (a later call goes on)."""
        if self._driver is not None:
            raise FleetError("this fleet's outcomes go to the ObjectRefs of submit(): ray.get or ray.wait them")
        return self._stream(timeout)

    def _stream(self, timeout: float | None) -> Iterator[Outcome]:
        import ray

        self.start()
        deadline = None if timeout is None else time.monotonic() + timeout
        if not self._pending:
            for i in range(len(self.handles)):
                if i not in self._over:
                    self._submit(i)
        while self._pending:
            wait = 1.0 if deadline is None else max(0.0, min(1.0, deadline - time.monotonic()))
            ready, _ = ray.wait(list(self._pending), num_returns=1, timeout=wait)
            for ref in ready:
                i = self._pending.pop(ref)
                try:
                    outcomes, figures = ray.get(ref)
                except Exception as exc:  # noqa: BLE001 - the actor died for good, or the shard raised
                    if _caused_by(exc, Fenced) and self._fenced_retries[i] < 10:
                        self._fenced_retries[i] += 1  # a replaced incarnation's call: ask the new one
                        self._submit(i)
                        continue
                    yield from self._fail_shard(i, f"shard-{i} ended: {_first_line(exc)}", "shard")
                    continue
                self._answered.add(i)
                for outcome in outcomes:
                    if outcome.key not in self.outcomes:
                        self.outcomes[outcome.key] = outcome
                        yield outcome
                self.figures[figures.shard] = figures
                if figures.live:
                    self._submit(i)
                else:
                    self._over.add(i)
            yield from self._unscheduled()
            if deadline is not None and time.monotonic() >= deadline:
                return

    def _unscheduled(self) -> Iterator[Outcome]:
        if time.monotonic() - self._started < self.schedule_timeout:
            return
        for ref, i in list(self._pending.items()):
            if i in self._answered or _actor_state(self.handles[i]) != "PENDING_CREATION":
                continue
            import ray

            del self._pending[ref]
            ray.kill(self.handles[i], no_restart=True)
            wanted = {"CPU": 1, **{k: v for k, v in self.actor_options.items() if k in ("num_cpus", "num_gpus")},
                      **self.actor_options.get("resources", {})}
            yield from self._fail_shard(
                i, f"shard-{i} was not scheduled within {self.schedule_timeout:g} s: Ray has no node with "
                f"the resources it asks for ({wanted})", "shard",
            )

    def _fail_shard(self, i: int, error: str, cause: str) -> Iterator[Outcome]:
        self._over.add(i)
        for key in self.shares[i]:
            if key not in self.outcomes:
                outcome = _outcome(key, FAILED, 0, f"{error} (store {self.store.location})", cause=cause)
                self.outcomes[key] = outcome
                yield outcome

    def run(self, progress: Callable[[int, int], None] | None = None, timeout: float | None = None) -> dict[Any, Outcome]:
        """Runs every script to its end; calls `progress(done, total)` as outcomes come in.
        Returns the outcomes in the order of the scripts. With `timeout`, returns after that many
        seconds at most: a script still running then has an UNFINISHED outcome (not stored; a
        later `run()` goes on with it)."""
        for _ in self.stream(timeout):
            if progress is not None:
                progress(len(self.outcomes), self.total)
        if progress is not None and not self._pending:
            progress(len(self.outcomes), self.total)
        unfinished = _outcome(None, UNFINISHED, 0, f"still running when run(timeout={timeout}) returned",
                             cause="timeout")
        return {key: self.outcomes.get(key) or _with_key(unfinished, key) for key in self.keys}

    def counts(self) -> dict[str, int]:
        """How many scripts are in each state: "running" and the outcomes' `how`."""
        counts = collections.Counter(o.how for o in self.outcomes.values())
        counts["running"] = self.total - len(self.outcomes)
        return dict(counts)

    def close(self) -> None:
        """Kills the actors (their CPUs go back to Ray); the store keeps the run. The ObjectRefs
        of submit() that have no outcome yet raise Ray's error for a dead actor from then on."""
        self._closing = True
        if self._driver is not None:
            self._driver.join(timeout=self.slice_seconds + 5.0)
        if self.handles:
            import ray

            handles = [*self.handles, *([self._board] if self._board is not None else [])]
            self._board = None
            for handle in handles:
                try:
                    ray.kill(handle, no_restart=True)
                except Exception:  # noqa: BLE001 - Ray already shut down
                    pass
            self.handles, self._pending = [], {}
        close = getattr(self.store, "close", None)
        if callable(close):
            close()


class _Board:
    """Where the driver of `Fleet.submit()` puts the outcomes for the ObjectRefs it handed out:
    an async Ray actor, whose `outcome(kid)` returns once that key's outcome is in."""

    def __init__(self):
        self.outcomes: dict[str, Outcome] = {}
        self.events: dict = {}

    def _event(self, kid: str):
        import asyncio

        event = self.events.get(kid)
        if event is None:
            event = self.events[kid] = asyncio.Event()
        return event

    async def put(self, outcomes: list[Outcome]) -> None:
        for outcome in outcomes:
            kid = key_id(outcome.key)
            self.outcomes[kid] = outcome
            self._event(kid).set()

    async def outcome(self, kid: str) -> Outcome:
        await self._event(kid).wait()
        return self.outcomes[kid]


def _with_key(outcome: Outcome, key: Any) -> Outcome:
    import dataclasses

    return dataclasses.replace(outcome, key=key)


def _first_line(exc: BaseException) -> str:
    lines = [line for line in str(exc).splitlines() if line.strip()]
    cause = getattr(exc, "cause", None) or exc.__cause__
    if cause is not None and not isinstance(cause, type(exc)):
        return f"{type(cause).__name__}: {_first_line(cause)}"
    for line in reversed(lines):  # Ray's texts end with the error itself
        if "Error" in line or "error" in line:
            return line.strip()
    return lines[0].strip() if lines else repr(exc)


def _caused_by(exc: BaseException, kind: type) -> bool:
    seen = 0
    while exc is not None and seen < 10:
        if isinstance(exc, kind):
            return True
        exc = getattr(exc, "cause", None) or exc.__cause__
        seen += 1
    return False


def _actor_state(handle) -> str | None:
    try:
        import ray._private.state

        return ray._private.state.actors(handle._actor_id.hex()).get("State")
    except Exception:  # noqa: BLE001 - Ray's private API moved: no answer
        return None

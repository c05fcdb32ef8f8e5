"""Running thousands of scripts on Ray, with nothing lost when a worker dies.

A fleet spreads scripts (missions) over a few Ray actors. Each actor, a `Shard`, holds the
interpreters of its share, calls `run()` on each of them once a pass, at a rate, and every
`every` passes writes each interpreter's `save()` to a store. When an actor dies and Ray restarts
it (actors are created with `max_restarts`), the new actor reads the store and goes on from the
last checkpoint; the driver's call that was in progress is retried by Ray on the restarted actor.
Nothing is restarted by hand.

The host supplies a factory, called once for every script and again after every restore:

    def factory(key, target, saved):
        robot = Robot(saved)                         # `saved`: None, or what robot.save() returned
        target.register_callable("fetch", Fetch(robot))
        target.register_property("battery", Battery(robot))
        return robot                                 # the host object of this script

`target` is a `raviru.Compiler` for a new script and a restored `raviru.Interpreter` after a
restart. The object the factory returns may define `save()`, whose value (anything `pickle`
takes) is stored with every checkpoint of the script and handed back as `saved`, and `result()`,
whose value is sent back with the script's `Outcome`.

After a restore every action that was running at the checkpoint continues: through its
generator's `resume(args, saved)` when it has one (exactly once), or by `generate(args)` again when
it has none (the action starts over: at least once). See "A fleet on Ray" in the guide.

`ray` is imported only when a fleet is started: `pip install 'raviru[fleet]'`.
"""

from __future__ import annotations

import os
import pickle
import tempfile
import time
import urllib.parse
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

import raviru

from vesk.errors import error_text
from vesk.script import compile_errors

FINISHED, FAILED = "finished", "failed"


class Store(Protocol):
    """Where checkpoints go: anything with these two methods."""

    def put(self, key: str, data: bytes) -> None: ...

    def get(self, key: str) -> bytes | None: ...


class DirectoryStore:
    """A store in a directory, one file a script, each write atomic (a new file renamed over).

    On a cluster the directory must be one every node sees (a shared file system).
    """

    def __init__(self, path: str | os.PathLike):
        self.path = Path(path)
        self.path.mkdir(parents=True, exist_ok=True)

    def _file(self, key: str) -> Path:
        # Quoted, and prefixed so that no key ("", ".", "..") names something else.
        return self.path / f"key-{urllib.parse.quote(key, safe='')}"

    def put(self, key: str, data: bytes) -> None:
        target = self._file(key)
        temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
        temporary.write_bytes(data)
        os.replace(temporary, target)

    def get(self, key: str) -> bytes | None:
        try:
            return self._file(key).read_bytes()
        except FileNotFoundError:
            return None

    def __repr__(self) -> str:
        return f"DirectoryStore({str(self.path)!r})"


@dataclass(frozen=True)
class Outcome:
    """How one script ended."""

    key: Any
    how: str  # FINISHED, or FAILED (a compile error or a run error; `__end` has run after a run error)
    passes: int  # calls of run()
    error: str = ""  # its text (every compile error's, one a line), as `vesk.errors.error_text` gives it
    result: Any = None  # the host object's result(), if it defines one
    # The error itself (the run error, or the first compile error), with its kind, line, column
    # and frames; None when it cannot be pickled, since outcomes are stored and sent by pickle.
    # Not compared: an outcome read back from the store is the same outcome, with a copy of it.
    exception: BaseException | None = field(default=None, compare=False)


@dataclass
class Figures:
    """What one shard did since it was (re)started."""

    shard: str
    live: int = 0  # scripts still running
    done: int = 0  # scripts that ended in this process
    passes: int = 0
    restored: int = 0  # scripts taken from a checkpoint when the shard started
    checkpoints: int = 0  # scripts saved (one script saved once counts 1)
    checkpoint_seconds: float = 0.0  # spent in save(), pickling and the store
    checkpoint_bytes: int = 0
    run_seconds: float = 0.0  # spent in run()
    seconds: float = 0.0  # spent running passes, with the pauses of the rate and the checkpoints


Factory = Callable[[Any, Any, Any], Any]


@dataclass
class _Mission:
    key: Any
    interpreter: raviru.Interpreter
    host: Any
    passes: int = 0


def _result(host: Any) -> Any:
    result = getattr(host, "result", None)
    return result() if callable(result) else None


def _portable(error: BaseException) -> BaseException | None:
    """`error` if it pickles (a VeskError always does, its cause when it can), else None. Its
    traceback goes: it would keep the frames of the pass alive, and pickling drops it anyway."""
    try:
        pickle.dumps(error)
    except Exception:  # noqa: BLE001 - whatever pickling a host's exception raises
        return None
    return error.with_traceback(None)


class Shard:
    """A share of a fleet's scripts, run in one process. `Fleet` makes it a Ray actor; it works
    as a plain object too (to run a fleet's scripts in the current process, or in a test).

    `scripts` maps keys to sources (a sequence: its indexes). On creation each script is taken
    from the store when it has a record there (the shard is a restart), compiled anew otherwise.
    """

    def __init__(
        self,
        name: str,
        scripts: Mapping[Any, str] | Iterable[str],
        factory: Factory,
        store: Store,
        every: int = 10,
        rate: float = 0.0,
    ):
        if every < 1:
            raise ValueError("every must be 1 or more")
        self.name, self.factory, self.store, self.every, self.rate = name, factory, store, every, rate
        self.figures = Figures(name)
        self.missions: dict[Any, _Mission] = {}
        self.outcomes: dict[Any, Outcome] = {}
        self._unreported: list[Outcome] = []
        self.keys = []
        for key, source in _keyed(scripts):
            self.keys.append(key)
            self._open(key, source)
        self.figures.live = len(self.missions)

    def _open(self, key: Any, source: str) -> None:
        record = self.store.get(str(key))
        if record is not None:
            saved = pickle.loads(record)
            if saved["outcome"] is not None:
                self._over(saved["outcome"], store=False)
                return
            interpreter = raviru.Interpreter.restore(saved["state"])
            host = self.factory(key, interpreter, saved["host"])
            self.missions[key] = _Mission(key, interpreter, host, saved["passes"])
            self.figures.restored += 1
            return
        compiler = raviru.Compiler()
        host = self.factory(key, compiler, None)
        if not compiler.compile(source):
            errors = "\n".join(compile_errors(compiler))
            first = _portable(compiler.errors[0])
            # The errors keep the host's exceptions, whose tracebacks keep this frame: without the
            # compiler in it, that is no cycle through the compiler, which the collector cannot see.
            del compiler
            self._over(Outcome(key, FAILED, 0, errors, _result(host), first))
            return
        self.missions[key] = _Mission(key, compiler.into_interpreter(), host)

    def _over(self, outcome: Outcome, store: bool = True) -> None:
        # An outcome is stored before it is reported: a restarted shard never runs the script again.
        if store:
            self.store.put(str(outcome.key), pickle.dumps({"outcome": outcome}))
        self.outcomes[outcome.key] = outcome
        self._unreported.append(outcome)
        self.figures.done += store

    def tick(self) -> None:
        """One pass: run() on every script still running, then a checkpoint every `every` passes."""
        began = time.perf_counter()
        ended = []
        for mission in self.missions.values():
            mission.passes += 1
            try:
                if mission.interpreter.run():
                    continue
                outcome = Outcome(mission.key, FINISHED, mission.passes, "", _result(mission.host))
            except Exception as exc:  # noqa: BLE001 - VeskError or the host's own exception
                error = error_text(exc)
                try:
                    mission.interpreter.stop()
                except Exception as stop_exc:  # noqa: BLE001
                    error += f"; stop failed: {error_text(stop_exc)}"
                outcome = Outcome(mission.key, FAILED, mission.passes, error, _result(mission.host), _portable(exc))
            ended.append(outcome)
        self.figures.run_seconds += time.perf_counter() - began
        for outcome in ended:
            del self.missions[outcome.key]
            self._over(outcome)
        self.figures.passes += 1
        self.figures.live = len(self.missions)
        if self.figures.passes % self.every == 0:
            self.checkpoint()

    def checkpoint(self) -> None:
        """Writes every running script's state and its host's save() to the store."""
        began = time.perf_counter()
        for mission in self.missions.values():
            save = getattr(mission.host, "save", None)
            record = pickle.dumps(
                {
                    "outcome": None,
                    "state": mission.interpreter.save(),
                    "host": save() if callable(save) else None,
                    "passes": mission.passes,
                }
            )
            self.store.put(str(mission.key), record)
            self.figures.checkpoints += 1
            self.figures.checkpoint_bytes += len(record)
        self.figures.checkpoint_seconds += time.perf_counter() - began

    def advance(self, seconds: float) -> tuple[list[Outcome], Figures]:
        """Runs passes at the shard's rate for about `seconds` (at least one pass), or until every
        script is over. Returns the outcomes not returned before (by this process: after a restart
        they are all returned again) and the shard's figures."""
        period = 1.0 / self.rate if self.rate > 0 else 0.0
        start = time.monotonic()
        deadline = start + seconds
        count = 0
        while self.missions:
            self.tick()
            count += 1
            now = time.monotonic()
            if period:
                delay = start + count * period - now
                if now + max(delay, 0.0) >= deadline:
                    break
                if delay > 0:
                    time.sleep(delay)
            elif now >= deadline:
                break
        self.figures.seconds += time.monotonic() - start
        reported, self._unreported = self._unreported, []
        return reported, self.figures

    def run_to_end(self) -> dict[Any, Outcome]:
        """Runs every script to its end in this process (no Ray); returns the outcomes, in the
        order of the scripts."""
        while self.missions:
            self.advance(3600.0)
        return {key: self.outcomes[key] for key in self.keys}


def _keyed(scripts: Mapping[Any, str] | Iterable[str]) -> Iterable[tuple[Any, str]]:
    return scripts.items() if isinstance(scripts, Mapping) else enumerate(scripts)


def spread(scripts: Mapping[Any, str] | Iterable[str], shards: int) -> list[dict[Any, str]]:
    """Deals the scripts out to `shards` shares in turn. A sequence's keys are its indexes."""
    if shards < 1:
        raise ValueError("a fleet needs 1 shard or more")
    shares: list[dict[Any, str]] = [{} for _ in range(shards)]
    for i, (key, source) in enumerate(_keyed(scripts)):
        shares[i % shards][key] = source
    return shares


@dataclass
class Fleet:
    """M scripts over K Ray actors; `run()` collects the outcomes.

    `store` defaults to a new temporary directory (on a cluster, give a `DirectoryStore` on a
    shared file system, or a store of your own). `max_restarts` is how often Ray may restart each
    actor (-1: always). `actor_options` are passed to Ray's `.options()` (num_cpus, resources...).
    Ray must be initialised first (`ray.init()`).
    """

    scripts: Mapping[Any, str] | Iterable[str]
    factory: Factory
    actors: int = 4
    store: Store | None = None
    every: int = 10
    rate: float = 0.0
    max_restarts: int = -1
    actor_options: dict = field(default_factory=dict)
    slice_seconds: float = 0.25  # how long each call of an actor runs passes before reporting

    def __post_init__(self):
        if not isinstance(self.scripts, Mapping):
            self.scripts = list(self.scripts)
        self.keys = [key for key, _ in _keyed(self.scripts)]
        self.shares = spread(self.scripts, self.actors)
        self.total = sum(len(share) for share in self.shares)
        if self.store is None:
            self.store = DirectoryStore(tempfile.mkdtemp(prefix="vesk-fleet-"))
        self.handles: list = []
        self.outcomes: dict[Any, Outcome] = {}
        self.figures: dict[str, Figures] = {}

    def start(self) -> list:
        """Creates the actors (once); returns their handles."""
        if not self.handles:
            import ray

            options = {"max_restarts": self.max_restarts, "max_task_retries": -1, **self.actor_options}
            actor_class = ray.remote(Shard).options(**options)
            # Ray builds a restarted actor from the arguments of its creation: a large one lives in
            # the object store, where it must outlive the first creation. The fleet keeps it there.
            self._arguments = [(ray.put(share), ray.put(self.factory)) for share in self.shares]
            self.handles = [
                actor_class.remote(f"shard-{i}", share, factory, self.store, self.every, self.rate)
                for i, (share, factory) in enumerate(self._arguments)
            ]
        return self.handles

    def run(self, progress: Callable[[int, int], None] | None = None) -> dict[Any, Outcome]:
        """Runs every script to its end; calls `progress(done, total)` as outcomes come in.
        Returns the outcomes in the order of the scripts."""
        import ray

        handles = self.start()
        pending = {handle.advance.remote(self.slice_seconds): handle for handle in handles}
        while pending:
            ready, _ = ray.wait(list(pending), num_returns=1)
            handle = pending.pop(ready[0])
            # A shard restarted by Ray reports the outcomes it had stored again: keys make it harmless.
            outcomes, figures = ray.get(ready[0])
            for outcome in outcomes:
                self.outcomes[outcome.key] = outcome
            self.figures[figures.shard] = figures
            if figures.live:
                pending[handle.advance.remote(self.slice_seconds)] = handle
            if progress is not None:
                progress(len(self.outcomes), self.total)
        return {key: self.outcomes[key] for key in self.keys}

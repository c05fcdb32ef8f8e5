"""Running an interpreter to its end: the pass loop, its rate, Ctrl-C and run errors."""

from __future__ import annotations

import contextlib
import signal
import threading
import time
from dataclasses import dataclass, field
from typing import Any

import raviru

from vesk.errors import error_text
from vesk.record import Recorder

FINISHED, INTERRUPTED, FAILED, LIMITED = "finished", "interrupted", "failed", "limited"


class Pacer:
    """Starts passes at most `rate` times a second (0: no limit), on a schedule fixed from the
    first pass: pass n starts no earlier than `rate` * n seconds after the first, so that the
    rate holds on average however long each pass takes. The one pacing of `vesk run` and of a
    fleet's shards (`vesk.fleet`), which keep it across their slices of work."""

    def __init__(self, rate: float = 0.0, clock=time.monotonic, sleep=time.sleep):
        self.period = 1.0 / rate if rate > 0 else 0.0
        self.clock, self.sleep = clock, sleep
        self.start: float | None = None
        self.count = 0

    def next_start(self) -> float:
        """When the next pass may start (by `clock`)."""
        if self.start is None:
            return self.clock()
        return self.start + self.count * self.period

    def wait(self, deadline: float | None = None) -> bool:
        """Sleeps until the next pass may start and counts it; False, without counting, when that
        is after `deadline` (the sleep then ends at the deadline)."""
        now = self.clock()
        if self.start is None:
            self.start = now
        at = self.start + self.count * self.period
        if deadline is not None and at > deadline:
            if deadline > now:
                self.sleep(deadline - now)
            return False
        if at > now:
            self.sleep(at - now)
        self.count += 1
        return True


@dataclass(frozen=True)
class Outcome:
    """How one script's run ended: under `vesk run` (`run()` below) and in a fleet's shard
    (`vesk.fleet`), which fills in the script's `key`, the host's `result` and a `cause`."""

    how: str  # FINISHED, INTERRUPTED, FAILED or LIMITED (a fleet adds "unfinished")
    passes: int  # calls of run(), those of the saved run (or the restarts) it went on from included
    seconds: float = field(default=0.0, compare=False)
    error: str = ""  # the run error, for FAILED; in a fleet also what else failed, or the limit
    stop_error: str = ""  # the error of the stop() that ended an unfinished run
    # The run error itself, with its position (a fleet's first compile error too).
    exception: BaseException | None = field(default=None, compare=False)
    saved: bool = False  # an unfinished run was saved (and not stopped)
    save_error: str = ""  # why saving it failed (it was stopped then)
    key: Any = None  # a fleet's: the script's key
    result: Any = None  # a fleet's: the host object's result(), if it defines one
    # A fleet's: what failed beyond a run error ("compile", "factory", "damaged record",
    # "unstorable", "store", "quarantined", "shard", "limit", "timeout"); "" for a run error.
    cause: str = ""

    def describe(self) -> str:
        """One line; a run error, an interruption and a limit read as `vesk run` prints them,
        prefixed with the key in a fleet."""
        s = "" if self.passes == 1 else "es"
        ended = "saved" if self.saved else "stopped"
        if self.how == FAILED and self.cause:
            text = f"failed after {self.passes} pass{s}: {self.cause}: {self.error}"
        elif self.how == LIMITED and self.error:
            text = f"{ended} after {self.passes} pass{s}, the limit: {self.error}"
        else:
            text = {
                FINISHED: f"finished after {self.passes} pass{s}",
                INTERRUPTED: f"interrupted in pass {self.passes}, {ended}",
                LIMITED: f"{ended} after {self.passes} pass{s}, the limit",
                FAILED: f"run error in pass {self.passes}, {ended}: {self.error}",
            }.get(self.how, f"{self.how} after {self.passes} pass{s}: {self.error}")
        if self.save_error:
            text = f"{text}; save failed: {self.save_error}"
        if self.stop_error:
            text = f"{text}; stop failed: {self.stop_error}"
        return text if self.key is None else f"{self.key!r}: {text}"


def run(
    interpreter: raviru.Interpreter,
    recorder: Recorder | None = None,
    rate: float = 0.0,
    max_passes: int | None = None,
    clock=time.monotonic,
    sleep=time.sleep,
    save=None,
    watch=None,
    passes_before: int = 0,
    tape=None,
) -> Outcome:
    """Calls `run()` until the program and its `__end` group are over.

    With `rate` > 0 the passes start at most `rate` times a second. Ctrl-C (KeyboardInterrupt),
    a run error and reaching `max_passes` end the run with `stop()`, which terminates the actions in
    progress and runs `__end`. A second Ctrl-C while stopping is not caught. `watch`, when
    given, is shown the interpreter after every pass that leaves the program unfinished.

    With `save` (a function of the interpreter), an unfinished run is saved instead: `save` is
    called and the run is left as it stands, not stopped, so that a restored interpreter goes on
    with it. If `save` raises, the run is stopped as without it.

    `passes_before` is the number of passes of the saved run that `interpreter` was restored from:
    the passes of this one are numbered on from there (`max_passes` and the rate count this
    run's own).

    `tape`, a `vesk.tape.Recorder` of `interpreter`, records each pass and the stop on a tape.
    """
    with _interrupts_between_passes() if save is not None else contextlib.nullcontext() as asked:
        return _run(interpreter, recorder, rate, max_passes, clock, sleep, save, watch, asked, passes_before, tape)


@contextlib.contextmanager
def _interrupts_between_passes():
    """A first Ctrl-C ends the run after the pass in progress, so that a saved run resumes with
    every action as the host saw it; a second one interrupts the pass itself. Only the main thread
    receives signals: elsewhere Ctrl-C keeps its usual effect."""
    asked = [False]
    if threading.current_thread() is not threading.main_thread():
        yield asked
        return

    def handler(signum, frame):
        if asked[0]:
            raise KeyboardInterrupt
        asked[0] = True

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield asked
    finally:
        signal.signal(signal.SIGINT, previous)


def _run(interpreter, recorder, rate, max_passes, clock, sleep, save, watch, asked, passes_before, tape) -> Outcome:
    pacer = Pacer(rate, clock, sleep)
    start = clock()
    passes = 0
    how, error, stop_error, exception = FINISHED, "", "", None
    save_error, saved = "", False
    if recorder is not None:
        interpreter.set_trace(recorder.trace)
    step = tape.run if tape is not None else interpreter.run
    try:
        while True:
            pacer.wait()
            if asked and asked[0]:
                raise KeyboardInterrupt
            passes += 1
            if recorder is not None:
                recorder.begin_pass()
            if not step():
                break
            if recorder is not None:
                recorder.end_pass(interpreter)
            if watch is not None:
                watch.after_pass(interpreter)
            if max_passes is not None and passes >= max_passes:
                how = LIMITED
                break
    except KeyboardInterrupt:
        how = INTERRUPTED
    except Exception as exc:  # noqa: BLE001 - raviru.VeskError, or a host's own exception
        how, error, exception = FAILED, error_text(exc), exc
        if recorder is not None:
            recorder.failed(exc)
    if how != FINISHED and save is not None:
        try:
            save(interpreter)
            saved = True
        except Exception as exc:  # noqa: BLE001
            save_error = error_text(exc)
    if how != FINISHED and not saved:
        why = {INTERRUPTED: "interrupted", FAILED: "after the run error", LIMITED: "limit"}[how]
        if recorder is not None:
            recorder.begin_stop(why)
        try:
            if tape is not None:
                tape.stop(why)
            else:
                interpreter.stop()
        except Exception as exc:  # noqa: BLE001
            stop_error = error_text(exc)
    outcome = Outcome(how, passes_before + passes, clock() - start, error, stop_error, exception, saved, save_error)
    if recorder is not None:
        interpreter.set_trace(None)
        recorder.end(outcome.describe())
    return outcome

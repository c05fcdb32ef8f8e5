"""Recording a run: wrappers around the host's objects, and the text log they write.

The wrappers are `raviru` subclasses that delegate every method to the host's object and note what
happened in a `Recorder`. The interpreter sees them in place of the host's objects; the module
itself is not changed.

The text log has one line per event and no wall time, so a run of the same script against a host
that behaves the same gives the same log, line for line:

    pass 1    generated  move(5) #0
    pass 1    unfinished move(5) #0
    pass 1    generated  wait(2) #1
    pass 1    unfinished wait(2) #1
    pass 2    unfinished move(5) #0
    pass 2    finished   wait(2) #1
    pass 2    terminated move(5) #0
    pass 3    read       $speed 1
    pass 3    written    $speed 4
    pass 3    end        finished after 3 passes

A pass is one call of `run()`; a `stop()` counts as a pass of its own (`stop` line). Native actions
are numbered in the order they were generated, from 0. Events of the `__end` group belong to the
pass (or stop) whose call ran it.
"""

from __future__ import annotations

import json
import math
import time
from dataclasses import dataclass, field
from typing import IO

import raviru

# Outcomes of an action instance, as the timeline colours them.
RUNNING, FINISHED, TERMINATED, RAISED = "running", "finished", "terminated", "raised"


def show(value) -> str:
    """The text of a value in the log: as a script would write it where that is possible."""
    if value is None:
        return "nil"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        if value.is_integer() and abs(value) < 1e16:
            return "-0" if value == 0 and math.copysign(1, value) < 0 else str(int(value))
        return repr(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    return repr(value)


@dataclass
class Instance:
    """One native action from its generation to its end."""

    number: int
    name: str
    args: tuple
    start: int
    started_at: float
    end: int | None = None
    ended_at: float | None = None
    outcome: str = RUNNING
    polls: int = 0
    detail: str = ""

    @property
    def label(self) -> str:
        return f"{self.name}({', '.join(show(a) for a in self.args)}) #{self.number}"


@dataclass
class PropertyEvent:
    step: int
    at: float
    name: str
    kind: str  # "read" or "written"
    value: object


@dataclass
class Recorder:
    """Collects the events of one run; writes each log line to `stream` as it happens."""

    stream: IO[str] | None = None
    clock: object = time.monotonic
    lines: list[str] = field(default_factory=list)
    instances: list[Instance] = field(default_factory=list)
    properties: list[PropertyEvent] = field(default_factory=list)
    step_times: list[float] = field(default_factory=list)  # wall time at the start of each pass
    stop_step: int | None = None  # the pass number given to a stop()
    ended_at: float | None = None
    outcome: str = ""
    step: int = 0
    stream_error: OSError | None = None

    def __post_init__(self):
        self._origin = self.clock()

    def now(self) -> float:
        return self.clock() - self._origin

    # The run loop's side.

    def begin_pass(self) -> None:
        self.step += 1
        self.step_times.append(self.now())

    def begin_stop(self, why: str) -> None:
        self.begin_pass()
        self.stop_step = self.step
        self.line("stop", why)

    def end(self, how: str) -> None:
        self.ended_at = self.now()
        self.outcome = how
        self.line("end", how)

    # The wrappers' side.

    def line(self, kind: str, text: str) -> None:
        line = f"pass {self.step:<5}{kind:<11}{text}".rstrip()
        self.lines.append(line)
        if self.stream is not None:
            try:
                self.stream.write(line + "\n")
                self.stream.flush()
            except OSError as exc:  # a full disk, a closed pipe: the run goes on, the log stops
                self.stream, self.stream_error = None, exc

    def generated(self, name: str, args) -> Instance:
        inst = Instance(len(self.instances), name, tuple(args), self.step, self.now())
        self.instances.append(inst)
        self.line("generated", inst.label)
        return inst

    def resumed(self, name: str, args) -> Instance:
        inst = Instance(len(self.instances), name, tuple(args), self.step, self.now())
        self.instances.append(inst)
        self.line("resumed", inst.label)
        return inst

    def close(self, inst: Instance, outcome: str, detail: str = "") -> None:
        if inst.outcome == RUNNING:
            inst.outcome, inst.end, inst.ended_at, inst.detail = outcome, self.step, self.now(), detail
        self.line(outcome, inst.label + (f": {detail}" if detail else ""))

    def prop(self, name: str, kind: str, value) -> None:
        self.properties.append(PropertyEvent(self.step, self.now(), name, kind, value))
        self.line(kind, f"${name} {show(value)}")


def _is_bool(value) -> bool:
    return isinstance(value, bool) or (
        type(value).__module__ == "numpy" and type(value).__name__ in ("bool_", "bool")
    )


class RecordingCallable(raviru.Callable):
    def __init__(self, inner: raviru.Callable, inst: Instance, recorder: Recorder):
        self._inner, self._inst, self._recorder = inner, inst, recorder

    def call(self):
        inst, rec = self._inst, self._recorder
        inst.polls += 1
        try:
            done = self._inner.call()
        except BaseException as exc:
            rec.close(inst, RAISED, repr(exc))
            raise
        if done is None or (_is_bool(done) and bool(done)):
            rec.close(inst, FINISHED)
        elif _is_bool(done):
            rec.line("unfinished", inst.label)
        else:
            # The module rejects the answer and ends the run; the log says why.
            rec.close(inst, RAISED, f"call() returned {done!r}")
        return done

    def terminate(self):
        try:
            result = self._inner.terminate()
        except BaseException as exc:
            self._recorder.close(self._inst, RAISED, f"terminate: {exc!r}")
            raise
        self._recorder.close(self._inst, TERMINATED)
        return result

    def save(self):
        # The host's own hook, when it has one: what it returns is the action's progress.
        hook = getattr(self._inner, "save", None)
        return hook() if hook is not None else None


class RecordingGenerator(raviru.CallableGenerator):
    def __init__(self, name: str, inner: raviru.CallableGenerator, recorder: Recorder):
        self._name, self._inner, self._recorder = name, inner, recorder

    def check_syntax(self, args):
        return self._inner.check_syntax(args)

    def generate(self, args):
        try:
            made = self._inner.generate(args)
        except BaseException as exc:
            self._recorder.line(RAISED, f"{self._name}({', '.join(show(a) for a in args)}): {exc!r}")
            raise
        if not isinstance(made, raviru.Callable):
            self._recorder.line(RAISED, f"{self._name}: generate() returned {type(made).__name__}")
            return made  # the module reports it
        return RecordingCallable(made, self._recorder.generated(self._name, args), self._recorder)

    def resume(self, args, saved):
        # A restored run: the host's `resume` continues the action, else it starts over.
        hook = getattr(self._inner, "resume", None)
        if hook is None:
            return self.generate(args)
        try:
            made = hook(args, saved)
        except BaseException as exc:
            self._recorder.line(RAISED, f"{self._name}({', '.join(show(a) for a in args)}): {exc!r}")
            raise
        if not isinstance(made, raviru.Callable):
            self._recorder.line(RAISED, f"{self._name}: resume() returned {type(made).__name__}")
            return made
        return RecordingCallable(made, self._recorder.resumed(self._name, args), self._recorder)


class RecordingProp(raviru.Prop):
    def __init__(self, name: str, inner: raviru.Prop, recorder: Recorder):
        self._name, self._inner, self._recorder = name, inner, recorder

    def get(self):
        try:
            value = self._inner.get()
        except BaseException as exc:
            self._recorder.line(RAISED, f"${self._name} get: {exc!r}")
            raise
        self._recorder.prop(self._name, "read", value)
        return value

    def set(self, value):
        try:
            result = self._inner.set(value)
        except BaseException as exc:
            self._recorder.line(RAISED, f"${self._name} set {show(value)}: {exc!r}")
            raise
        self._recorder.prop(self._name, "written", value)
        return result

    def is_settable(self):
        return self._inner.is_settable()


def recording(recorder: Recorder):
    """The two wrap functions for `compile_script` that record into `recorder`."""
    return (
        lambda name, gen: RecordingGenerator(name, gen, recorder),
        lambda name, prop: RecordingProp(name, prop, recorder),
    )

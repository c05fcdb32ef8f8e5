"""Recording a run through the interpreter's trace hook, and the text log it writes.

The recorder is the callback given to `Interpreter.set_trace`: the host's objects are not wrapped,
and every action is known with the strand that started it, its group chain and its source line.
Between passes the recorder asks `strands()` which actions are still waiting.

The text log has one line per event and no wall time, so a run of the same script against a host
that behaves the same gives the same log, line for line:

    pass 1    generated  move(5) #0  line 4, strand 2, in fetch
    pass 1    generated  wait(2) #1  line 5, strand 3, in fetch
    pass 1    unfinished move(5) #0
    pass 1    unfinished wait(2) #1
    pass 2    finished   wait(2) #1
    pass 2    terminated move(5) #0
    pass 2    unfinished ...
    pass 3    read       $speed 1
    pass 3    written    $speed 4
    pass 3    end        finished after 3 passes

A pass is one call of `run()`; a `stop()` counts as a pass of its own (`stop` line). Native actions
are numbered in the order they were generated, from 0; a generated line says where: the source
line of the call, the strand that made it and the groups it was called through, innermost first.
Events of the `__end` group belong to the pass (or stop) whose call ran it.
"""

from __future__ import annotations

import json
import math
import time
from dataclasses import dataclass, field
from typing import IO

from vesk.errors import error_text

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
class Block:
    """One run of a parallel or race block: the strand that waits on it and where it is."""

    number: int
    mode: str  # "parallel" or "race"
    strand: int
    step: int
    line: int | None
    chain: tuple[str, ...]  # the groups it was called through, innermost first
    parent: int | None  # the block the waiting strand itself belongs to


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
    detail: str = ""
    strand: int = 0
    line: int | None = None
    column: int | None = None
    chain: tuple[str, ...] = ()
    block: int | None = None  # the innermost parallel or race block it runs in

    @property
    def label(self) -> str:
        return f"{self.name}({', '.join(show(a) for a in self.args)}) #{self.number}"

    @property
    def where(self) -> str:
        text = f"line {self.line if self.line is not None else '?'}, strand {self.strand}"
        return text + (f", in {' < '.join(self.chain)}" if self.chain else "")

    @property
    def polls(self) -> int:
        return (self.end if self.end is not None else self.start) - self.start + 1


@dataclass
class PropertyEvent:
    step: int
    at: float
    name: str
    kind: str  # "read" or "written"
    value: object


@dataclass
class RunError:
    step: int
    message: str
    line: int | None
    column: int | None


def _chain(strand) -> tuple[str, ...]:
    return tuple(frame[0] for frame in strand.frames)


@dataclass
class Recorder:
    """Collects the events of one run; writes each log line to `stream` as it happens."""

    stream: IO[str] | None = None
    clock: object = time.monotonic
    lines: list[str] = field(default_factory=list)
    instances: list[Instance] = field(default_factory=list)
    blocks: list[Block] = field(default_factory=list)
    properties: list[PropertyEvent] = field(default_factory=list)
    step_times: list[float] = field(default_factory=list)  # wall time at the start of each pass
    stop_step: int | None = None  # the pass number given to a stop()
    ended_at: float | None = None
    outcome: str = ""
    error: RunError | None = None
    step: int = 0
    stream_error: OSError | None = None

    def __post_init__(self):
        self._origin = self.clock()
        self._running: dict[int, Instance] = {}  # by strand id
        self._block_of: dict[int, int] = {}  # a live strand's innermost block

    def now(self) -> float:
        return self.clock() - self._origin

    # The run loop's side.

    def begin_pass(self) -> None:
        self.step += 1
        self.step_times.append(self.now())

    def end_pass(self, interpreter) -> None:
        """Notes the actions still waiting after a pass."""
        for strand in interpreter.strands():
            if strand.status == "waiting" and (inst := self._running.get(strand.id)) is not None:
                self.line("unfinished", inst.label)

    def begin_stop(self, why: str) -> None:
        self.begin_pass()
        self.stop_step = self.step
        self.line("stop", why)

    def failed(self, exc: BaseException, message: str | None = None) -> None:
        """The run error that ended the run, with its position when it has one. `message`, when
        given, is shown instead of the error's own text."""
        line, column = getattr(exc, "line", None), getattr(exc, "column", None)
        message = error_text(exc, located=True) if message is None else message
        self.error = RunError(self.step, message, line, column)
        at = f"line {line}, column {column}: " if line is not None else ""
        self.line(RAISED, at + self.error.message)

    def end(self, how: str) -> None:
        self.ended_at = self.now()
        self.outcome = how
        self.line("end", how)

    # The trace hook's side.

    def trace(self, event: str, strand, detail) -> None:
        if event == "start":
            name, args = detail
            inst = Instance(len(self.instances), name, tuple(args), self.step, self.now(), strand=strand.id,
                            line=strand.line, column=strand.column, chain=_chain(strand),
                            block=self._block_of.get(strand.id))
            self.instances.append(inst)
            self._running[strand.id] = inst
            self.line("generated", f"{inst.label}  {inst.where}")
        elif event == "fail" and strand.status == "waiting":
            pass  # the pass ended (a limit, an interrupt) with the action still running: not its end
        elif event in ("finish", "fail", "terminate"):
            inst = self._running.pop(strand.id, None)
            if inst is not None:
                outcome = {"finish": FINISHED, "fail": RAISED, "terminate": TERMINATED}[event]
                self.close(inst, outcome, error_text(detail) if event == "fail" else "")
        elif event == "branch":
            mode, children = detail
            block = Block(len(self.blocks), mode, strand.id, self.step, strand.line, _chain(strand),
                          self._block_of.get(strand.id))
            self.blocks.append(block)
            for child in children:
                self._block_of[child] = block.number
        elif event in ("get", "set"):
            name, value = detail
            self.prop(name, "read" if event == "get" else "written", value)
        elif event == "end":
            self._block_of.pop(strand.id, None)

    def line(self, kind: str, text: str) -> None:
        line = f"pass {self.step:<5}{kind:<11}{text}".rstrip()
        self.lines.append(line)
        if self.stream is not None:
            try:
                self.stream.write(line + "\n")
                self.stream.flush()
            except OSError as exc:  # a full disk, a closed pipe: the run goes on, the log stops
                self.stream, self.stream_error = None, exc

    def close(self, inst: Instance, outcome: str, detail: str = "") -> None:
        if inst.outcome == RUNNING:
            inst.outcome, inst.end, inst.ended_at, inst.detail = outcome, self.step, self.now(), detail
        self.line(outcome, inst.label + (f": {detail}" if detail else ""))

    def prop(self, name: str, kind: str, value) -> None:
        self.properties.append(PropertyEvent(self.step, self.now(), name, kind, value))
        self.line(kind, f"${name} {show(value)}")

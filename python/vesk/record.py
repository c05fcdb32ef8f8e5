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
line of the call, the strand that made it and the groups it was called through, innermost first,
`__end` last for the actions of the `__end` group. Events of the `__end` group belong to the pass
(or stop) whose call ran it.

A run saved between two passes and resumed in another process goes on with the same numbers:
`carry()` gives what the resumed run's recorder needs (`go_on()`): the passes so far, the actions
so far and those still in progress, with the blocks their strands run in. The resumed run's first
pass announces each action in progress again; its line says `resumed`, with the action's number
from the saved run, instead of `generated`. Without those lines and the saved run's `end` line,
the two logs laid end to end are the log of the run that was never interrupted.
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

    number: int | None  # None: its generate() raised, so it never became an action
    name: str
    args: tuple | None  # None: not known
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
    resumed: bool = False  # in progress when the run was saved, and generated before this run began

    @property
    def shown_args(self) -> str:
        return "\u2026" if self.args is None else ", ".join(show(a) for a in self.args)

    @property
    def label(self) -> str:
        number = f" #{self.number}" if self.number is not None else ""
        return f"{self.name}({self.shown_args}){number}"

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


END = "__end"


@dataclass
class Recorder:
    """Collects the events of one run; writes each log line to `stream` as it happens.

    With `keep` false it keeps no history (no lines, instances or property events, so a run of any
    length costs it nothing that grows): only the numbering that `carry()` hands a resumed run.
    """

    stream: IO[str] | None = None
    clock: object = time.monotonic
    lines: list[str] = field(default_factory=list)
    instances: list[Instance] = field(default_factory=list)
    blocks: list[Block] = field(default_factory=list)
    properties: list[PropertyEvent] = field(default_factory=list)
    step_times: list[float] = field(default_factory=list)  # wall time at the start of each pass from first_step
    stop_step: int | None = None  # the pass number given to a stop()
    ended_at: float | None = None
    outcome: str = ""
    error: RunError | None = None
    step: int = 0
    stream_error: OSError | None = None
    first_step: int = 1  # the first pass of this run: later than 1 when it goes on with a saved one
    keep: bool = True

    def __post_init__(self):
        self._origin = self.clock()
        self._running: dict[int, Instance] = {}  # by strand id
        self._block_of: dict[int, int] = {}  # a live strand's innermost block
        self._open: dict[int, Block] = {}  # the blocks live strands run in, by number
        self._members: dict[int, int] = {}  # how many live strands each of them holds
        self._born: dict[int, int] = {}  # the pass each live branch strand was made in
        self._actions = 0  # actions generated so far: the next one's number
        self._block_count = 0  # blocks begun so far: the next one's number
        self._carried: dict[int, tuple] = {}  # strand id: (number, start, name), until the first pass is over
        self._root_over = False  # the script's main strand has ended: a new root strand runs __end
        self._ending: set[int] = set()  # the strands of __end

    def now(self) -> float:
        return self.clock() - self._origin

    @property
    def quiet(self) -> bool:
        """Nothing to write and nothing to keep: only the numbering goes on."""
        return not self.keep and self.stream is None

    # Numbering on from a saved run.

    def carry(self, interpreter) -> dict:
        """What a recorder of the resumed run needs to number on from here (JSON-ready)."""
        live = {s.id: s for s in interpreter.strands()}
        return {
            "passes": self.step,
            "actions": self._actions,
            "block_count": self._block_count,
            "running": {str(sid): [inst.number, inst.start, inst.name]
                        for sid, inst in self._running.items() if inst.number is not None},
            "blocks": [[b.number, b.mode, b.strand, b.step, b.line, list(b.chain), b.parent]
                       for b in self._open.values()],
            "block_of": {str(sid): number for sid, number in self._block_of.items()},
            "born": {str(sid): self._born.get(sid, 1) for sid in live},
        }

    def go_on(self, carried: dict) -> None:
        """Numbers on from a saved run: `carried` is what its recorder's `carry()` gave."""
        self.step = int(carried.get("passes", 0))
        self.first_step = self.step + 1
        self._actions = int(carried.get("actions", 0))
        self._block_count = int(carried.get("block_count", 0))
        self._carried = {int(sid): (int(n), int(start), str(name))
                         for sid, (n, start, name) in carried.get("running", {}).items()}
        for number, mode, strand, step, line, chain, parent in carried.get("blocks", []):
            block = Block(number, mode, strand, step, line, tuple(chain), parent)
            self._open[number] = block
            if self.keep:
                self.blocks.append(block)
        for sid, number in carried.get("block_of", {}).items():
            if number in self._open:
                self._block_of[int(sid)] = number
                self._members[number] = self._members.get(number, 0) + 1
        self._born = {int(sid): int(step) for sid, step in carried.get("born", {}).items()}

    # The run loop's side.

    def begin_pass(self) -> None:
        self.step += 1
        if self.step > self.first_step:
            self._carried.clear()  # only the first pass announces the actions in progress again
        if self.keep:
            self.step_times.append(self.now())

    def end_pass(self, interpreter) -> None:
        """Notes the actions still waiting after a pass."""
        if self.quiet:
            return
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

    def _not_generated(self, strand, error) -> None:
        """An action whose `generate()` raised: an instance of its own, though it never became an
        action (it has no number), so that the timeline shows it on its row."""
        if self.keep:
            self.instances.append(Instance(None, strand.action, tuple(strand.args), self.step, self.now(), self.step,
                                           self.now(), RAISED, error_text(error), strand.id, strand.line,
                                           strand.column, self._chain(strand), self._block_of.get(strand.id)))

    def end(self, how: str) -> None:
        self.ended_at = self.now()
        self.outcome = how
        self.line("end", how)

    # The trace hook's side.

    def _chain(self, strand) -> tuple[str, ...]:
        chain = tuple(frame[0] for frame in strand.frames)
        return chain + (END,) if strand.id in self._ending else chain

    def trace(self, event: str, strand, detail) -> None:
        if strand.parent is None and self._root_over and strand.id not in self._ending:
            self._ending.add(strand.id)  # a new root strand once the main one is over: __end's
        if event == "start":
            name, args = detail
            carried = self._carried.pop(strand.id, None)
            resumed = carried is not None and carried[2] == name
            number = carried[0] if resumed else self._actions
            if not resumed:
                self._actions += 1
            inst = Instance(number, name, tuple(args), carried[1] if resumed else self.step, self.now(),
                            strand=strand.id, line=strand.line, column=strand.column, chain=self._chain(strand),
                            block=self._block_of.get(strand.id), resumed=resumed)
            if self.keep:
                self.instances.append(inst)
            self._running[strand.id] = inst
            if not self.quiet:
                self.line("resumed" if resumed else "generated", f"{inst.label}  {inst.where}")
        elif event == "fail" and strand.status == "waiting":
            pass  # the pass ended (a limit, an interrupt) around an action that goes on: not its end
        elif event == "fail" and strand.id not in self._running and strand.action is not None:
            self._not_generated(strand, detail)
        elif event in ("finish", "fail", "terminate"):
            inst = self._running.pop(strand.id, None)
            if inst is not None:
                outcome = {"finish": FINISHED, "fail": RAISED, "terminate": TERMINATED}[event]
                self.close(inst, outcome, error_text(detail) if event == "fail" else "")
        elif event == "branch":
            mode, children = detail
            number, self._block_count = self._block_count, self._block_count + 1
            block = Block(number, mode, strand.id, self.step, strand.line, self._chain(strand),
                          self._block_of.get(strand.id))
            if self.keep:
                self.blocks.append(block)
            self._open[block.number] = block
            self._members[block.number] = len(children)
            for child in children:
                self._block_of[child] = block.number
                self._born[child] = self.step
                if strand.id in self._ending:
                    self._ending.add(child)
        elif event in ("get", "set"):
            name, value = detail
            self.prop(name, "read" if event == "get" else "written", value)
        elif event == "end":
            self._born.pop(strand.id, None)
            if strand.parent is None and strand.id not in self._ending:
                self._root_over = True
            number = self._block_of.pop(strand.id, None)
            if number is not None:
                self._members[number] -= 1
                if self._members[number] <= 0:
                    del self._members[number]
                    self._open.pop(number, None)

    def line(self, kind: str, text: str) -> None:
        if self.quiet:
            return
        line = f"pass {self.step:<5}{kind:<11}{text}".rstrip()
        if self.keep:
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
        if self.keep:
            self.properties.append(PropertyEvent(self.step, self.now(), name, kind, value))
        self.line(kind, f"${name} {show(value)}")

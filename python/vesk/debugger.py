"""The debugger behind `vesk debug`: stops a run at lines, steps strands, and goes back in time.

One engine thread drives the interpreter. It stops inside the trace callback (at a "line" event, or
at the "fail" event of a run error) or between two passes, and while stopped it answers the
requests that the protocol side (`vesk.dap`) queues for it; so the interpreter is only ever touched
from that thread, and `strands()` sees every strand as it stands at the event.

A place in a run is a `Position`: the pass and how many stopping events (lines and failures) that
pass had told so far, or `END` after the pass. The live run is recorded on a tape
(`vesk.tape.Recorder`); going back rebuilds the interpreter at the keyframe before the place and
replays the tape up to the very event, which gives every strand, variable and property exactly as
it was. The live interpreter meanwhile stays where it stopped (inside its trace callback, if it
stopped in a pass): going forward in the replay, the engine hands back to it at the live position
and the run goes on live. A pass still in progress is not on the tape yet; its host answers so far
are kept from the trace events and replayed the same way.
"""

from __future__ import annotations

import os
import queue
import re
import shutil
import struct
import tempfile
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, NamedTuple

import raviru

from vesk import tape as tapes
from vesk.errors import error_text
from vesk.record import show

END = 1 << 62  # the event index of a position between two passes


class Position(NamedTuple):
    pass_no: int  # the pass (0: before the first)
    k: int  # stopping events the pass had told up to this one, or END: after the pass

    def describe(self) -> str:
        return f"after pass {self.pass_no}" if self.k == END else f"pass {self.pass_no}, event {self.k}"


# ---- breakpoints and evaluation ------------------------------------------------------------------


@dataclass
class Breakpoint:
    id: int
    line: int  # the line it stops at (0: a function breakpoint)
    asked: int = 0  # the line the client asked for
    condition: str | None = None
    hit_condition: str | None = None
    log_message: str | None = None
    group: str | None = None  # a function breakpoint: the group whose entry stops
    hits: int = 0

    def hit_due(self) -> bool:
        """Counts a hit; true when the hit condition (`N`, `>= N`, `> N`, `== N`, `% N`) holds."""
        self.hits += 1
        text = (self.hit_condition or "").strip()
        if not text:
            return True
        m = re.fullmatch(r"(>=|>|==|%|<=|<)?\s*(\d+)", text)
        if not m:
            return True
        op, n = m[1] or "==", int(m[2])
        return {">=": self.hits >= n, ">": self.hits > n, "==": self.hits == n, "<=": self.hits <= n,
                "<": self.hits < n, "%": n > 0 and self.hits % n == 0}[op]


class EvaluationError(Exception):
    pass


class _Value(raviru.Prop):
    """A variable or a property's last known value, offered to an expression as a property."""

    def __init__(self, value=None):
        self.value = value

    def get(self):
        return self.value

    def set(self, value):
        self.value = value

    def is_settable(self):
        return True


_NAME = re.compile(r"\$([^\W\d]\w*)")
_RESULT = "__debugger_result"


class Evaluator:
    """Evaluates Vesk expressions over given names: each name becomes a property that answers its
    value, so no host object is asked. A compiled expression is kept and run again with new
    values (a conditional breakpoint is evaluated at every hit)."""

    def __init__(self):
        self._made: dict[tuple[str, frozenset], tuple[raviru.Interpreter, dict, _Value]] = {}

    def evaluate(self, expression: str, names: dict[str, Any]):
        used = frozenset(n for n in _NAME.findall(expression) if n in names)
        key = (expression, used)
        made = self._made.get(key)
        if made is None:
            compiler = raviru.Compiler()
            props = {n: _Value() for n in used}
            result = _Value()
            for n, p in props.items():
                compiler.register_property(n, p)
            compiler.register_property(_RESULT, result)
            uses = "".join(f"use ${n};\n" for n in sorted(used))
            if not compiler.compile(f"{uses}use ${_RESULT};\n${_RESULT} = ({expression}\n);"):
                raise EvaluationError("; ".join(_plain(e) for e in compiler.errors))
            made = self._made[key] = (compiler.into_interpreter(), props, result)
            if len(self._made) > 256:
                self._made.pop(next(iter(self._made)))
        interpreter, props, result = made
        for n, p in props.items():
            p.value = names[n]
        result.value = None
        try:
            interpreter.reset()
            interpreter.run()
        except Exception as exc:  # noqa: BLE001 - VeskError: a type error, a limit
            raise EvaluationError(_plain(exc)) from None
        return result.value


def _plain(error) -> str:
    return re.sub(r"^\[(line|address) \d+(:\d+)?\] ", "", error_text(error))


# ---- the engine ------------------------------------------------------------------------------------


class _Control(Exception):
    """Unwinds the engine out of a pass or a replay: raised from the trace callback, it comes back
    out of run() wrapped in the pass's error, so the engine keeps it aside (`_unwinding`)."""


class _Travel(_Control):
    def __init__(self, target: Position, reason: str, strand: int | None = None):
        super().__init__()
        self.target, self.reason, self.strand = target, reason, strand


class _Live(_Control):
    """A replay going forward reached the live run's place: the live run takes over with `goal`,
    and stops at once when the goal is met there (`reason`)."""

    def __init__(self, goal: Goal, reason: str | None):
        super().__init__()
        self.goal, self.reason = goal, reason


class _Terminate(_Control):
    def __init__(self, restart: bool = False, disconnect: bool = False):
        super().__init__()
        self.restart, self.disconnect = restart, disconnect


@dataclass
class Goal:
    """What the run goes on until: `run` (breakpoints only), `in`/`next`/`out` (a strand's next line,
    at any depth, at its depth or above, above it), `pass` (the end of the pass), `position`."""

    kind: str = "run"
    strand: int | None = None
    depth: int = 0
    position: Position | None = None
    reason: str = "step"


@dataclass
class Stop:
    position: Position
    reason: str
    strand: int | None  # the strand that stopped (None: between passes)
    strands: list  # every live strand, as `Strand` records
    props: dict
    error: BaseException | None = None
    text: str = ""
    breakpoints: list[int] = field(default_factory=list)
    replaying: bool = False


def _live_pass(number: int, events: list) -> tapes.PassRecord:
    """The pass in progress in the live run, with the host answers it has had so far, as the tape
    would hold it (docs/tape.md)."""
    return tapes.PassRecord(number, tapes.RUN, _encode_events(events), tapes.MORE)


# The tape's own encoders: the events written here must read back as the tape's.
_varint = tapes._varint
_text = tapes._text


def _value(v) -> bytes:
    if v is None:
        return b"\x00"
    if v is True or v is False:
        return b"\x02" if v else b"\x01"
    if isinstance(v, str):
        return b"\x04" + _text(v)
    v = float(v)
    if v.is_integer() and abs(v) < 2**53 and not (v == 0 and str(v).startswith("-")):
        n = int(v)
        return b"\x05" + _varint((n << 1) ^ (n >> 63) if n < 0 else n << 1)
    return b"\x03" + struct.pack("<d", v)


def _encode_events(events: list) -> bytes:
    out = bytearray()
    for e in events:
        out += bytes([e.tag]) + _varint(e.strand)
        if e.tag == tapes.START:
            out += _varint(e.line) + _text(e.name) + _varint(len(e.values)) + b"".join(map(_value, e.values))
        elif e.tag == tapes.FAIL:
            out += _varint(e.line) + _text(e.name)
            if e.name:
                out += _varint(len(e.values)) + b"".join(map(_value, e.values))
            out += _text(e.kind) + _text(e.message)
        elif e.tag in (tapes.GET, tapes.SET):
            out += _varint(e.line) + _text(e.name) + _value(e.values[0])
    return bytes(out)


def _property_names(interpreter: raviru.Interpreter, state: bytes) -> list[str]:
    """The properties a program names. (Newer interpreters tell them; older tapes' readers read
    them from the saved state.)"""
    if hasattr(interpreter, "host_names"):
        return sorted(interpreter.host_names()[1])
    return sorted(tapes.program_names(state)[1])


_TAGS = {"start": tapes.START, "finish": tapes.FINISH, "terminate": tapes.TERMINATE, "get": tapes.GET,
         "set": tapes.SET, "fail": tapes.FAIL}


@dataclass
class Launch:
    """What a session runs: a script with its host modules, or a tape with none."""

    source: str
    path: str | None = None  # the script's file
    make_interpreter: Callable[[], raviru.Interpreter] | None = None  # a live run; None: the tape alone
    first: raviru.Interpreter | None = None  # the live run's interpreter, made when launched
    tape_path: str | None = None  # a recorded run to open
    rate: float = 50.0
    stop_on_entry: bool = False
    every: int = 50  # keyframes of the live recording
    limits: dict = field(default_factory=dict)


class Engine:
    """A debugging session. `post(request)` hands it a request while stopped; `emit(event, body)`
    and `answer(request, body, error)` are how it speaks back."""

    def __init__(self, launch: Launch, emit: Callable[[str, dict], None],
                 answer: Callable[[dict, Any, str | None], None]):
        self.launch, self.emit, self.answer = launch, emit, answer
        self.requests: queue.Queue = queue.Queue()
        self.line_bps: dict[int, Breakpoint] = {}
        self.group_bps: dict[str, Breakpoint] = {}
        self.stop_on_errors = True
        self.evaluator = Evaluator()
        self.pause_asked = False
        self.stopped: Stop | None = None
        self.last_threads: list[dict] = []
        self.exit_code = 0
        self.finished = threading.Event()
        self._interp: raviru.Interpreter | None = None
        self._replaying = False
        self._in_pass = False
        self._pass = 0
        self._k = 0
        self._depth: dict[int, int] = {}
        self._props: dict[str, Any] = {}
        self._pass_events: list = []
        self._goal = Goal()
        self._live_pos = Position(0, END)
        self._unwinding: _Control | None = None
        self._recorder: tapes.Recorder | None = None
        self._tape_dir = tempfile.mkdtemp(prefix="vesk-debug-")
        self._segment = 0
        self._offset = 0  # live passes before the current tape
        self._wake = threading.Event()
        self._refs: dict[int, Callable[[], list]] = {}
        self._frames: dict[int, tuple[int, int]] = {}
        self._end_request: dict | None = None
        self._cut = False  # stopped in a pass that a pause interrupted
        self._was_cut = False
        self.waiting = False  # blocked on the request queue (stopped, or the run over)
        if launch.first is not None:
            first, state = launch.first, launch.first.save()
        else:
            state = tapes.Tape.read(launch.tape_path).keyframes[0].state  # type: ignore[arg-type]
            first = raviru.Interpreter.restore(state)
        self.code_lines: tuple[int, ...] = first.lines()
        self.prop_names = _property_names(first, state)
        # A group's entry and its return report the line of its declaration; a body below it is
        # where a step or a breakpoint belongs.
        self._headers = _declaration_lines(launch.source)
        self.code_lines = tuple(n for n in self.code_lines if n not in self._headers)

    # ---- the protocol side's entry points (any thread) -----------------------------------

    def post(self, request: dict) -> None:
        self.requests.put(request)
        self._wake.set()

    def pause(self) -> None:
        """Stops at the next line; a pass that reaches none (a loop on one line that never yields)
        is interrupted after a moment."""
        self.pause_asked = True
        self._wake.set()
        interp = self._interp

        def nudge():
            if self.pause_asked and self._in_pass and interp is self._interp and interp is not None:
                interp.interrupt()

        timer = threading.Timer(0.3, nudge)
        timer.daemon = True
        timer.start()

    def request_end(self, req: dict) -> None:
        """terminate, disconnect or restart, asked while the run may be going: the engine takes it
        at its next event or pass (a loop that never yields is interrupted), or at once when
        waiting."""
        self._end_request = req
        self._wake.set()
        self.requests.put({"command": "_end"})
        interp = self._interp
        if self._in_pass and interp is not None:
            interp.interrupt()

    def _check_end(self) -> None:
        req = self._end_request
        if req is not None:
            self._end_request = None
            self.answer(req, {}, None)
            cmd = req["command"]
            self._unwind(_Terminate(restart=cmd == "restart", disconnect=cmd == "disconnect"))

    def set_line_breakpoints(self, asked: list[dict]) -> list[dict]:
        made: dict[int, Breakpoint] = {}
        out = []
        for b in asked:
            line = int(b.get("line", 0))
            at = self.code_line(line)
            bp = Breakpoint(_next_id(), at or line, line, b.get("condition") or None, b.get("hitCondition") or None,
                            b.get("logMessage") or None)
            if at is not None:
                made[at] = bp
            out.append(self.describe_bp(bp, at is not None))
        self.line_bps = made  # one assignment: the engine thread sees the old set or the new one
        return out

    def set_group_breakpoints(self, asked: list[dict]) -> list[dict]:
        made, out = {}, []
        groups = set(_group_names(self.launch.source))
        for b in asked:
            name = str(b.get("name", ""))
            bp = Breakpoint(_next_id(), 0, 0, b.get("condition") or None, b.get("hitCondition") or None, group=name)
            ok = name in groups
            if ok:
                made[name] = bp
            out.append({"id": bp.id, "verified": ok, **({} if ok else {"message": f"no group named '{name}'"})})
        self.group_bps = made
        return out

    def code_line(self, line: int) -> int | None:
        """The first line at or after `line` that has code."""
        for n in self.code_lines:
            if n >= line:
                return n
        return None

    def describe_bp(self, bp: Breakpoint, verified: bool) -> dict:
        out: dict = {"id": bp.id, "verified": verified, "line": bp.line}
        if self.launch.path:
            out["source"] = {"path": self.launch.path, "name": os.path.basename(self.launch.path)}
        if not verified:
            out["message"] = f"no code at or after line {bp.asked}"
        elif bp.line != bp.asked:
            out["message"] = f"moved from line {bp.asked}: the next line with code"
        return out

    # ---- the engine thread ------------------------------------------------------------------------

    def run(self) -> None:
        try:
            while True:
                try:
                    if self.launch.make_interpreter is None:
                        self._run_tape()
                    else:
                        self._run_live()
                    break
                except _Terminate as t:
                    if t.restart:
                        continue
                    break
        except Exception as exc:  # noqa: BLE001 - the session cannot go on: say why
            self.emit("output", {"category": "stderr", "output": f"vesk debug: {error_text(exc)}\n"})
            self.exit_code = 1
            self.emit("exited", {"exitCode": self.exit_code})
            self.emit("terminated", {})
        finally:
            if self._recorder is not None:
                self._recorder.close()
            shutil.rmtree(self._tape_dir, ignore_errors=True)
            self.finished.set()

    def _new_recording(self, interp: raviru.Interpreter) -> None:
        if self._recorder is not None:
            self._recorder.close()
        self._segment += 1
        path = os.path.join(self._tape_dir, f"run-{self._segment}.tape")
        self._recorder = tapes.Recorder(interp, path, every=self.launch.every, source=self.launch.source,
                                        script=self.launch.path, limits=self.launch.limits)
        self._offset = self._pass

    def _run_live(self) -> None:
        interp = self.launch.first if self.launch.first is not None else self.launch.make_interpreter()  # type: ignore[misc]
        self.launch.first = None
        self._interp, self._replaying = interp, False
        self._pass, self._k, self._props, self._depth = 0, 0, {}, {}
        self._new_recording(interp)
        interp.set_trace(self._trace, lines=True)
        self._goal = Goal()
        self._live_pos = Position(0, END)
        period = 1.0 / self.launch.rate if self.launch.rate > 0 else 0.0
        started = time.monotonic()
        recorder = self._recorder
        assert recorder is not None
        try:
            if self.launch.stop_on_entry:
                self._stop("entry", None)
            while True:
                recorder = self._recorder
                assert recorder is not None
                self._pass += 1
                self._k, self._pass_events = 0, []
                self._in_pass = True
                try:
                    more = recorder.run()
                except Exception as exc:  # noqa: BLE001 - a run error, or the engine unwinding
                    self._in_pass = False
                    if self._unwinding is not None:
                        raise self._take_unwinding() from None
                    self._check_end()
                    if getattr(exc, "kind", "") == "Interrupted" and self._was_cut:
                        # A pass cut short has no replay: the recording starts afresh from here.
                        self._was_cut = False
                        self._new_recording(interp)
                        self._live_pos = Position(self._pass, END)
                        continue
                    self._run_error(exc)
                    return
                finally:
                    self._in_pass = False
                if not more:
                    recorder.close("finished")
                    self._finish(0)
                    return
                self._live_pos = Position(self._pass, END)
                self._check_end()
                self._between_passes()
                while period and not self.pause_asked and self._end_request is None:
                    delay = started + self._pass * period - time.monotonic()
                    if delay <= 0:
                        break
                    self._wake.clear()
                    self._wake.wait(delay)
                self._check_end()
                if self.pause_asked:
                    self._stop("pause", None)
        except _Terminate as t:
            self._unwinding = None
            self._end_live(t)
            raise

    def _take_unwinding(self) -> _Control:
        # Kept until caught where it is meant to go: a replay's pass may unwind through the live
        # pass below it, whose run() must see the same control.
        c = self._unwinding
        assert c is not None
        return c

    def _end_live(self, t: _Terminate) -> None:
        """Terminate, restart or disconnect: the run is stopped (its actions terminated, `__end`
        run), whether or not it was stopped inside a pass."""
        self.stopped = None
        recorder = self._recorder
        interp = self._interp
        try:
            if recorder is not None and interp is not None:
                interp.set_trace(None)
                recorder.stop("restarted" if t.restart else "terminated")
                recorder.close("stopped")
        except Exception as exc:  # noqa: BLE001
            self.emit("output", {"category": "stderr", "output": f"stop failed: {error_text(exc)}\n"})
        self._recorder = None
        if not t.restart:
            self._finish(self.exit_code, waits=not t.disconnect)

    def _run_error(self, exc: BaseException) -> None:
        self.emit("output", {"category": "stderr", "output": f"run error in pass {self._pass}: {error_text(exc)}\n"})
        recorder, interp = self._recorder, self._interp
        assert recorder is not None and interp is not None
        interp.set_trace(None)
        try:
            recorder.stop("after the run error")
        except Exception as stop_exc:  # noqa: BLE001
            self.emit("output", {"category": "stderr", "output": f"stop failed: {error_text(stop_exc)}\n"})
        recorder.close("failed")
        self._finish(5)

    def _finish(self, code: int, waits: bool = True) -> None:
        self.exit_code = code
        self.stopped = None
        self.waiting = waits
        self.emit("exited", {"exitCode": code})
        self.emit("terminated", {})
        if not waits:
            return
        # Until the client disconnects, only questions are answered.
        while True:
            self.waiting = True
            req = self.requests.get()
            self.waiting = False
            if req["command"] == "_end":
                req, self._end_request = self._end_request, None
                if req is None:
                    continue
            if req["command"] in ("disconnect", "terminate", "restart"):
                if req["command"] == "restart" and self.launch.make_interpreter is not None:
                    self.answer(req, {}, None)
                    raise _Terminate(restart=True)
                self.answer(req, {}, None)
                if req["command"] == "disconnect":
                    return
            else:
                self.answer(req, None, "the run is over")

    def _run_tape(self) -> None:
        """A recorded run, opened without a host: the live place is the tape's end."""
        tape = tapes.Tape.read(self.launch.tape_path)  # type: ignore[arg-type]
        start = Position(tape.keyframes[0].passes, END)
        self._live_pos = Position(tape.last_pass, END)
        self._replaying = True
        goal = Goal("position", position=start, reason="entry") if self.launch.stop_on_entry else Goal()
        while True:
            try:
                try:
                    self._replay(start, goal, tape)
                except _Live:
                    # The end of the tape: stopped there until the client goes back or leaves.
                    self._stop("end of the tape", None, text="the end of the recording")
                break
            except _Travel as t:
                self._unwinding = None
                start, goal = t.target, Goal("position", position=t.target, reason=t.reason, strand=t.strand)
            except _Terminate as t:
                self._unwinding = None
                if t.restart:
                    start, goal = Position(tape.keyframes[0].passes, END), Goal(
                        "position", position=Position(tape.keyframes[0].passes, END), reason="entry")
                    continue
                self._finish(0, waits=not t.disconnect)
                return
        self._finish(0)

    # ---- the trace callback ------------------------------------------------------------------------

    def _trace(self, event: str, strand, detail) -> None:
        if event == "line":
            self._k += 1
            # Running with nothing to stop for: a line only counts (the depths are taken afresh
            # at the next stop, for a function breakpoint set there).
            if (self._goal.kind == "run" and not self.line_bps and not self.group_bps and not self.pause_asked
                    and not self._replaying and self._end_request is None):
                return
            if self._end_request is not None:
                self._check_end()
            self._line(strand, detail)
            return
        if self._end_request is not None:
            self._check_end()
        if event == "get" or event == "set":
            self._props[detail[0]] = detail[1]
            if not self._replaying:
                self._pass_events.append(tapes.Event(_TAGS[event], strand.id, strand.line or 0, detail[0],
                                                     (detail[1],)))
        elif event == "fail":
            self._k += 1
            if not self._replaying:
                own = strand.action is not None
                self._pass_events.append(tapes.Event(tapes.FAIL, strand.id, strand.line or 0, strand.action or "",
                                                     tuple(strand.args) if own else (),
                                                     getattr(detail, "kind", "Foreign"), error_text(detail)))
            pos = Position(self._pass, self._k)
            if not self._replaying and self.pause_asked and getattr(detail, "kind", "") == "Interrupted":
                # The pause cut the pass short: stopped where it was cut. Such a pass cannot be
                # replayed, so the recording starts afresh after it.
                self._cut = self._was_cut = True
                try:
                    self._stop("pause", strand)
                finally:
                    self._cut = False
                return
            if self._replaying and pos == self._live_pos:
                self._unwind(_Live(self._goal, "exception" if self.stop_on_errors else None))
            g = self._goal
            if (g.kind == "position" and g.position == pos) or (
                    self.stop_on_errors and not (g.kind == "position" and g.position is not None and g.position > pos)):
                self._stop("exception", strand, error=detail, text=error_text(detail))
        elif event in ("start", "finish", "terminate"):
            if not self._replaying:
                name, values = (detail[0], tuple(detail[1])) if event == "start" else ("", ())
                self._pass_events.append(tapes.Event(_TAGS[event], strand.id, strand.line or 0, name, values))
        elif event == "end":
            self._depth.pop(strand.id, None)
            g = self._goal
            if g.kind in ("in", "next", "out") and g.strand == strand.id:
                # The strand is over: the step ends where the strand that waited on it goes on.
                if strand.parent is not None:
                    self._goal = Goal("in", strand.parent, 0)
                else:
                    self._goal = Goal()

    def _line(self, strand, line: int) -> None:
        pos = Position(self._pass, self._k)
        depth = len(strand.frames)
        entered = depth > self._depth.get(strand.id, 0)
        if line in self._headers:
            reason, hit = (self._goal.reason if self._goal.kind == "position" and self._goal.position == pos
                           else None), []
        else:
            self._depth[strand.id] = depth
            reason, hit = self._reason(pos, strand, line, entered)
        if self._replaying and pos == self._live_pos:
            self._unwind(_Live(self._goal, reason))
        if reason is not None:
            self._stop(reason, strand, breakpoints=hit)

    def _reason(self, pos: Position, strand, line: int, entered: bool) -> tuple[str | None, list[int]]:
        g = self._goal
        if g.kind == "position":
            return (g.reason if pos == g.position else None), []
        if self.pause_asked:
            return "pause", []
        hit = []
        bp = self.line_bps.get(line)
        if bp is not None and self._breaks(bp, strand):
            hit.append(bp.id)
        if entered and strand.frames:
            gbp = self.group_bps.get(strand.frames[0][0])
            if gbp is not None and self._breaks(gbp, strand):
                hit.append(gbp.id)
        if hit:
            return ("function breakpoint" if bp is None or bp.id not in hit else "breakpoint"), hit
        if g.kind in ("in", "next", "out") and g.strand == strand.id:
            depth = len(strand.frames)
            if g.kind == "in" or (g.kind == "next" and depth <= g.depth) or (g.kind == "out" and depth < g.depth):
                return "step", []
        return None, []

    def _breaks(self, bp: Breakpoint, strand) -> bool:
        if bp.condition:
            try:
                if not self._truthy(self.evaluator.evaluate(bp.condition, self._names(strand))):
                    return False
            except EvaluationError as exc:
                self.emit("output", {"category": "console",
                                     "output": f"breakpoint condition '{bp.condition}': {exc}\n"})
        if self._replaying:
            return not bp.log_message  # hits count the live run's arrivals only; logs are said once
        due = bp.hit_due()
        if not due:
            return False
        if bp.log_message:
            self.emit("output", {"category": "console", "output": self._interpolate(bp.log_message, strand) + "\n"})
            return False
        return True

    @staticmethod
    def _truthy(value) -> bool:
        return value is not None and value is not False

    def _names(self, strand) -> dict:
        names = dict(self._props)
        names.update(strand.variables)
        return names

    def _interpolate(self, message: str, strand) -> str:
        def one(m: re.Match) -> str:
            try:
                return show(self.evaluator.evaluate(m[1], self._names(strand)))
            except EvaluationError as exc:
                return f"<{exc}>"

        return re.sub(r"\{([^{}]+)\}", one, message)

    def _unwind(self, control: _Control):
        self._unwinding = control
        raise control

    # ---- stopping ----------------------------------------------------------------------------------

    def _between_passes(self) -> None:
        pos = Position(self._pass, END)
        if self._replaying and pos == self._live_pos:
            reason = "step" if self._goal.kind == "pass" else ("pause" if self.pause_asked else None)
            raise _Live(self._goal, reason)
        g = self._goal
        if g.kind == "position":
            if pos == g.position:
                self._stop(g.reason, None)
            return
        if self.pause_asked:
            self._stop("pause", None)
        elif g.kind == "pass":
            self._stop("step", None)

    def _stop(self, reason: str, strand, *, error: BaseException | None = None, text: str = "",
              breakpoints: list[int] | None = None) -> None:
        """Stopped: tells the client, then answers its requests until one of them moves on."""
        self.pause_asked = False
        interp = self._interp
        assert interp is not None
        pos = Position(self._pass, self._k) if strand is not None else Position(self._pass, END)
        strands = interp.strands()
        if strand is not None:
            strands = [strand if s.id == strand.id else s for s in strands]
        self._depth = {s.id: len(s.frames) for s in strands}
        replaying = self._replaying
        if not replaying:
            self._live_pos = pos
        while True:
            self.stopped = Stop(pos, reason, strand.id if strand is not None else None, strands, dict(self._props),
                                error, text, breakpoints or [], replaying)
            self._refs, self._frames = {}, {}
            self.last_threads = self.threads()
            body: dict = {"reason": "exception" if reason == "exception" else (
                reason if reason in ("step", "breakpoint", "pause", "entry", "function breakpoint") else "pause"),
                "allThreadsStopped": True, "description": self._describe_stop(), "preserveFocusHint": False}
            tid = strand.id if strand is not None else (strands[0].id if strands else None)
            if tid is not None:
                body["threadId"] = tid
            if text:
                body["text"] = text
            if breakpoints:
                body["hitBreakpointIds"] = breakpoints
            self.waiting = True  # before the client hears of the stop and asks
            self.emit("stopped", body)
            try:
                while True:
                    # Requests that come while one is being served wait in the queue: the run is
                    # stopped until one of them moves it on.
                    self.waiting = True
                    req = self.requests.get()
                    if req["command"] == "_end":
                        self.waiting = False
                        self._check_end()
                        continue
                    if self._serve(req):
                        self.waiting = False
                        self.stopped = None
                        return
            except _Restop as again:
                # Back from the past to this very place, where the step or breakpoint asked for
                # stops too.
                reason, breakpoints, text = again.reason, [], text if again.reason == "exception" else ""

    def _describe_stop(self) -> str:
        s = self.stopped
        assert s is not None
        where = s.position.describe()
        back = " (replayed)" if s.replaying else ""
        return f"{s.reason.capitalize()}, {where}{back}"

    # ---- requests while stopped -----------------------------------------------------------------

    def _serve(self, req: dict) -> bool:
        """Answers one request; true when the run moves on (the request has been answered)."""
        cmd, args = req["command"], req.get("arguments") or {}
        s = self.stopped
        assert s is not None
        try:
            if cmd == "threads":
                self.answer(req, {"threads": self.threads()}, None)
            elif cmd == "stackTrace":
                frames = self.stack(int(args.get("threadId", 0)))
                self.answer(req, {"stackFrames": frames, "totalFrames": len(frames)}, None)
            elif cmd == "scopes":
                self.answer(req, {"scopes": self.scopes(int(args["frameId"]))}, None)
            elif cmd == "variables":
                make = self._refs.get(int(args["variablesReference"]))
                self.answer(req, {"variables": make() if make else []}, None)
            elif cmd == "evaluate":
                self.answer(req, self.evaluate(str(args.get("expression", "")), args.get("frameId")), None)
            elif cmd == "exceptionInfo":
                if s.error is None:
                    raise EvaluationError("not stopped at a run error")
                self.answer(req, {"exceptionId": getattr(s.error, "kind", type(s.error).__name__),
                                  "description": s.text, "breakMode": "always",
                                  "details": {"message": s.text, "typeName": getattr(s.error, "kind", "")}}, None)
            elif cmd in ("continue", "next", "stepIn", "stepOut", "nextPass"):
                self._goal = self._forward_goal(cmd, args)
                self.waiting = False  # before the answer: what the client asks next is for the run
                self.answer(req, {"allThreadsContinued": True} if cmd == "continue" else {}, None)
                return True
            elif cmd in ("stepBack", "reverseContinue"):
                target, reason, strand = self._backward(cmd, args)
                self.answer(req, {}, None)
                self._go_back(target, reason, strand)
                return True
            elif cmd in ("terminate", "disconnect", "restart"):
                self.waiting = False
                self.answer(req, {}, None)
                self._unwind(_Terminate(restart=cmd == "restart", disconnect=cmd == "disconnect"))
            else:
                self.answer(req, None, f"'{cmd}' is not available while stopped")
        except _Control:
            raise
        except (EvaluationError, tapes.TapeError, KeyError, ValueError, IndexError) as exc:
            self.answer(req, None, str(exc))
        return False

    def _forward_goal(self, cmd: str, args: dict) -> Goal:
        if cmd == "continue":
            return Goal()
        if cmd == "nextPass":
            return Goal("pass")
        tid = int(args.get("threadId", self.stopped.strand or 0))  # type: ignore[union-attr]
        strand = self._strand(tid)
        kind = {"next": "next", "stepIn": "in", "stepOut": "out"}[cmd]
        return Goal(kind, tid, len(strand.frames))

    def _go_back(self, target: Position, reason: str, strand: int | None) -> None:
        """From the live run: replays, nested, until a replay hands back to the live place."""
        if self._replaying:
            self._unwind(_Travel(target, reason, strand))
        saved = (self._interp, self._pass, self._k, self._props, self._depth, self._goal)
        self._replaying = True
        try:
            goal = Goal("position", position=target, reason=reason, strand=strand)
            while True:
                try:
                    self._replay(target, goal, self._tape())
                    raise AssertionError("a replay ends by handing back")  # pragma: no cover
                except _Travel as t:
                    self._unwinding = None
                    target, goal = t.target, Goal("position", position=t.target, reason=t.reason, strand=t.strand)
                except _Live as live:
                    self._unwinding = None
                    back = live
                    break
        finally:
            self._interp, self._pass, self._k, self._props, self._depth, self._goal = saved
            self._replaying = False
        self._goal = back.goal
        if back.reason is not None:
            self._goal = Goal()
            raise _Restop(back.reason)

    def _tape(self) -> tapes.Tape:
        """The live recording as it stands, with the pass in progress when the run stopped in one."""
        assert self._recorder is not None
        tape = tapes.Tape.read(self._recorder.path)
        if self._live_pos.k != END:
            tape.passes.append(_live_pass(self._live_pos.pass_no - self._offset, list(self._pass_events)))
        return tape

    def _replay(self, start: Position, goal: Goal, tape: tapes.Tape) -> None:
        """Replays `tape` from the keyframe before `start` with `goal`, stopping on the way as a
        live run would; raises `_Live` at the live place (or the tape's end)."""
        offset = self._offset if self.launch.make_interpreter is not None else 0
        local = start.pass_no - offset
        keyframe_pass = local if start.k == END else local - 1
        r = tapes.open_replay(tape, start=max(keyframe_pass, tape.keyframes[0].passes))
        self._interp, self._replaying = r.interpreter, True
        self._props = _props_until(tape, r.current)
        self._depth = {s.id: len(s.frames) for s in r.interpreter.strands()}
        self._goal = goal
        r.interpreter.set_trace(self._trace, lines=True)
        self._pass = r.current + offset
        self._k = 0
        if goal.position == Position(self._pass, END):
            self._stop(goal.reason, None)
        last = tape.passes[-1].number if tape.passes else r.current
        while r.current < last:
            self._pass, self._k = r.current + 1 + offset, 0
            try:
                r.step()
            except Exception:  # noqa: BLE001 - the recorded pass raised it too
                if self._unwinding is not None:
                    raise self._take_unwinding() from None
            self._between_passes()
        raise _Live(self._goal, None)

    # ---- going back -----------------------------------------------------------------------------

    def _backward(self, cmd: str, args: dict) -> tuple[Position, str, int | None]:
        s = self.stopped
        assert s is not None
        if self._cut:
            raise EvaluationError("this pass was interrupted by the pause and cannot be replayed: "
                                  "step forward first, to the next pass")
        if cmd == "stepBack":
            tid = int(args.get("threadId", s.strand or 0))
            strand = self._strand(tid)
            depth = len(strand.frames)
            found = self._scan(s.position, lambda st, line, props: st.id == tid and len(st.frames) <= depth)
            if found is None:
                found = self._scan(s.position, lambda st, line, props: True)
            return (found, "step", tid) if found is not None else (self._entry(), "entry", None)
        found = self._scan(s.position, self._hits_breakpoint)
        return (found, "breakpoint", None) if found is not None else (self._entry(), "entry", None)

    def _hits_breakpoint(self, strand, line: int, props: dict) -> bool:
        bp = self.line_bps.get(line)
        if bp is None:
            return False
        if bp.condition:
            try:
                return self._truthy(self.evaluator.evaluate(bp.condition, {**props, **strand.variables}))
            except EvaluationError:
                return True
        return not bp.log_message

    def _entry(self) -> Position:
        if self.launch.make_interpreter is None:
            return Position(tapes.Tape.read(self.launch.tape_path).keyframes[0].passes, END)  # type: ignore[arg-type]
        return Position(self._offset, END)

    def _scan(self, before: Position, match) -> Position | None:
        """The last line before `before` whose strand and line `match`: replays the stretch from
        each keyframe back to the one before it, newest first, without stopping."""
        tape = self._tape() if self.launch.make_interpreter is not None else tapes.Tape.read(self.launch.tape_path)  # type: ignore[arg-type]
        offset = self._offset if self.launch.make_interpreter is not None else 0
        upto = before.pass_no - offset  # the last pass of the stretch (local numbers)
        keyframes = [k for k in tape.keyframes if k.passes < upto or (k.passes == upto and before.k == END)]
        for kf in reversed(keyframes):
            if kf.passes >= upto and before.k != END:
                continue
            found = self._scan_stretch(tape, kf, upto, before, offset, match)
            if found is not None:
                return found
            upto, before = kf.passes, Position(kf.passes + offset, END)
        return None

    def _scan_stretch(self, tape, kf, upto: int, before: Position, offset: int, match) -> Position | None:
        r = tapes.open_replay(tape, start=kf.passes)
        state: dict = {"pass": r.current + offset, "k": 0, "found": None, "done": False}
        props = _props_until(tape, r.current)

        class Done(Exception):
            pass

        def trace(event, strand, detail):
            if event in ("get", "set"):
                props[detail[0]] = detail[1]
            elif event in ("line", "fail"):
                state["k"] += 1
                pos = Position(state["pass"], state["k"])
                if pos >= before:
                    state["done"] = True
                    raise Done
                if event == "line" and detail not in self._headers and match(strand, detail, props):
                    state["found"] = pos

        r.interpreter.set_trace(trace, lines=True)
        while r.current < min(upto, tape.passes[-1].number if tape.passes else 0):
            state["pass"], state["k"] = r.current + 1 + offset, 0
            try:
                r.step()
            except Exception:  # noqa: BLE001 - recorded errors, or the stretch is done
                if state["done"]:
                    break
        return state["found"]

    # ---- what a stop shows ----------------------------------------------------------------------

    def _strand(self, tid: int):
        s = self.stopped
        assert s is not None
        for st in s.strands:
            if st.id == tid:
                return st
        raise KeyError(f"no strand {tid}")

    def threads(self) -> list[dict]:
        s = self.stopped
        if s is None:
            return self.last_threads or [{"id": 1, "name": "main"}]
        return [{"id": st.id, "name": strand_name(st)} for st in s.strands] or [{"id": 1, "name": "main (over)"}]

    def _ref(self, make: Callable[[], list]) -> int:
        ref = len(self._refs) + 1
        self._refs[ref] = make
        return ref

    def stack(self, tid: int) -> list[dict]:
        st = self._strand(tid)
        source = {"path": self.launch.path, "name": os.path.basename(self.launch.path)} if self.launch.path else {
            "name": "script", "sourceReference": 0}
        frames = []
        groups = [f[0] for f in st.frames] + ["main"]
        lines = [(st.line or 0, st.column or 0)] + [(f[1], f[2]) for f in st.frames]
        for i, name in enumerate(groups):
            fid = tid * 1000 + i
            self._frames[fid] = (tid, i)
            line, column = lines[i]
            frames.append({"id": fid, "name": name, "line": line, "column": (column or 0) + 1, "source": source})
        return frames

    def scopes(self, fid: int) -> list[dict]:
        tid, index = self._frames.get(fid, (fid // 1000, fid % 1000))
        st = self._strand(tid)
        s = self.stopped
        assert s is not None
        out = []
        if index == 0:
            out.append({"name": "Variables", "presentationHint": "locals", "expensive": False,
                        "variablesReference": self._ref(
                            # Unnamed slots are an expression's operands, met only at a run error.
                            lambda: [_variable(n, v) for n, v in st.variables.items() if not n.startswith("#")])})
        if self.prop_names:
            def props():
                return [_variable(n, s.props[n]) if n in s.props else
                        {"name": f"${n}", "value": "(not read yet)", "variablesReference": 0}
                        for n in self.prop_names]
            out.append({"name": "Properties", "expensive": False, "variablesReference": self._ref(props)})
        if index == 0 and st.action is not None:
            def action():
                args = [{**_variable("", v), "name": f"[{i}]", "evaluateName": None} for i, v in enumerate(st.args)]
                for a in args:
                    del a["evaluateName"]
                return [{"name": "action", "value": st.action, "variablesReference": 0}] + args
            out.append({"name": f"Action: {st.action}", "expensive": False, "variablesReference": self._ref(action)})
        return out

    def evaluate(self, expression: str, fid) -> dict:
        s = self.stopped
        assert s is not None
        tid, index = self._frames.get(int(fid), (int(fid) // 1000, int(fid) % 1000)) if fid is not None else (
            s.strand if s.strand is not None else (s.strands[0].id if s.strands else 0), 0)
        names = dict(s.props)
        if index == 0 and s.strands:
            names.update(self._strand(tid).variables)
        text = expression.strip()
        bare = re.fullmatch(r"\$?([^\W\d]\w*)", text)
        if bare:
            name = bare[1]
            if name in names:
                return _result(names[name])
            if name in self.prop_names:
                return {"result": "(not read yet)", "variablesReference": 0}
            raise EvaluationError(f"no variable or property named ${name} here")
        return _result(self.evaluator.evaluate(text, names))


class _Restop(_Control):
    """The live run, handed back to where it stands, stops there again."""

    def __init__(self, reason: str):
        super().__init__()
        self.reason = reason


def _result(value) -> dict:
    return {"result": show(value), "type": _type(value), "variablesReference": 0}


def _type(value) -> str:
    if value is None:
        return "nil"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, str):
        return "string"
    return "number"


def _variable(name: str, value) -> dict:
    return {"name": f"${name}", "value": show(value), "type": _type(value), "variablesReference": 0,
            "evaluateName": f"${name}"}


def strand_name(strand) -> str:
    chain = " < ".join(f[0] for f in strand.frames) or "main"
    where = f" line {strand.line}" if strand.line else ""
    return f"#{strand.id} {chain}{where}"


def _props_until(tape: tapes.Tape, number: int) -> dict:
    """The properties as last read or written up to pass `number` of `tape`."""
    props: dict = {}
    for rec in tape.passes:
        if rec.number > number:
            break
        for e in rec.events:
            if e.tag in (tapes.GET, tapes.SET):
                props[e.name] = e.values[0]
    return props


def _declaration_lines(source: str) -> frozenset[int]:
    """The lines of group declarations whose body starts on a later line."""
    from vesk.analysis import analyze

    a = analyze(source)
    out = set()
    for g in a.groups:
        line = a.position(g.first.start)[0] + 1
        if g.body and a.position(g.body[0].first.start)[0] + 1 > line:
            out.add(line)
    return frozenset(out)


def _group_names(source: str) -> list[str]:
    from vesk.analysis import analyze

    return [g.name.text for g in analyze(source).groups if g.name is not None]


_ids = iter(range(1, 1 << 62))
_id_lock = threading.Lock()


def _next_id() -> int:
    with _id_lock:
        return next(_ids)

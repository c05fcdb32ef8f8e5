"""Tapes: a run recorded with every host answer, replayed later without the host (docs/tape.md).

A Vesk interpreter is deterministic once the host's answers are fixed. `Recorder` writes them as a
run goes: per pass, every host interaction in order (actions started with their values, the poll
answers that finished or failed them, terminations, property reads with the value returned,
writes with the value written, host errors with their text) and how the pass ended, plus the
interpreter's saved state at the start and every N passes (keyframes). The interactions are
encoded in C++ as they happen (`Interpreter.set_recording`): recording costs no Python call per
event, and nothing at all when off.

`replay` rebuilds the interpreter from a tape and runs it with stand-ins that answer from the tape;
no host module is imported. The stand-ins are the interpreter's own (`Interpreter.tape_feed()`):
each pass's recorded events are handed to them in C++ and they check every action started,
property read and write against the tape, answer polls where the tape recorded a finish and raise
recorded failures again, with no Python call. The first divergence raises `Divergence`, naming the
pass, the strand, the line, what the tape holds and what the run asked for.

`Tape` is the reader: random access to the passes and keyframes of a tape, for replays and tools.
"""

from __future__ import annotations

import json
import os
import stat
import struct
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, NamedTuple

import raviru

MAGIC = b"\x89VTAP\r\n\x1a"
VERSION = 1
_FILE_HEAD = struct.Struct("<8sI")
_FRAME = struct.Struct("<II")  # body length, CRC-32 of the body
MAX_RECORD = 1 << 30  # a record longer than this is damage, whatever the file holds

HEADER, KEYFRAME, PASS, END = b"H", b"K", b"P", b"E"
_BINARY = getattr(os, "O_BINARY", 0)
RUN, STOP = 0, 1
MORE, OVER, RAISED, INTERRUPTED = 0, 1, 2, 3  # how a pass ended

# Event tags (python/binding/tape.h).
START, FINISH, FAIL, TERMINATE, GET, SET = 1, 2, 3, 4, 5, 6
_TAG_NAMES = {START: "start", FINISH: "finish", FAIL: "fail", TERMINATE: "terminate", GET: "get", SET: "set"}


class TapeError(Exception):
    """A tape that cannot be read: not a tape, a newer format, damaged."""


class Divergence(Exception):
    """The replayed run asked the host for something other than what the tape holds."""

    def __init__(self, pass_number: int, strand: int | None, line: int | None, taped: str, asked: str):
        self.pass_number, self.strand, self.line, self.taped, self.asked = pass_number, strand, line, taped, asked
        where = f"pass {pass_number}"
        if strand is not None:
            where += f", strand {strand}"
        if line:
            where += f", line {line}"
        super().__init__(f"diverged at {where}: the tape holds {taped}; the run asked for {asked}")


# ---- encoding ----------------------------------------------------------------------------------


def _varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _text(s: str) -> bytes:
    data = s.encode("utf-8")
    return _varint(len(data)) + data


class _Reader:
    """Reads the fields of one record; every count is checked against the bytes left."""

    __slots__ = ("data", "pos", "what")

    def __init__(self, data: bytes, what: str):
        self.data, self.pos, self.what = data, 0, what

    def damaged(self, why: str) -> TapeError:
        return TapeError(f"the tape is damaged ({self.what}: {why})")

    def left(self) -> int:
        return len(self.data) - self.pos

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise self.damaged("truncated")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self) -> int:
        n = shift = 0
        while True:
            b = self.byte()
            n |= (b & 0x7F) << shift
            if not b & 0x80:
                return n
            shift += 7
            if shift >= 64:
                raise self.damaged("varint too long")

    def bytes(self, n: int) -> bytes:
        if n > self.left():
            raise self.damaged("a count larger than the bytes left")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return bytes(out)

    def text(self) -> str:
        try:
            return self.bytes(self.varint()).decode("utf-8")
        except UnicodeDecodeError:
            raise self.damaged("text that is not UTF-8") from None

    def value(self):
        tag = self.byte()
        if tag == 0:
            return None
        if tag in (1, 2):
            return tag == 2
        if tag == 3:
            return struct.unpack("<d", self.bytes(8))[0]
        if tag == 4:
            return self.text()
        if tag == 5:
            z = self.varint()
            return float((z >> 1) ^ -(z & 1))
        raise self.damaged(f"unknown value tag {tag}")

    def values(self) -> tuple:
        n = self.varint()
        if n > self.left():
            raise self.damaged("a count larger than the bytes left")
        return tuple(self.value() for _ in range(n))


class Event(NamedTuple):
    """One host interaction of a pass."""

    tag: int
    strand: int
    line: int = 0  # 0: not known
    name: str = ""  # the action or property; for a failure, empty when not the action's own
    values: tuple = ()  # an action's values, or the property's value (one)
    kind: str = ""  # a failure's error kind
    message: str = ""  # a failure's text

    def describe(self) -> str:
        from vesk.record import show

        shown = ", ".join(show(v) for v in self.values)
        if self.tag == START:
            return f"start {self.name}({shown})"
        if self.tag in (FINISH, TERMINATE):
            return f"{_TAG_NAMES[self.tag]} of strand {self.strand}'s action"
        if self.tag == FAIL:
            of = f" of {self.name}({shown})" if self.name else ""
            return f"failure{of}: {self.message}"
        return f"{_TAG_NAMES[self.tag]} ${self.name} {shown}"


def decode_events(data: bytes, what: str = "events") -> list[Event]:
    r = _Reader(data, what)
    out = []
    while r.left():
        tag = r.byte()
        strand = r.varint()
        if tag in (FINISH, TERMINATE):
            out.append(Event(tag, strand))
        elif tag == START:
            line = r.varint()
            name = r.text()
            out.append(Event(tag, strand, line, name, r.values()))
        elif tag == FAIL:
            line = r.varint()
            name = r.text()
            values = r.values() if name else ()
            kind = r.text()
            out.append(Event(tag, strand, line, name, values, kind, r.text()))
        elif tag in (GET, SET):
            line = r.varint()
            name = r.text()
            out.append(Event(tag, strand, line, name, (r.value(),)))
        else:
            raise r.damaged(f"unknown event tag {tag}")
    return out


# ---- records ------------------------------------------------------------------------------------


@dataclass
class PassRecord:
    """One call of run() (or of stop()) and its host interactions."""

    number: int  # the pass's number in the run, from 1; a stop counts as a pass
    kind: int  # RUN or STOP
    raw: bytes  # the events, encoded
    outcome: int  # MORE, OVER, RAISED or INTERRUPTED
    error_kind: str = ""
    error: str = ""  # the error's text, as run() raised it
    why: str = ""  # a stop's reason, as the log says it
    _events: list[Event] | None = None

    @property
    def events(self) -> list[Event]:
        if self._events is None:
            self._events = decode_events(self.raw, f"pass {self.number}")
        return self._events

    def encode(self) -> bytes:
        body = _varint(self.number) + bytes([self.kind]) + _varint(len(self.raw)) + self.raw + bytes([self.outcome])
        if self.outcome in (RAISED, INTERRUPTED):
            body += _text(self.error_kind) + _text(self.error)
        if self.kind == STOP:
            body += _text(self.why)
        return body

    @classmethod
    def decode(cls, data: bytes) -> PassRecord:
        r = _Reader(data, "pass record")
        number, kind = r.varint(), r.byte()
        if kind not in (RUN, STOP):
            raise r.damaged(f"unknown pass kind {kind}")
        raw = r.bytes(r.varint())
        outcome = r.byte()
        if outcome > INTERRUPTED:
            raise r.damaged(f"unknown outcome {outcome}")
        rec = cls(number, kind, raw, outcome)
        if outcome in (RAISED, INTERRUPTED):
            rec.error_kind, rec.error = r.text(), r.text()
        if kind == STOP:
            rec.why = r.text()
        if r.left():
            raise r.damaged("bytes left over")
        return rec


@dataclass
class Keyframe:
    """The interpreter's saved state after `passes` passes, and who was running then."""

    passes: int
    state: bytes
    numbering: dict | None = None  # stored for the first keyframe of a file; the reader works out the others

    def encode(self) -> bytes:
        meta = json.dumps(self.numbering, separators=(",", ":")).encode() if self.numbering is not None else b""
        return _varint(self.passes) + _varint(len(meta)) + meta + self.state

    @classmethod
    def decode(cls, data: bytes) -> Keyframe:
        r = _Reader(data, "keyframe")
        passes = r.varint()
        meta = r.bytes(r.varint())
        numbering = None
        if meta:
            try:
                numbering = json.loads(meta.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                raise r.damaged("numbering") from None
            if not isinstance(numbering, dict):
                raise r.damaged("numbering")
        return cls(passes, r.bytes(r.left()), numbering)


def frame(kind: bytes, payload: bytes) -> bytes:
    body = kind + payload
    return _FRAME.pack(len(body), zlib.crc32(body)) + body


@dataclass
class Tape:
    """A tape, read whole: its header, keyframes and passes, in order.

    A torn tail (a last record cut short, as a crash while appending leaves it) is ignored and
    its length kept in `torn`; any other damage raises `TapeError`.
    """

    header: dict
    keyframes: list[Keyframe] = field(default_factory=list)
    passes: list[PassRecord] = field(default_factory=list)
    end: dict | None = None  # the end record: how the run ended, when it was closed
    torn: int = 0

    @classmethod
    def read(cls, path: str | os.PathLike) -> Tape:
        with open(path, "rb") as f:
            return cls.parse(f.read())

    @classmethod
    def parse(cls, data: bytes) -> Tape:
        if len(data) < _FILE_HEAD.size:
            if MAGIC.startswith(bytes(data[:8])):
                raise TapeError("the tape is truncated (no header)")
            raise TapeError("not a Vesk tape (magic number)")
        magic, version = _FILE_HEAD.unpack_from(data)
        if magic != MAGIC:
            raise TapeError("not a Vesk tape (magic number)")
        if version > VERSION:
            raise TapeError(f"the tape is of a newer format (version {version}; this vesk reads version {VERSION})")
        if version < 1:
            raise TapeError(f"the tape is damaged (version {version})")
        tape: Tape | None = None
        pos, torn = _FILE_HEAD.size, 0
        while pos < len(data):
            if len(data) - pos < _FRAME.size:
                torn = len(data) - pos
                break
            length, crc = _FRAME.unpack_from(data, pos)
            if length == 0 or length > MAX_RECORD:
                raise TapeError(f"the tape is damaged (record length at byte {pos})")
            if len(data) - pos - _FRAME.size < length:
                torn = len(data) - pos  # the last record, cut short
                break
            body = data[pos + _FRAME.size:pos + _FRAME.size + length]
            if zlib.crc32(body) != crc:
                raise TapeError(f"the tape is damaged (checksum of the record at byte {pos})")
            pos += _FRAME.size + length
            kind, payload = bytes(body[:1]), bytes(body[1:])
            if tape is None:
                if kind != HEADER:
                    raise TapeError("the tape is damaged (no header record)")
                try:
                    header = json.loads(payload.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    header = None
                if not isinstance(header, dict):
                    raise TapeError("the tape is damaged (header)")
                tape = cls(header)
            elif kind == KEYFRAME:
                tape.keyframes.append(Keyframe.decode(payload))
                tape._index = None
            elif kind == PASS:
                rec = PassRecord.decode(payload)
                expected = (tape.passes[-1].number + 1) if tape.passes else (
                    tape.keyframes[0].passes + 1 if tape.keyframes else 1)
                if rec.number != expected:
                    raise TapeError(f"the tape is damaged (pass {rec.number} where pass {expected} belongs)")
                tape.passes.append(rec)
            elif kind == END:
                try:
                    tape.end = json.loads(payload.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    raise TapeError("the tape is damaged (end record)") from None
            else:
                raise TapeError(f"the tape is damaged (unknown record type {kind!r})")
        if tape is None:
            raise TapeError("the tape is truncated (no header)")
        if not tape.keyframes:
            raise TapeError("the tape is truncated (no keyframe)")
        if tape.keyframes[0].numbering is None:
            raise TapeError("the tape is damaged (first keyframe without numbering)")
        tape.torn = torn
        return tape

    # Random access.

    @property
    def first_pass(self) -> int:
        """The first pass the tape holds (later than 1 for a resumed run or a bounded tape)."""
        return self.keyframes[0].passes + 1

    @property
    def last_pass(self) -> int:
        return self.passes[-1].number if self.passes else self.keyframes[0].passes

    def pass_record(self, number: int) -> PassRecord:
        i = number - self.first_pass
        if not 0 <= i < len(self.passes):
            raise IndexError(f"the tape holds passes {self.first_pass} to {self.last_pass}, not {number}")
        return self.passes[i]

    def keyframe_before(self, number: int) -> Keyframe:
        """The latest keyframe from which pass `number` can be replayed."""
        best = self.keyframes[0]
        for k in self.keyframes:
            if k.passes < number and k.passes <= self.last_pass:
                best = k
        return best

    def numbering_at(self, keyframe: Keyframe) -> dict:
        """What a log of a replay from `keyframe` numbers on from: the passes, the actions so far
        and those in progress ({strand: [number, start pass, name]}), worked out from the first
        keyframe's and the events between."""
        base = self.keyframes[0].numbering or {}
        actions = int(base.get("actions", 0))
        running = {int(k): list(v) for k, v in base.get("running", {}).items()}
        announced = set(running)  # a restored interpreter announces these again in its first pass
        for rec in self.passes:
            if rec.number > keyframe.passes:
                break
            for e in rec.events:
                if e.tag == START:
                    if e.strand in announced and rec.number == self.first_pass:
                        announced.discard(e.strand)
                        continue
                    running[e.strand] = [actions, rec.number, e.name]
                    actions += 1
                elif e.tag in (FINISH, TERMINATE):
                    running.pop(e.strand, None)
        return {"passes": keyframe.passes, "actions": actions,
                "running": {str(k): v for k, v in running.items()}}


# ---- recording ----------------------------------------------------------------------------------


def _create(path: str) -> int:
    """A new, empty file at `path`, for writing unbuffered: each record goes to the system in one
    write as its pass ends. A regular file already there is removed rather than truncated: some
    file systems (ext4) write a truncated file's data out when it is closed, which costs far more
    than a recording's start should."""
    try:
        if stat.S_ISREG(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | _BINARY, 0o666)


class Recorder:
    """Records the runs of `interpreter` on a tape: `file` (a path), appended to as it goes.

    Call `run()` and `stop()` on the recorder instead of the interpreter: each is one pass of the
    tape. A keyframe (`interpreter.save()`) is written at the start and after every `every`
    passes. With `keep`, the file is bounded: once it holds more than `keep` + `every` passes it
    is rewritten from the latest keyframe that leaves at least `keep` passes after it.
    `sync` makes every record reach the disk (fsync) before the pass returns, against a machine's
    crash; without it each record is written to the system when its pass ends, which a crash of
    the host process does not lose.

    `numbering`: for an interpreter that goes on with a saved run, what `vesk.record.Recorder.carry()`
    gave (the passes and actions so far, those in progress), so that the tape numbers on from it.
    """

    def __init__(self, interpreter: raviru.Interpreter, file: str | os.PathLike, *, every: int = 1000,
                 keep: int | None = None, source: str | None = None, script: str | None = None,
                 limits: dict | None = None, numbering: dict | None = None, sync: bool = False,
                 info: dict | None = None):
        if every < 1:
            raise ValueError("every must be at least 1")
        if keep is not None and keep < 1:
            raise ValueError("keep must be at least 1")
        self.interpreter, self.path, self.every, self.keep, self.sync = interpreter, os.fspath(file), every, keep, sync
        self.passes = int((numbering or {}).get("passes", 0))
        self.keyframe_errors: list[str] = []
        self.bytes_written = 0
        state = interpreter.save()
        running = {}
        if numbering is not None:
            running = numbering.get("running", {})
        else:
            # Attached to a run already going: its waiting actions get numbers from 0 in strand order.
            n = 0
            for s in interpreter.strands():
                if s.status == "waiting" and s.action is not None:
                    running[str(s.id)] = [n, self.passes, s.action]
                    n += 1
        base = {"passes": self.passes, "actions": int((numbering or {}).get("actions", len(running))),
                "running": running}
        self.header = {"version": VERSION, "fingerprint": state[28:36].hex(), "source": source, "script": script,
                       "limits": limits or {}, "every": every, "keep": keep, **(info or {})}
        self._fd: int | None = _create(self.path)
        self._since_keyframe = 0
        self._kept_passes = 0
        self._write(_FILE_HEAD.pack(MAGIC, VERSION) + frame(HEADER, json.dumps(self.header).encode("utf-8"))
                    + frame(KEYFRAME, Keyframe(self.passes, state, base).encode()))
        interpreter.set_recording(True)
        interpreter.take_recording()  # whatever an earlier recording left

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[os.write(self._fd, view):]
        if self.sync:
            os.fsync(self._fd)
        self.bytes_written += len(data)

    def _passed(self, record: bytes, keyframe: bool) -> None:
        self._write(record)
        self._kept_passes += 1
        self._since_keyframe += 1
        if keyframe and self._since_keyframe >= self.every:
            self._keyframe()

    def _failed(self, kind: int, exc: BaseException, why: str) -> None:
        """The pass raised `exc`: its record, with the error as the run raised it."""
        if isinstance(exc, Exception):
            outcome, error_kind, error = RAISED, getattr(exc, "kind", type(exc).__name__), str(exc)
        else:  # Ctrl-C, or the like: the pass was cut short
            outcome, error_kind, error = INTERRUPTED, type(exc).__name__, repr(exc)
        record = self.interpreter.take_pass(self.passes, kind, outcome, error_kind=str(error_kind), error=error,
                                            why=why)
        self._passed(record, outcome == RAISED)

    def run(self) -> bool:
        """One pass of the interpreter, recorded: what `interpreter.run()` returns or raises."""
        self.passes += 1
        try:
            more = self.interpreter.run()
        except BaseException as exc:
            self._failed(RUN, exc, "")
            raise
        self._passed(self.interpreter.take_pass(self.passes, RUN, MORE if more else OVER), more)
        return more

    def stop(self, why: str = "stopped") -> None:
        """`interpreter.stop()`, recorded as a pass of its own; `why` is what a log says of it."""
        self.passes += 1
        try:
            self.interpreter.stop()
        except BaseException as exc:
            self._failed(STOP, exc, why)
            raise
        self._passed(self.interpreter.take_pass(self.passes, STOP, MORE, why=why), True)

    def _keyframe(self) -> None:
        self._since_keyframe = 0
        try:
            state = self.interpreter.save()
        except Exception as exc:  # noqa: BLE001 - a host action's save() failed: no keyframe this time
            self.keyframe_errors.append(str(exc))
            return
        self._write(frame(KEYFRAME, Keyframe(self.passes, state).encode()))
        if self.keep is not None and self._kept_passes > self.keep + self.every:
            self._compact()

    def _compact(self) -> None:
        """Rewrites the file from the latest keyframe that leaves `keep` passes after it: a new file
        renamed over the old one, so that a crash leaves one or the other."""
        tape = Tape.read(self.path)
        start = tape.keyframe_before(self.passes - self.keep + 1)
        if start is tape.keyframes[0]:
            return
        base = Keyframe(start.passes, start.state, tape.numbering_at(start))
        records = [(k.passes + 0.5, frame(KEYFRAME, k.encode())) for k in tape.keyframes if k.passes > start.passes]
        records += [(rec.number, frame(PASS, rec.encode())) for rec in tape.passes if rec.number > start.passes]
        records.sort(key=lambda kv: kv[0])
        head = _FILE_HEAD.pack(MAGIC, VERSION) + frame(HEADER, json.dumps(tape.header).encode("utf-8")) + frame(
            KEYFRAME, base.encode())
        tmp = self.path + ".compact"
        with open(tmp, "wb") as f:
            f.write(head + b"".join(v for _, v in records))
            f.flush()
            os.fsync(f.fileno())
        os.close(self._fd)
        self._fd = None
        os.replace(tmp, self.path)
        self._fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | _BINARY)
        self._kept_passes = self.passes - start.passes

    def close(self, outcome: str | None = None) -> None:
        """Ends the recording; `outcome` (how the run ended, as a log says it) is written last."""
        if self._fd is None:
            return
        self.interpreter.set_recording(False)
        if outcome is not None:
            self._write(frame(END, json.dumps({"outcome": outcome, "passes": self.passes}).encode("utf-8")))
        os.close(self._fd)
        self._fd = None

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# ---- replaying ----------------------------------------------------------------------------------

def _asked(tag: int, name: str, values: tuple) -> str:
    from vesk.record import show

    if tag == START:
        return f"start {name}({', '.join(show(v) for v in values)})"
    if tag == GET:
        return f"read ${name}"
    return f"set ${name} {show(values[0])}"


@dataclass
class Replay:
    """A replay in progress: the interpreter, the tape, and where it stands. Made by `replay()`;
    `step()` replays one pass (for tools that go pass by pass, such as a debugger).

    The stand-ins registered for the program's actions and properties belong to `feed`
    (`Interpreter.tape_feed()`): each pass's recorded events are loaded into it before the pass
    runs, and it answers the run from them in C++, so that a replayed pass calls no Python."""

    tape: Tape
    interpreter: raviru.Interpreter
    keyframe: Keyframe
    current: int = 0  # the pass being replayed, or the last one replayed
    hook: Callable | None = None  # a trace callback of the views (a log recorder's)
    feed: Any = field(default_factory=raviru.Interpreter.tape_feed)
    _resume_order: list = field(default_factory=list)

    def _prepare_resume(self) -> None:
        """The actions in progress at the keyframe, in the order a restored interpreter announces
        them (the order they started)."""
        numbering = self.tape.numbering_at(self.keyframe)
        self._resume_order = [s for _, s in sorted((v[0], int(k)) for k, v in numbering["running"].items())]
        self.feed.resume_order(self._resume_order)

    def step(self) -> PassRecord:
        """Replays the next pass of the tape: raises what the recorded pass raised (the same
        VeskError text), or `Divergence`."""
        number = self.current + 1
        rec = self.tape.pass_record(number)
        if number == self.keyframe.passes + 1:
            self._prepare_resume()
        self.current = number
        try:
            self.feed.load(rec.raw, number, cut=rec.outcome == INTERRUPTED, restart=number == self.tape.first_pass)
        except ValueError:
            raise TapeError(f"the tape is damaged (pass {number}: its events)") from None
        call = self.interpreter.stop if rec.kind == STOP else self.interpreter.run
        error: BaseException | None = None
        try:
            more = call()
        except Exception as exc:  # noqa: BLE001 - compared with what the recorded pass raised
            error, more = exc, None
        got = self.interpreter.take_recording()
        asked = self.feed.divergence()
        if asked is not None:
            raise self._diverged(rec, asked, got, getattr(error, "line", None))
        if rec.outcome == INTERRUPTED:
            raise KeyboardInterrupt
        if got != rec.raw:
            announced = len(self._resume_order) if number == self.keyframe.passes + 1 else 0
            if not (announced and number != self.tape.first_pass and self._same_but_announced(rec, got, announced)):
                raise self._first_difference(rec, got, announced if number != self.tape.first_pass else 0)
        self._check_outcome(rec, more, error)
        if error is not None:
            raise error
        return rec

    def _diverged(self, rec: PassRecord, asked: tuple, got: bytes, line: int | None) -> Divergence:
        """What the feed was asked for that the pass does not hold, against what it holds there,
        with the replayed strand and line that asked."""
        index, tag, name, values = asked
        asks = [e for e in rec.events if e.tag in (START, GET, SET, FAIL)]
        e = asks[index] if index < len(asks) else None
        taped = e.describe() if e is not None else "nothing more in this pass"
        d = Divergence(rec.number, e.strand if e is not None else None, e.line if e is not None else None, taped,
                       _asked(tag, name, values))
        fails = [f for f in decode_events(got, "replayed pass") if f.tag == FAIL]
        if fails:
            d.strand = fails[-1].strand
            d.line = line or fails[-1].line or d.line
        Divergence.__init__(d, d.pass_number, d.strand, d.line, d.taped, d.asked)
        return d

    @staticmethod
    def _same_but_announced(rec: PassRecord, got: bytes, announced: int) -> bool:
        return decode_events(got, "replayed pass")[announced:] == rec.events

    def _first_difference(self, rec: PassRecord, got: bytes, skip: int = 0) -> Divergence:
        replayed = decode_events(got, "replayed pass")[skip:]
        for i, e in enumerate(rec.events):
            if i >= len(replayed):
                return Divergence(rec.number, e.strand, e.line, e.describe(), "nothing more in this pass")
            r = replayed[i]
            if (r.tag, r.name, r.values, r.message) != (e.tag, e.name, e.values, e.message) or (
                    r.tag in (FINISH, TERMINATE) and r.strand != e.strand):
                return Divergence(rec.number, r.strand, r.line or e.line, e.describe(), r.describe())
        r = replayed[len(rec.events)]
        return Divergence(rec.number, r.strand, r.line, "nothing more in this pass", r.describe())

    def _check_outcome(self, rec: PassRecord, more, error) -> None:
        if rec.outcome == RAISED:
            if error is None or str(error) != rec.error:
                asked = f"the pass to {'raise ' + str(error) if error is not None else 'end without an error'}"
                raise Divergence(rec.number, None, None, f"the pass raising {rec.error}", asked)
        elif error is not None:
            raise Divergence(rec.number, None, getattr(error, "line", None), "a pass without an error",
                             f"an error: {error}")
        elif rec.kind == RUN and bool(more) != (rec.outcome == MORE):
            taped = "the program going on" if rec.outcome == MORE else "the program over"
            asked = "the program going on" if more else "the program over"
            raise Divergence(rec.number, None, None, taped, asked)


def _stand_ins(replay: Replay, target, calls, props) -> None:
    action, prop = replay.feed.action(), replay.feed.prop()
    for name in sorted(calls):
        target.register_callable(name, action)
    for name in sorted(props):
        target.register_property(name, prop)


def open_replay(tape: Tape, *, script: str | None = None, start: int | None = None) -> Replay:
    """The interpreter of `tape` ready to replay, from the keyframe at or before pass `start`
    (default: the first), or from the beginning with the script `script` (source text) instead of
    the recorded program. Stand-ins are registered for every action and property named."""
    keyframe = tape.keyframes[0] if start is None else tape.keyframe_before(start + 1)
    restored = raviru.Interpreter.restore(keyframe.state)
    calls, props = restored.host_names()
    if script is not None:
        if keyframe.passes != 0 or keyframe is not tape.keyframes[0]:
            raise TapeError("a changed script replays from the start of a run: this tape begins at pass "
                            f"{keyframe.passes + 1}")
        replay = Replay(tape, raviru.Interpreter(), keyframe)
        for _ in range(64):
            compiler = raviru.Compiler()
            _stand_ins(replay, compiler, calls, props)
            if compiler.compile(script):
                break
            missing = False
            for err in compiler.errors:
                name = str(err).split("'")[1] if str(err).count("'") >= 2 else None
                if err.kind == "UnknownCallable" and name:
                    calls.add(name)
                    missing = True
                elif err.kind == "UnknownProperty" and name:
                    props.add(name)
                    missing = True
            if not missing:
                raise ScriptErrors(compiler.errors)
        else:
            raise ScriptErrors(compiler.errors)
        replay.interpreter = compiler.into_interpreter()
    else:
        replay = Replay(tape, restored, keyframe)
        _stand_ins(replay, replay.interpreter, calls, props)
    limits = tape.header.get("limits") or {}
    replay.interpreter.set_limits(steps=limits.get("steps"), memory=limits.get("memory"))
    replay.current = keyframe.passes
    replay.interpreter.set_recording(True)
    return replay


class ScriptErrors(Exception):
    """The script given to a replay does not compile."""

    def __init__(self, errors):
        self.errors = tuple(errors)
        super().__init__("; ".join(str(e) for e in self.errors))


def replay(file: str | os.PathLike | Tape, to_pass: int | None = None, script: str | None = None,
           start_keyframe: int | None = None, trace: Callable | None = None) -> int:
    """Replays the tape `file` up to pass `to_pass` (default: all of it) and returns the number
    of the last pass replayed. `script`: source text to check against the tape instead of the
    recorded program. `start_keyframe`: a pass number; the replay starts at the latest keyframe
    before it. `trace`: a trace callback for the replayed run (`Interpreter.set_trace`).

    Raises `Divergence` at the first difference, `TapeError` for a tape that cannot be read, and
    whatever the recorded run raised (the same `VeskError` text) when a pass raised it and the
    tape ends there."""
    tape = file if isinstance(file, Tape) else Tape.read(file)
    r = open_replay(tape, script=script, start=start_keyframe)
    if trace is not None:
        r.interpreter.set_trace(trace)
    last = tape.last_pass if to_pass is None else min(to_pass, tape.last_pass)
    while r.current < last:
        try:
            r.step()
        except (Divergence, TapeError):
            raise
        except Exception:  # noqa: BLE001 - the recorded run raised here too and went on
            continue
    return r.current


def passes(tape: Tape) -> Iterator[PassRecord]:
    return iter(tape.passes)

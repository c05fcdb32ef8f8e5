"""`vesk debug`: a debug adapter on standard input and output (the Debug Adapter Protocol).

The reading thread (this module) answers what it can at once: capabilities, breakpoints, pause,
the strands while running. Everything that needs the interpreter goes to the engine thread
(`vesk.debugger.Engine`), which answers while the run is stopped. Whatever the host modules print
on standard output comes back as "output" events, so that it never mixes with the protocol.
"""

from __future__ import annotations

import json
import os
import sys
import threading
from pathlib import Path
from typing import IO, Any

from vesk.errors import error_text

CAPABILITIES = {
    "supportsConfigurationDoneRequest": True,
    "supportsFunctionBreakpoints": True,
    "supportsConditionalBreakpoints": True,
    "supportsHitConditionalBreakpoints": True,
    "supportsEvaluateForHovers": True,
    "supportsStepBack": True,
    "supportsRestartRequest": True,
    "supportsTerminateRequest": True,
    "supportsLogPoints": True,
    "supportsExceptionInfoRequest": True,
    "supportsSingleThreadExecutionRequests": False,
    "exceptionBreakpointFilters": [
        {"filter": "runError", "label": "Run errors", "description": "stop where a run error happens",
         "default": True},
    ],
}


# The launch request's own arguments (editors/vscode/package.json declares the same).
LAUNCH_ATTRIBUTES = ("program", "host", "rate", "maxSteps", "maxMemory", "stopOnEntry", "tape", "keyframeEvery")


class Connection:
    """Content-Length framed JSON messages, as the protocol sends them."""

    def __init__(self, reader: IO[bytes], writer: IO[bytes]):
        self.reader, self.writer = reader, writer
        self._lock = threading.Lock()
        self._seq = 0

    def read(self) -> dict | None:
        length = None
        while True:
            line = self.reader.readline()
            if not line:
                return None
            line = line.strip()
            if not line:
                if length is None:
                    continue
                break
            name, _, value = line.decode("ascii", "replace").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        body = self.reader.read(length)
        if len(body) < length:
            return None
        return json.loads(body.decode("utf-8"))

    def send(self, message: dict) -> None:
        with self._lock:
            self._seq += 1
            message["seq"] = self._seq
            data = json.dumps(message, ensure_ascii=False).encode("utf-8")
            self.writer.write(b"Content-Length: %d\r\n\r\n" % len(data) + data)
            self.writer.flush()

    def event(self, name: str, body: dict | None = None) -> None:
        self.send({"type": "event", "event": name, **({"body": body} if body is not None else {})})

    def answer(self, request: dict, body: Any = None, error: str | None = None) -> None:
        message: dict = {"type": "response", "request_seq": request["seq"], "command": request["command"],
                         "success": error is None}
        if error is not None:
            message["message"] = error
            message["body"] = {"error": {"id": 1, "format": error, "showUser": True}}
        elif body is not None:
            message["body"] = body
        self.send(message)


class LaunchError(Exception):
    pass


class Adapter:
    def __init__(self, conn: Connection, sync_output=None):
        self.conn = conn
        self.sync_output = sync_output
        self.engine = None
        self.thread: threading.Thread | None = None
        self.configured = False
        self.pending_bps: dict = {}  # setBreakpoints asked before the launch
        self.pending_groups: list | None = None
        self.stop_on_errors = True

    def serve(self) -> int:
        while True:
            message = self.conn.read()
            if message is None:
                self._leave()
                return 0
            if message.get("type") != "request":
                continue
            try:
                if self.handle(message):
                    return 0
            except LaunchError as exc:
                self.conn.answer(message, None, str(exc))
            except Exception as exc:  # noqa: BLE001 - one bad request does not end the session
                self.conn.answer(message, None, error_text(exc))

    def handle(self, req: dict) -> bool:
        """Answers or passes on one request; true when the session is over."""
        cmd, args = req["command"], req.get("arguments") or {}
        engine = self.engine
        if cmd == "initialize":
            self.conn.answer(req, CAPABILITIES)
            self.conn.event("initialized")
        elif cmd == "launch":
            self.launch(req, args)
        elif cmd == "setBreakpoints":
            asked = args.get("breakpoints") or [{"line": n} for n in args.get("lines", [])]
            if engine is None:
                self.pending_bps = {"asked": asked}
                self.conn.answer(req, {"breakpoints": [{"verified": False, "line": b.get("line"),
                                                         "message": "not launched yet"} for b in asked]})
            else:
                self.conn.answer(req, {"breakpoints": engine.set_line_breakpoints(asked)})
        elif cmd == "setFunctionBreakpoints":
            asked = args.get("breakpoints") or []
            if engine is None:
                self.pending_groups = asked
                self.conn.answer(req, {"breakpoints": [{"verified": False} for _ in asked]})
            else:
                self.conn.answer(req, {"breakpoints": engine.set_group_breakpoints(asked)})
        elif cmd == "setExceptionBreakpoints":
            self.stop_on_errors = "runError" in (args.get("filters") or [])
            if engine is not None:
                engine.stop_on_errors = self.stop_on_errors
            self.conn.answer(req, {"breakpoints": [{"verified": True}] if self.stop_on_errors else []})
        elif cmd == "configurationDone":
            self.configured = True
            self.conn.answer(req, {})
            self._start()
        elif engine is None:
            if cmd == "disconnect":
                self.conn.answer(req, {})
                return True
            self.conn.answer(req, None, f"'{cmd}' needs a launched program")
        elif cmd == "pause":
            self.conn.answer(req, {})
            if not engine.waiting:
                engine.pause()
        elif cmd in ("terminate", "disconnect", "restart"):
            if engine.waiting:
                engine.post(req)
            else:
                engine.request_end(req)
            if cmd == "disconnect":
                engine.finished.wait(30)
                return True
        elif cmd == "threads" and not engine.waiting:
            self.conn.answer(req, {"threads": engine.threads()})
        elif engine.waiting:
            engine.post(req)
        else:
            self.conn.answer(req, None, f"'{cmd}' needs the run to be stopped")
        return False

    def launch(self, req: dict, args: dict) -> None:
        from vesk.debugger import Engine, Launch

        launch = make_launch(args)
        engine = Engine(launch, self._engine_event, self.conn.answer)
        engine.stop_on_errors = self.stop_on_errors
        self.engine = engine
        self.conn.answer(req, {})
        if self.pending_bps:
            for bp in engine.set_line_breakpoints(self.pending_bps["asked"]):
                self.conn.event("breakpoint", {"reason": "changed", "breakpoint": bp})
        if self.pending_groups is not None:
            for bp in engine.set_group_breakpoints(self.pending_groups):
                self.conn.event("breakpoint", {"reason": "changed", "breakpoint": bp})
        self._start()
        assert isinstance(launch, Launch)

    def _engine_event(self, name: str, body: dict) -> None:
        if self.sync_output is not None and name != "output":
            self.sync_output()
        self.conn.event(name, body)

    def _start(self) -> None:
        if self.engine is None or not self.configured or self.thread is not None:
            return
        self.thread = threading.Thread(target=self.engine.run, name="vesk-debug-engine", daemon=True)
        self.thread.start()

    def _leave(self) -> None:
        """The client went away: nothing is left running."""
        engine = self.engine
        if engine is not None and self.thread is not None and not engine.finished.is_set():
            req = {"seq": 0, "command": "disconnect"}
            if engine.waiting:
                engine.post(req)
            else:
                engine.request_end(req)
            engine.finished.wait(30)


def make_launch(args: dict):
    """The session a launch request asks for: `program` with `host` modules (or the project
    settings), `rate`, `maxSteps`, `maxMemory`, `stopOnEntry`; or `tape`, a recorded run."""
    from vesk.cli import count, rate, size
    from vesk.config import ConfigError, find_config, load_config_hosts
    from vesk.debugger import Launch
    from vesk.hosts import HostError, load_host
    from vesk.script import ScriptFileError, compile_script, read_script

    stop_on_entry = bool(args.get("stopOnEntry", False))
    every = int(args.get("keyframeEvery", 50))
    if args.get("tape"):
        from vesk.tape import Tape, TapeError

        path = str(args["tape"])
        try:
            tape = Tape.read(path)
        except (OSError, TapeError) as exc:
            raise LaunchError(f"cannot open the tape '{path}': {exc}") from None
        script = tape.header.get("script")
        return Launch(tape.header.get("source") or "", path=script, tape_path=path, stop_on_entry=stop_on_entry)
    program = args.get("program")
    if not program:
        raise LaunchError("launch needs 'program' (a script) or 'tape' (a recorded run)")
    program = str(Path(program).resolve())
    try:
        limits = {"steps": _option(count, args.get("maxSteps")), "memory": _option(size, args.get("maxMemory"))}
        pace = _option(rate, args.get("rate"))
        pace = 50.0 if pace is None else pace
        if pace < 0:
            raise ValueError("rate must not be negative")
    except Exception as exc:  # noqa: BLE001 - argparse's own errors say what is wrong
        raise LaunchError(f"bad launch arguments: {exc}") from None
    hosts_given = args.get("host") or []
    if isinstance(hosts_given, str):
        hosts_given = [hosts_given]
    try:
        source = read_script(program)
        if hosts_given:
            hosts = [load_host(h) for h in hosts_given]
        else:
            config = find_config(program)
            hosts = load_config_hosts(config) if config is not None else []
    except (ScriptFileError, ConfigError, HostError) as exc:
        raise LaunchError(str(exc)) from None

    def make():
        try:
            compiled = compile_script(source, hosts)
        except HostError as exc:
            raise LaunchError(str(exc)) from None
        if not compiled.ok:
            raise LaunchError("the script does not compile:\n" + "\n".join(compiled.errors))
        interpreter = compiled.compiler.into_interpreter()
        interpreter.set_limits(steps=limits["steps"], memory=limits["memory"])
        return interpreter

    return Launch(source, path=program, make_interpreter=make, first=make(), rate=pace,
                  stop_on_entry=stop_on_entry, every=max(1, every), limits=limits)


def _option(parse, value):
    if value is None:
        return None
    return parse(str(value))


class OutputPump:
    """Host modules print to standard output; the protocol owns it. Their text is read from a pipe
    and sent as output events. `sync()` sends what was printed so far before the engine's next
    event, so that a client sees a host's print before the stop that followed it."""

    MARK = b"\x1e\x1fvesk-debug-sync\x1f\x1e"

    def __init__(self, conn: Connection):
        self.conn = conn
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        sys.stdout = open(1, "w", buffering=1, encoding="utf-8", errors="replace", closefd=False)
        self._synced = threading.Event()
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._pump, args=(read_end,), name="vesk-debug-output", daemon=True)
        self.thread.start()

    def _send(self, data: bytes) -> None:
        if data:
            self.conn.event("output", {"category": "stdout", "output": data.decode("utf-8", "replace")})

    def _pump(self, read_end: int) -> None:
        pending = b""
        with open(read_end, "rb", buffering=0) as pipe:
            while True:
                data = pipe.read(65536)
                if not data:
                    self._send(pending)
                    return
                pending += data
                while (at := pending.find(self.MARK)) >= 0:
                    self._send(pending[:at])
                    pending = pending[at + len(self.MARK):]
                    self._synced.set()
                # Keep what may be the start of a mark cut by the read.
                keep = next((n for n in range(len(self.MARK) - 1, 0, -1) if pending.endswith(self.MARK[:n])), 0)
                self._send(pending[:len(pending) - keep])
                pending = pending[len(pending) - keep:]

    def sync(self) -> None:
        with self._lock:
            try:
                sys.stdout.flush()
            except (OSError, ValueError):
                return
            self._synced.clear()
            os.write(1, self.MARK)
            self._synced.wait(2)

    def close(self) -> None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        os.close(1)
        self.thread.join(5)


def serve(reader: IO[bytes] | None = None, writer: IO[bytes] | None = None) -> int:
    if reader is None or writer is None:
        out = os.fdopen(os.dup(1), "wb", buffering=0)
        conn = Connection(sys.stdin.buffer, out)
        pump = OutputPump(conn)
        code = Adapter(conn, pump.sync).serve()
        pump.close()  # what the host printed last reaches the client before the exit
        return code
    return Adapter(Connection(reader, writer)).serve()

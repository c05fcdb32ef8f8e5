"""A Debug Adapter Protocol client for the tests: starts `vesk debug` as an editor would (a
subprocess on stdio), sends requests built from the protocol's published schema (dap-types) and
checks every message that comes back against it."""

import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path

import dap_types as dap
from pydantic import TypeAdapter

ROOT = Path(__file__).resolve().parents[2]
SOURCE = str(ROOT / "python")
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [SOURCE, str(ROOT / "tests" / "python"),
                                                                 os.environ.get("PYTHONPATH")]))}
EVENTS = TypeAdapter(dap.DiscriminatedEvent)
TIMEOUT = 30


class Failed(Exception):
    """The adapter answered a request with success false."""


class Client:
    def __init__(self, cwd=None):
        self.proc = subprocess.Popen([sys.executable, "-m", "vesk", "debug"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, cwd=cwd)
        self.seq = 0
        self.responses: dict[int, dict] = {}
        self.events: queue.Queue = queue.Queue()
        self.seen: list = []  # every event, in order
        self.output: list[str] = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        out = self.proc.stdout
        while True:
            length = None
            while True:
                line = out.readline()
                if not line:
                    self.events.put(None)
                    return
                line = line.strip()
                if not line:
                    break
                name, _, value = line.decode().partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            message = json.loads(out.read(length))
            if message["type"] == "response":
                with self._cond:
                    self.responses[message["request_seq"]] = message
                    self._cond.notify_all()
            else:
                event = EVENTS.validate_python(message)  # the schema's event, or a ValidationError
                self.seen.append(event)
                if event.event == "output":
                    self.output.append(event.body.output)
                self.events.put(event)

    def send(self, request) -> int:
        self.seq += 1
        request.seq = self.seq
        data = json.dumps(request.model_dump(by_alias=True, exclude_none=True, mode="json")).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(data) + data)
        self.proc.stdin.flush()
        return self.seq

    def request(self, kind, arguments=None, command=None):
        """Sends `kind` (a request class of dap-types) and returns its validated response."""
        fields = {"seq": 0, "type": "request"}
        if command is not None:
            fields["command"] = command
        if arguments is not None:
            fields["arguments"] = arguments
        seq = self.send(kind(**fields))
        with self._cond:
            if not self._cond.wait_for(lambda: seq in self.responses, TIMEOUT):
                raise TimeoutError(f"no answer to {kind.__name__}")
            message = self.responses.pop(seq)
        if not message["success"]:
            dap.ErrorResponse.model_validate(message)
            raise Failed(message.get("message"))
        name = message["command"][0].upper() + message["command"][1:] + "Response"
        return getattr(dap, name, dap.Response).model_validate(message)

    def event(self, name: str, timeout=TIMEOUT):
        """The next event called `name` (others before it are skipped)."""
        while True:
            e = self.events.get(timeout=timeout)
            if e is None:
                raise EOFError(f"the adapter ended before a '{name}' event: {self.proc.stderr.read().decode()}")
            if e.event == name:
                return e

    # Shorthands for the requests a session makes again and again.

    def start(self, launch: dict, lines=(), breakpoints=None, functions=(), early=False):
        """initialize, launch, the breakpoints, configurationDone; `early`: the breakpoints before
        the launch, as a client may send them."""
        init = self.request(dap.InitializeRequest, dap.InitializeRequestArguments(adapterID="vesk"), "initialize")
        self.event("initialized")
        result = None

        def set_breakpoints():
            bps = breakpoints or [dap.SourceBreakpoint(line=n) for n in lines]
            return self.request(dap.SetBreakpointsRequest, dap.SetBreakpointsArguments(
                source=dap.Source(path=launch.get("program")), breakpoints=bps), "setBreakpoints")

        if early:
            result = set_breakpoints()
        self.request(dap.LaunchRequest, dap.LaunchRequestArguments(**launch), "launch")
        if (lines or breakpoints) and not early:
            result = set_breakpoints()
        if functions:
            self.request(dap.SetFunctionBreakpointsRequest, dap.SetFunctionBreakpointsArguments(
                breakpoints=[dap.FunctionBreakpoint(name=n) for n in functions]), "setFunctionBreakpoints")
        self.request(dap.ConfigurationDoneRequest, None, "configurationDone")
        return init, result

    def stopped(self):
        return self.event("stopped").body

    def threads(self) -> dict[int, str]:
        return {t.id: t.name for t in self.request(dap.ThreadsRequest, None, "threads").body.threads}

    def frames(self, thread: int):
        return self.request(dap.StackTraceRequest, dap.StackTraceArguments(threadId=thread), "stackTrace").body.stackFrames

    def scopes(self, frame: int) -> dict[str, dict[str, str]]:
        """Each scope's variables, name: value."""
        out = {}
        for scope in self.request(dap.ScopesRequest, dap.ScopesArguments(frameId=frame), "scopes").body.scopes:
            found = self.request(dap.VariablesRequest, dap.VariablesArguments(
                variablesReference=scope.variablesReference), "variables").body.variables
            out[scope.name] = {v.name: v.value for v in found}
        return out

    def top(self, thread: int):
        """The innermost frame of a strand and its scopes."""
        frame = self.frames(thread)[0]
        return frame, self.scopes(frame.id)

    def step(self, kind, thread: int, command: str):
        arguments = {"ContinueRequest": dap.ContinueArguments, "NextRequest": dap.NextArguments,
                     "StepInRequest": dap.StepInArguments, "StepOutRequest": dap.StepOutArguments,
                     "StepBackRequest": dap.StepBackArguments,
                     "ReverseContinueRequest": dap.ReverseContinueArguments}[kind.__name__]
        self.request(kind, arguments(threadId=thread), command)
        return self.stopped()

    def evaluate(self, expression: str, frame: int | None = None) -> str:
        return self.request(dap.EvaluateRequest, dap.EvaluateArguments(expression=expression, frameId=frame),
                            "evaluate").body.result

    def close(self):
        try:
            if self.proc.poll() is None:
                self.request(dap.DisconnectRequest, dap.DisconnectArguments(), "disconnect")
            self.proc.wait(TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()

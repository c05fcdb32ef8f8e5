"""`vesk debug` driven over stdio by a client written against the protocol's schema (dapclient):
breakpoints, strands as threads, stepping, stepping back, tapes without a host."""

import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("dap_types")

import dap_types as dap  # noqa: E402
from dapclient import ENV, Client, Failed  # noqa: E402

# The adapter runs in a subprocess; what grows here is the client's schema validation.
pytestmark = pytest.mark.allocates("pydantic's validators, built as messages come")
HOST = str(Path(__file__).with_name("debug_host.py"))

SCRIPT = """\
use $speed;
group drive $d {
    $left = $d;
    while $left > 0 {
        move 1;
        $left = $left - 1;
    }
    $speed = $speed + $d;
}

$n = 2;
drive 1;
parallel { drive 2; drive $n + 1; }
$total = $n + $speed;
group __end {
    $speed = 0;
}
"""


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "drive.vsk"
    path.write_text(SCRIPT)
    return str(path)


@pytest.fixture
def client():
    c = Client()
    yield c
    c.close()


def where(c: Client, thread: int):
    frame, scopes = c.top(thread)
    return frame.name, frame.line, scopes["Variables"]


def test_a_whole_session(client, script):
    c = client
    # A keyframe every two passes: going back starts from the nearest, not from the beginning.
    init, set_bps = c.start({"program": script, "host": [HOST], "rate": 0, "keyframeEvery": 2}, lines=[10])
    assert init.body.supportsStepBack and init.body.supportsConditionalBreakpoints
    (bp,) = set_bps.body.breakpoints
    assert bp.verified and bp.line == 11 and "moved" in bp.message  # line 10 is empty

    stop = c.stopped()
    assert (stop.reason, stop.threadId) == ("breakpoint", 1)
    assert c.threads() == {1: "#1 main line 11"}
    name, line, variables = where(c, 1)
    assert (name, line, variables) == ("main", 11, {})
    assert c.scopes(c.frames(1)[0].id)["Properties"] == {"$speed": "(not read yet)"}

    # Over, in (the group's first line, not its declaration), over, out.
    c.step(dap.NextRequest, 1, "next")
    assert where(c, 1) == ("main", 12, {"$n": "2"})
    c.step(dap.StepInRequest, 1, "stepIn")
    frames = c.frames(1)
    assert [(f.name, f.line) for f in frames] == [("drive", 3), ("main", 12)]
    assert c.scopes(frames[0].id)["Variables"] == {"$d": "1"}
    c.step(dap.NextRequest, 1, "next")
    c.step(dap.NextRequest, 1, "next")
    assert where(c, 1) == ("drive", 5, {"$d": "1", "$left": "1"})
    c.step(dap.NextRequest, 1, "next")  # the move takes two passes
    assert where(c, 1)[1] == 6
    c.step(dap.StepOutRequest, 1, "stepOut")
    frame, scopes = c.top(1)
    assert (frame.name, frame.line) == ("main", 13)
    assert scopes["Properties"] == {"$speed": "6"}  # as last written (5 read, + 1), no host call

    # To the end of the pass: the two branches wait on their moves.
    c.request(dap.Request, {}, "nextPass")
    assert c.stopped().reason == "step"
    assert c.threads() == {1: "#1 main line 13", 2: "#2 drive line 5", 3: "#3 drive line 5"}
    frame, scopes = c.top(3)
    assert scopes["Variables"] == {"$d": "3", "$left": "3"}
    assert scopes["Action: move"] == {"action": "move", "[0]": "1"}
    assert c.evaluate("$left * 10 + $speed", frame.id) == "36"

    # A conditional breakpoint: strand 2 meets it first, strand 3 at its second turn.
    c.request(dap.SetBreakpointsRequest, dap.SetBreakpointsArguments(
        source=dap.Source(path=script), breakpoints=[dap.SourceBreakpoint(line=6, condition="$left == 2")]),
        "setBreakpoints")
    first = c.step(dap.ContinueRequest, 1, "continue")
    assert first.reason == "breakpoint" and first.threadId == 2
    at_first = where(c, 2)
    assert at_first == ("drive", 6, {"$d": "2", "$left": "2"})
    second = c.step(dap.ContinueRequest, 1, "continue")
    assert second.threadId == 3
    at_second = (c.threads(), where(c, 3))
    assert at_second[1] == ("drive", 6, {"$d": "3", "$left": "2"})
    c.step(dap.NextRequest, 3, "next")
    at_loop = (c.threads(), where(c, 3))
    assert at_loop[1] == ("drive", 4, {"$d": "3", "$left": "1"})
    c.step(dap.NextRequest, 3, "next")
    assert where(c, 3)[1] == 5
    moves_live = "".join(c.output).count("move 1")

    # Back twice: every strand and variable exactly as at those stops.
    back = c.step(dap.StepBackRequest, 3, "stepBack")
    assert back.threadId == 3 and "replayed" in back.description
    assert (c.threads(), where(c, 3)) == at_loop
    c.step(dap.StepBackRequest, 3, "stepBack")
    assert (c.threads(), where(c, 3)) == at_second

    # Reverse continue to the breakpoint's earlier hit, and forward again through the replay.
    rev = c.step(dap.ReverseContinueRequest, 3, "reverseContinue")
    assert rev.reason == "breakpoint" and rev.threadId == 2
    assert where(c, 2) == at_first
    assert c.evaluate("$left", c.frames(2)[0].id) == "2"
    assert c.step(dap.ContinueRequest, 2, "continue").threadId == 3
    assert (c.threads(), where(c, 3)) == at_second
    c.step(dap.NextRequest, 3, "next")
    c.step(dap.NextRequest, 3, "next")  # the live place again: the run goes on from there
    assert where(c, 3)[1] == 5
    assert "".join(c.output).count("move 1") == moves_live  # the replay asked the host nothing
    c.step(dap.NextRequest, 3, "next")
    assert where(c, 3) == ("drive", 6, {"$d": "3", "$left": "1"})
    assert "".join(c.output).count("move 1") == moves_live + 1

    # Terminate: the run is stopped, so __end runs.
    c.request(dap.TerminateRequest, dap.TerminateArguments(), "terminate")
    c.event("terminated")
    assert "speed = 0" in "".join(c.output)


def test_a_run_error_stops_as_an_exception(client, tmp_path):
    """With the host named by the project settings, not by the launch."""
    (tmp_path / "pyproject.toml").write_text(f"[tool.vesk]\nhost = {json.dumps(HOST)}\n")
    path = tmp_path / "bad.vsk"
    path.write_text("group g $x {\n    $y = $x + \"a\";\n}\n$a = 1;\nmove 1;\ng $a;\n")
    client.start({"program": str(path), "rate": 0})
    stop = client.stopped()
    assert stop.reason == "exception" and "Right operand must be a number" in stop.text
    assert [(f.name, f.line) for f in client.frames(stop.threadId)] == [("g", 2), ("main", 6)]
    info = client.request(dap.ExceptionInfoRequest, dap.ExceptionInfoArguments(threadId=stop.threadId),
                          "exceptionInfo").body
    assert info.exceptionId == "Type" and info.breakMode.root == "always"
    assert where(client, stop.threadId)[2]["$x"] == "1"
    client.request(dap.ContinueRequest, dap.ContinueArguments(threadId=stop.threadId), "continue")
    assert client.event("exited").body.exitCode == 5


def test_breakpoint_kinds(client, script):
    """Function breakpoints stop at a group's first line, hit counts skip arrivals, logpoints only
    say, and a line past the last code is not verified."""
    bps = [dap.SourceBreakpoint(line=5, hitCondition="3"), dap.SourceBreakpoint(line=3, logMessage="d is {$d}"),
           dap.SourceBreakpoint(line=40)]
    _, result = client.start({"program": script, "host": [HOST], "rate": 0}, breakpoints=bps, functions=["drive"])
    assert [b.verified for b in result.body.breakpoints] == [True, True, False]
    stop = client.stopped()
    assert stop.reason == "function breakpoint"
    assert where(client, 1) == ("drive", 3, {"$d": "1"})
    client.request(dap.SetFunctionBreakpointsRequest, dap.SetFunctionBreakpointsArguments(breakpoints=[]),
                   "setFunctionBreakpoints")
    stop = client.step(dap.ContinueRequest, 1, "continue")
    # The third arrival at line 5: strand 1's, then strand 2's, then strand 3's.
    assert stop.threadId == 3 and where(client, 3)[1] == 5
    assert "d is 1\n" in client.output and "d is 3\n" in client.output
    frame = client.frames(3)[0].id
    with pytest.raises(Failed, match="no variable"):
        client.evaluate("$nothing", frame)
    with pytest.raises(Failed, match="Right operand must be a number"):
        client.evaluate('$left + "a"', frame)


def test_pause_in_a_loop_that_never_yields(client, tmp_path):
    path = tmp_path / "spin.vsk"
    path.write_text("$i = 0;\nwhile true { $i = $i + 1; }\n")
    client.start({"program": str(path), "host": [HOST], "rate": 0})
    time.sleep(0.5)  # well into the loop, which reports no line again
    client.request(dap.PauseRequest, dap.PauseArguments(threadId=1), "pause")
    stop = client.stopped()
    assert stop.reason == "pause"
    assert where(client, 1)[1] == 2 and float(client.evaluate("$i")) > 0
    with pytest.raises(Failed, match="cannot be replayed"):
        client.request(dap.StepBackRequest, dap.StepBackArguments(threadId=1), "stepBack")
    client.request(dap.DisconnectRequest, dap.DisconnectArguments(), "disconnect")
    assert client.proc.wait(30) == 0


def test_a_recorded_tape_without_a_host(client, script, tmp_path):
    tape = tmp_path / "run.tape"
    subprocess.run([sys.executable, "-m", "vesk", "run", script, "--host", HOST, "--rate", "0", "--record",
                    str(tape), "--record-every", "2"], env=ENV, check=True, capture_output=True)
    _, early = client.start({"tape": str(tape), "stopOnEntry": True}, lines=[8], early=True)
    assert not early.body.breakpoints[0].verified  # nothing to check them against before the launch
    assert client.event("breakpoint").body.breakpoint.verified  # told once checked
    assert client.stopped().reason == "entry"
    stops = []
    for _ in range(3):
        stop = client.step(dap.ContinueRequest, 1, "continue")
        stops.append((stop.threadId, where(client, stop.threadId), client.top(stop.threadId)[1]["Properties"]))
    assert [s[1][2]["$d"] for s in stops] == ["1", "2", "3"]
    assert [s[2]["$speed"] for s in stops] == ["(not read yet)", "6", "8"]  # the line reads it after the stop
    back = client.step(dap.StepBackRequest, stops[2][0], "stepBack")
    assert back.reason == "step" and where(client, stops[2][0])[1] == 4
    client.step(dap.ReverseContinueRequest, stops[2][0], "reverseContinue")
    assert where(client, stops[1][0]) == stops[1][1]
    assert "move" not in "".join(client.output)  # no host at all
    end = client.step(dap.ContinueRequest, 1, "continue")
    assert end.threadId == stops[2][0]
    assert client.step(dap.ContinueRequest, 1, "continue").description.startswith("End of the tape")
    client.request(dap.ContinueRequest, dap.ContinueArguments(threadId=1), "continue")
    client.event("terminated")


def test_restart_and_a_disconnect_from_the_past_leave_nothing_running(client, script):
    """A restart stops the run (__end runs) and starts afresh. Stopped in a replay, inside the
    live run's stopped pass, a disconnect unwinds both and stops the run before the adapter
    exits."""
    client.start({"program": script, "host": [HOST], "rate": 0}, lines=[5])
    stop = client.stopped()
    first = where(client, stop.threadId)
    client.step(dap.NextRequest, stop.threadId, "next")
    client.request(dap.RestartRequest, dap.RestartArguments(), "restart")
    again = client.stopped()
    assert again.description == stop.description and where(client, again.threadId) == first
    assert "".join(client.output).count("speed = 0") == 1
    client.step(dap.NextRequest, stop.threadId, "next")
    assert "replayed" in client.step(dap.StepBackRequest, stop.threadId, "stepBack").description
    client.request(dap.DisconnectRequest, dap.DisconnectArguments(), "disconnect")
    assert client.proc.wait(30) == 0
    assert "".join(client.output).count("speed = 0") == 2


def test_the_pass_in_progress_is_written_as_the_tape_holds_it():
    """Going back inside a pass the tape does not hold yet replays it from the host answers the
    debugger kept, encoded as the tape's own events."""
    from vesk import tape
    from vesk.debugger import _encode_events

    events = [
        tape.Event(tape.START, 2, 5, "move", (1.0, -3.0, 0.5, -0.0, "é", None, True, False, 2.0**60)),
        tape.Event(tape.GET, 1, 7, "speed", (6.0,)),
        tape.Event(tape.SET, 3, 8, "speed", ("fast",)),
        tape.Event(tape.FINISH, 2),
        tape.Event(tape.TERMINATE, 4),
        tape.Event(tape.FAIL, 2, 5, "move", (1.0,), "Foreign", "RuntimeError('jammed')"),
        tape.Event(tape.FAIL, 1, 0, "", (), "Foreign", "ValueError()"),
    ]
    decoded = tape.decode_events(_encode_events(events))
    assert decoded == events
    assert str(decoded[0].values[3]) == "-0.0"

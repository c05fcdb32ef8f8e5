"""Tapes: a run recorded with every host answer, replayed without the host (vesk.tape)."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import raviru
from durable_host import World, compile_script
from tape_child import events_hook
from test_saved_state import ScriptMaker
from vesk import tape

HERE = Path(__file__).parent
ROOT = HERE.parent.parent
SEEDS = range(16)


def record(source, path, hooks, every=3, passes=None):
    """Runs `source` against the durable host, recording a tape; the live trace events."""
    world = World()
    interpreter = compile_script(source, world, hooks)
    seen = []
    interpreter.set_trace(events_hook(seen))
    rec = tape.Recorder(interpreter, path, every=every, source=source)
    while passes is None or rec.passes < passes:
        world.clock += 1
        if not rec.run():
            break
    rec.close("finished")
    return json.loads(json.dumps(seen))


@pytest.mark.parametrize("hooks", [True, False], ids=["resumed", "restarted"])
def test_replays_in_a_fresh_process_give_the_same_trace(tmp_path, hooks):
    expected = {}
    for seed in SEEDS:
        path = tmp_path / f"{seed}.tape"
        expected[path] = record(ScriptMaker(seed).script(), path, hooks)
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path)}
    subprocess.run([sys.executable, str(HERE / "tape_child.py"), str(tmp_path)], check=True, timeout=300, env=env)
    for path, events in expected.items():
        assert json.loads(path.with_suffix(".replayed").read_text()) == events, path


@pytest.mark.parametrize("seed", SEEDS)
def test_every_keyframe_replays_to_the_end(tmp_path, seed):
    path = tmp_path / "run.tape"
    record(ScriptMaker(seed).script(), path, True, every=2)
    t = tape.Tape.read(path)
    for k in t.keyframes:
        assert tape.replay(t, start_keyframe=k.passes + 1) == t.last_pass


def changed(source):
    """The script with its first `act N "tag"` call given another count; that call's line."""
    for number, line in enumerate(source.splitlines(), 1):
        at = line.find("act ")
        if at >= 0 and line[at + 4].isdigit():
            n = int(line[at + 4])
            new = line[:at + 4] + str(n % 3 + 1) + line[at + 5:]
            lines = source.splitlines()
            lines[number - 1] = new
            return "\n".join(lines), number
    return None, None


@pytest.mark.parametrize("seed", SEEDS)
def test_a_changed_call_stops_at_its_pass_and_line(tmp_path, seed):
    source = ScriptMaker(seed).script()
    path = tmp_path / "run.tape"
    record(source, path, True)
    new, line = changed(source)
    if new is None:
        pytest.skip("no act call with a count")
    t = tape.Tape.read(path)
    try:
        tape.replay(t, script=new)
    except tape.Divergence as d:
        assert d.line == line, (d, line)
        # The recorded run started the unchanged call in that very pass.
        assert any(e.tag == tape.START for e in t.pass_record(d.pass_number).events)
        assert "the tape holds" in str(d) and "the run asked for" in str(d)
    else:
        # The changed call never ran (a branch not taken, a loop of no turns): nothing to diverge from.
        pass


def test_a_tape_cut_anywhere_in_its_last_record_replays_the_rest(tmp_path):
    path = tmp_path / "run.tape"
    record(ScriptMaker(3).script(), path, True)
    data = path.read_bytes()
    whole = tape.Tape.parse(data)
    # Where the last record begins: the file less that record.
    last = len(data)
    pos = 12
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "little")
        last, pos = pos, pos + 8 + length
    for cut in range(last, len(data)):
        t = tape.Tape.parse(data[:cut])
        assert t.torn == cut - last
        assert tape.replay(t) == t.last_pass
        assert t.last_pass >= whole.last_pass - 1


def test_damage_is_a_clear_error(tmp_path):
    path = tmp_path / "run.tape"
    record(ScriptMaker(5).script(), path, True)
    data = path.read_bytes()
    for at in range(0, len(data) - 16, 7):
        bad = bytearray(data)
        bad[at] ^= 0x10
        try:
            t = tape.Tape.parse(bytes(bad))
            tape.replay(t)
        except (tape.TapeError, tape.Divergence):
            pass
        except Exception as exc:  # noqa: BLE001 - a run error the damaged tape recorded is fine
            assert type(exc).__name__ == "VeskError", (at, exc)
    huge = data[:12] + (2**31).to_bytes(4, "little") + data[16:]
    with pytest.raises(tape.TapeError, match="record length"):
        tape.Tape.parse(huge)
    with pytest.raises(tape.TapeError, match="magic"):
        tape.Tape.parse(b"not a tape at all")
    with pytest.raises(tape.TapeError, match="newer format"):
        tape.Tape.parse(data[:8] + (9).to_bytes(4, "little") + data[12:])


def test_a_bounded_tape_keeps_the_last_passes(tmp_path):
    source = "use $out; $i = 0; while $i < 200 { act 1 \"t\" $i; $out = $i; $i += 1; }"
    world = World()
    interpreter = compile_script(source, world, True)
    path = tmp_path / "run.tape"
    rec = tape.Recorder(interpreter, path, every=10, keep=30, source=source)
    while rec.run():
        world.clock += 1
    rec.close("finished")
    t = tape.Tape.read(path)
    assert 30 <= t.last_pass - t.first_pass + 1 <= 30 + 2 * 10
    assert t.last_pass == rec.passes
    assert tape.replay(t) == t.last_pass


def test_host_errors_and_reads_replay_with_their_text(tmp_path):
    class Sensor(raviru.Prop):
        def __init__(self):
            self.n = 0

        def get(self):
            self.n += 1
            if self.n == 3:
                raise OSError("sensor unplugged")
            return self.n * 1.5

        def is_settable(self):
            return False

    compiler = raviru.Compiler()
    compiler.register_property("sensor", Sensor())
    assert compiler.compile("use $sensor; $a = $sensor; yield; $b = $sensor; yield; $c = $sensor;")
    interpreter = compiler.into_interpreter()
    rec = tape.Recorder(interpreter, tmp_path / "s.tape")
    raised = []
    for _ in range(4):
        try:
            if not rec.run():
                break
        except Exception as exc:  # noqa: BLE001
            raised.append(str(exc))
    rec.close()
    assert raised == ["OSError('sensor unplugged')"]
    r = tape.open_replay(tape.Tape.read(tmp_path / "s.tape"))
    replayed = []
    for _ in range(4):
        try:
            r.step()
        except tape.Divergence:
            raise
        except Exception as exc:  # noqa: BLE001
            replayed.append(str(exc))
    assert replayed == raised


def test_the_command_records_and_replays(tmp_path):
    hosts = ROOT / "examples" / "hosts"
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path)}
    vesk = [sys.executable, "-m", "vesk"]
    live = subprocess.run(vesk + ["run", str(hosts / "demo.vsk"), "--host", str(hosts / "rover.py"), "--rate", "0",
                                  "--record", str(tmp_path / "d.tape"), "--log", str(tmp_path / "live.log")],
                          env=env, capture_output=True, text=True)
    assert live.returncode == 0, live.stderr
    again = subprocess.run(vesk + ["replay", str(tmp_path / "d.tape"), "--log", str(tmp_path / "replay.log")],
                           env=env, capture_output=True, text=True)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "live.log").read_text() == (tmp_path / "replay.log").read_text()
    source = (hosts / "demo.vsk").read_text()
    (tmp_path / "new.vsk").write_text(source.replace("scan 8;", "scan 9;"))
    diverged = subprocess.run(vesk + ["replay", str(tmp_path / "d.tape"), "--script", str(tmp_path / "new.vsk")],
                              env=env, capture_output=True, text=True)
    assert diverged.returncode == 6
    line = source.splitlines().index("    scan 8;") + 1
    assert f"line {line}: the tape holds start scan(8); the run asked for start scan(9)" in diverged.stderr
    (tmp_path / "bad.tape").write_bytes(b"\x89VTAP\r\n\x1a" + bytes(20))
    bad = subprocess.run(vesk + ["replay", str(tmp_path / "bad.tape")], env=env, capture_output=True, text=True)
    assert bad.returncode == 3 and "damaged" in bad.stderr


class _Done(raviru.Callable):
    def call(self):
        return True


class _Acts(raviru.CallableGenerator):
    def generate(self, args):
        return _Done()

    def check_syntax(self, args):
        pass


class _Box(raviru.Prop):
    def __init__(self):
        self.value = 7

    def get(self):
        return self.value

    def set(self, value):
        self.value = value

    def is_settable(self):
        return True


SMALL = 'use $p;\nact 1 "a";\n$p = 2;\nact $p;\n'


@pytest.fixture
def small_tape(tmp_path):
    compiler = raviru.Compiler()
    compiler.register_callable("act", _Acts())
    compiler.register_property("p", _Box())
    assert compiler.compile(SMALL)
    rec = tape.Recorder(compiler.into_interpreter(), tmp_path / "small.tape", source=SMALL)
    while rec.run():
        pass
    rec.close("finished")
    return tape.Tape.read(tmp_path / "small.tape")


@pytest.mark.parametrize("script, where, taped, asked", [
    ('use $p;\nact 1 "b";\n$p = 2;\nact $p;\n', (1, 2), 'start act(1, "a")', 'start act(1, "b")'),
    ('use $p;\nact 1 "a";\n$p = 3;\nact $p;\n', (2, 3), "set $p 2", "set $p 3"),
    ('use $p;\nuse $r;\nact 1 "a";\n$p = $r;\nact $p;\n', (2, 4), "set $p 2", "read $r"),
    ('use $p;\nact 1 "a";\n$p = 2;\n', (2, 4), "get $p 2", "nothing more in this pass"),
], ids=["start", "set", "read", "missing"])
def test_a_divergence_says_where_and_both_sides(small_tape, script, where, taped, asked):
    with pytest.raises(tape.Divergence) as info:
        tape.replay(small_tape, script=script)
    d = info.value
    assert (d.pass_number, d.line, d.taped, d.asked) == (*where, taped, asked)
    assert str(d).startswith(f"diverged at pass {where[0]}, strand 1, line {where[1]}:")


def test_damaged_events_under_a_good_checksum_are_a_tape_error(small_tape):
    small_tape.passes[0].raw = bytes([tape.START, 1, 2, 200])  # a name longer than what is left
    with pytest.raises(tape.TapeError, match="pass 1"):
        tape.replay(small_tape)


def test_the_fuzz_target_finds_nothing_in_a_short_run():
    import importlib.util
    import random

    spec = importlib.util.spec_from_file_location("fuzz_tape", ROOT / "fuzz" / "fuzz_tape.py")
    fuzz = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fuzz)
    # Any exception but the reader's own errors propagates from here.
    assert fuzz.run_random(1.0, rng=random.Random(7)) > 100

"""Saving a running interpreter and restoring it in another process."""
import json
from collections import Counter
import random
import subprocess
import sys
from pathlib import Path

import pytest

import raviru
from durable_host import World, attach, compile_script, run

HERE = Path(__file__).parent


class ScriptMaker:
    """Random scripts of loops, groups, nested parallel and race blocks and property writes."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.tags = 0
        self.loops = 0

    def tag(self):
        self.tags += 1
        return f'"t{self.tags}"'

    def call(self, groups):
        if groups and self.rng.random() < 0.5:
            return f"{self.rng.choice(groups)} {self.rng.randint(1, 3)};"
        return f"act {self.rng.randint(1, 3)} {self.tag()};"

    def statements(self, groups, depth, value):
        out = []
        for _ in range(self.rng.randint(1, 4)):
            pick = self.rng.random()
            if pick < 0.3:
                out.append(f"act {self.rng.randint(1, 3)} {self.tag()} {value};")
            elif pick < 0.5:
                out.append(f"$out = {value} + {self.rng.randint(0, 9)};")
            elif pick < 0.6:
                out.append("yield;")
            elif pick < 0.75 and depth < 2:
                self.loops += 1
                i = f"$i{self.loops}"
                body = " ".join(self.statements(groups, depth + 1, i))
                out.append(f"{i} = 0; while {i} < {self.rng.randint(1, 3)} {{ {body} {i} += 1; }}")
            else:
                kind = self.rng.choice(["parallel", "race"])
                calls = " ".join(self.call(groups) for _ in range(self.rng.randint(1, 3)))
                out.append(f"{kind} {{ {calls} }}")
        return out

    def script(self):
        lines, groups = ["use $out;"], []
        for g in range(self.rng.randint(1, 3)):
            lines.append(f"group g{g} $n {{ {' '.join(self.statements(groups, 0, '$n'))} }}")
            groups.append(f"g{g}")
        if self.rng.random() < 0.5:
            lines.append(f"group __end {{ act 1 {self.tag()}; $out = -1; }}")
        lines += self.statements(groups, 0, "0") + self.statements(groups, 0, "1")
        return "\n".join(lines)


def restore_elsewhere(hooks, folder):
    subprocess.run([sys.executable, str(HERE / "durable_host.py"), "hooks" if hooks else "plain", str(folder)],
                   check=True, timeout=300)


@pytest.mark.parametrize("hooks", [True, False], ids=["resumed", "restarted"])
def test_restored_runs_match_the_uninterrupted_run(tmp_path, hooks):
    cases = []
    for seed in range(20):
        source = ScriptMaker(seed).script()
        whole = World()
        interpreter = compile_script(source, whole, hooks)
        run(interpreter, whole)
        passes = whole.clock
        folder = tmp_path / str(seed)
        folder.mkdir(exist_ok=True)
        before = {}
        for k in range(passes + 1):
            world = World()
            interpreter = compile_script(source, world, hooks)
            run(interpreter, world, k)
            (folder / f"{k}.state").write_bytes(interpreter.save())
            before[k] = world.log
        cases.append((source, whole.log, folder, before))
    for _, _, folder, _ in cases:
        restore_elsewhere(hooks, folder)
    restarts = 0
    for source, expected, folder, before in cases:
        for k, log in before.items():
            after = json.loads((folder / f"{k}.events").read_text())
            if not hooks:
                # The actions running at the save are started once more, first thing, and
                # nothing else changes.
                running = Counter()
                for event in log:
                    running[tuple(event[1:])] += 1 if event[0] == "start" else -1 if event[0] != "set" else 0
                running = +running
                n = sum(running.values())
                assert all(e[0] == "start" for e in after[:n]), (source, k)
                assert Counter(tuple(e[1:]) for e in after[:n]) == running, (source, k)
                restarts += n
                after = after[n:]
            assert log + after == expected, (source, k)
    assert hooks or restarts > 0


def vesk_error():
    try:
        raviru.Interpreter.restore(b"")
    except Exception as exc:  # noqa: BLE001 - the class is reachable only through an instance
        return type(exc)


class Probe(raviru.Callable, raviru.CallableGenerator):
    """An action that tries to save the interpreter it runs in, and saves what it is told to."""

    def __init__(self, interpreter=None, progress=None):
        self.interpreter, self.progress, self.seen = interpreter, progress, []

    def check_syntax(self, args):
        pass

    def generate(self, args):
        return self

    def call(self):
        if self.interpreter is not None:
            try:
                self.interpreter.save()
            except Exception as exc:  # noqa: BLE001
                self.seen.append(type(exc).__name__ + ": " + str(exc))
        return False

    def save(self):
        return self.progress


def test_save_is_refused_during_a_pass():
    interpreter = raviru.Interpreter('call "probe" 0\n')
    probe = Probe(interpreter)
    interpreter.register_callable("probe", probe)
    interpreter.run()
    assert probe.seen == ["VeskError: Cannot modify interpreter state while it's running"]
    assert isinstance(interpreter.save(), bytes)  # between passes it is allowed


@pytest.mark.parametrize("progress", [None, True, 2.5, 7, "half way"])
def test_what_save_returns_reaches_resume(progress):
    interpreter = raviru.Interpreter('push "x"\ncall "probe" 1\n')
    interpreter.register_callable("probe", Probe(progress=progress))
    interpreter.run()
    data = interpreter.save()
    seen = []

    class Resuming(Probe):
        def resume(self, args, saved):
            seen.append((args, saved))
            return self

    for form in (data, bytearray(data), memoryview(data)):
        restored = raviru.Interpreter.restore(form)
        restored.register_callable("probe", Resuming())
        assert restored.run()
    expected = float(progress) if isinstance(progress, int) and not isinstance(progress, bool) else progress
    assert seen == [(["x"], expected)] * 3


def test_bad_hooks_and_bad_data_raise_vesk_error():
    interpreter = raviru.Interpreter('call "probe" 0\n')
    interpreter.register_callable("probe", Probe(progress=[1, 2]))
    interpreter.run()
    with pytest.raises(vesk_error(), match="'save' must return None, a bool, a number or a string"):
        interpreter.save()

    interpreter = raviru.Interpreter('call "probe" 0\n')
    interpreter.register_callable("probe", Probe())
    interpreter.run()
    data = interpreter.save()

    class Failing(Probe):
        def resume(self, args, saved):
            raise OSError("the machine is gone")

    restored = raviru.Interpreter.restore(data)
    restored.register_callable("probe", Failing())
    with pytest.raises(vesk_error()) as caught:
        restored.run()
    assert isinstance(caught.value.__cause__, OSError)
    with pytest.raises(vesk_error(), match=r"^Saved state is truncated$"):
        raviru.Interpreter.restore(data[:-1])
    with pytest.raises(vesk_error(), match=r"^Saved state is damaged \(checksum\)$"):
        raviru.Interpreter.restore(data[:-1] + bytes([data[-1] ^ 1]))
    with pytest.raises(TypeError):
        raviru.Interpreter.restore("text")
    # Unregistered actions are found before the first pass, as for any program.
    with pytest.raises(vesk_error(), match="'probe' is not a registered callable"):
        raviru.Interpreter.restore(data).run()


def test_waiting_strands_take_little_room():
    n = 2000
    ir = "call_parallel" + ' "#w" 0' * n + '\nreturn\n#w:\ncall "probe" 0\nreturn\n'
    interpreter = raviru.Interpreter(ir)
    interpreter.register_callable("probe", Probe())
    interpreter.run()
    assert len(interpreter.save()) - len(raviru.Interpreter(ir).save()) <= 64 * n


def test_restored_strands_are_counted_and_the_limit_stays():
    n = 200
    ir = 'push "a string too long to fit inline"\ncall_parallel' + ' "#w" 0' * n + '\nreturn\n#w:\ncall "probe" 0\nreturn\n'
    interpreter = raviru.Interpreter(ir)
    interpreter.register_callable("probe", Probe())
    interpreter.run()
    data = interpreter.save()
    restored = raviru.Interpreter.restore(data)
    # Each waiting strand is at least its context, with its call's start values; what the first
    # pass adds is not there yet.
    assert restored.memory - raviru.Interpreter(ir).memory >= 64 * n
    assert restored.memory <= interpreter.memory
    # The limit bounds the run that goes on: its first pass needs room for its visit queue, which
    # a restored interpreter has yet to grow.
    tight = raviru.Interpreter.restore(data, memory_limit=restored.memory + 8)
    tight.register_callable("probe", Probe())
    with pytest.raises(vesk_error(), match="Memory limit of .* bytes reached") as raised:
        tight.run()
    assert raised.value.kind == "MemoryLimit"
    roomy = raviru.Interpreter.restore(data, memory_limit=2 * interpreter.memory)
    roomy.register_callable("probe", Probe())
    assert roomy.run()
    assert interpreter.memory * 0.9 <= roomy.memory <= interpreter.memory * 1.1
    with pytest.raises(vesk_error(), match="Saved state needs more memory than the limit allows"):
        raviru.Interpreter.restore(data, memory_limit=restored.memory - 1)


class Waits(raviru.Callable, raviru.CallableGenerator):
    """An action that never finishes."""

    def check_syntax(self, args):
        pass

    def generate(self, args):
        return Waits()

    def call(self):
        return False


def shown(interpreter):
    """What inspection shows of each strand, ids included: a restored strand keeps its id."""
    return [tuple(s) for s in interpreter.strands()]


def test_restored_strands_show_the_same_names():
    compiler = raviru.Compiler()
    compiler.register_callable("act", Waits())
    assert compiler.compile('group g $n { $k = $n + 1; race { act $k; act 9; } }\n$a = "x";\nparallel { g 2; act $a; }\n')
    interpreter = compiler.into_interpreter()
    interpreter.run()
    before = shown(interpreter)
    assert {"n": 2.0, "k": 3.0} in [s.variables for s in interpreter.strands()]
    restored = raviru.Interpreter.restore(interpreter.save())
    assert shown(restored) == before  # waiting on calls the first pass resumes
    restored.register_callable("act", Waits())
    assert restored.run()
    assert shown(restored) == before


# Saved by the format's first version (before slot names were saved) from
#   group g $n { $k = $n + 1; act $k; }  $a = "x";  g 2;
# after one pass, waiting on `act 3`.
VERSION_1 = bytes.fromhex(
    "895645534b0d0a1a01000000d7000000000000002919ad008ff7103e6dc67dd7cef7922c77000000000000000e19141c01"
    "6700000403000000000000f03f07010100011d03616374010521040401780100040300000000000000401d0167010e0d00"
    "00000000010101012401011301150101180119010113011901010e011a01011f012101011b0122010101012402020602"
    "09010201020a01030303040103010305002c0000000000000001010711000003040178030000000000000040030000"
    "000000000840010e0100010300000000000008400000"
)


def test_a_version_1_state_still_restores():
    restored = raviru.Interpreter.restore(VERSION_1)
    seen = []

    class Resumes(Waits):
        def resume(self, args, saved):
            seen.append(args)
            return Waits()

    restored.register_callable("act", Resumes())
    assert restored.run()
    assert seen == [[3.0]]
    (strand,) = restored.strands()
    assert (strand.line, strand.action, strand.variables) == (1, "act", {"#0": 2.0, "#1": 3.0})  # no names in 1
    newer = bytearray(VERSION_1)
    newer[8] = 4
    with pytest.raises(vesk_error(), match=r"^Saved state is of a newer format \(version 4; this build reads version 3 and older\)$"):
        raviru.Interpreter.restore(bytes(newer))


def traced(interpreter, events):
    """Records every trace event as ids-free tuples, and the strand ids of each."""

    def hook(event, strand, detail):
        if event == "branch":
            detail = (detail[0], len(detail[1]))
        events.append(((event, strand.line, strand.action, detail), strand.id))

    interpreter.set_trace(hook)


@pytest.mark.parametrize("seed", range(6))
def test_a_restored_trace_goes_on_like_the_uninterrupted_one(seed):
    source = ScriptMaker(seed).script()
    whole, events, ends = World(), [], []
    interpreter = compile_script(source, whole, True)
    traced(interpreter, events)
    while run(interpreter, whole, 1):
        ends.append(len(events))
    for k, end in enumerate(ends, 1):
        # The calls running after pass k, in the order they started, are announced first.
        running = {}
        for event, strand in events[:end]:
            if event[0] == "start":
                running[strand] = event
            elif event[0] in ("finish", "fail", "terminate"):
                del running[strand]
        world = World()
        first = compile_script(source, world, True)
        run(first, world, k)
        restored, world = raviru.Interpreter.restore(first.save()), World(clock=k)
        attach(restored, world, True)
        after = []
        traced(restored, after)
        run(restored, world)
        assert [e for e, _ in after] == list(running.values()) + [e for e, _ in events[end:]], (source, k)

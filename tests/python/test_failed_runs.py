"""A run that failed never goes on with the values the failure left behind, and a restored run
joins up with the saved one: the same strands, ids included, and the same trace."""
import pytest

import raviru
from durable_host import World, attach, compile_script, run
from test_saved_state import ScriptMaker


class Rig(raviru.CallableGenerator):
    """A lab rig's dispenser: records every start, finishes at once."""

    def __init__(self, fail_generate=0):
        self.started, self.fail_generate = [], fail_generate

    def check_syntax(self, args):
        pass

    def generate(self, args):
        self.started.append(list(args))
        if self.fail_generate:
            self.fail_generate -= 1
            raise RuntimeError("pump not primed")
        return Done()


class Done(raviru.Callable):
    def call(self):
        return True


def rig_interpreter(source, rig):
    compiler = raviru.Compiler()
    compiler.register_callable("dispense", rig)
    assert compiler.compile(source), compiler.errors
    return compiler.into_interpreter()


def failure(interpreter):
    with pytest.raises(Exception) as raised:
        interpreter.run()
    e = raised.value
    return (e.kind, str(e), e.line, e.column, e.address)


@pytest.mark.parametrize(
    "source, error",
    [
        ('$volume = 20; $well = "B1"; $volume = $volume * "oops"; dispense $volume $well;', "Both operands must be numbers"),
        ('if 1 < "x" { dispense 1; } else { dispense 2; }', "Both operands must be numbers"),
        ('$a = -"x"; dispense $a;', "Only numbers can be negated"),
        ('$s = "a" + 1; dispense $s;', "Right operand must be a string"),
    ],
    ids=["mul", "if", "neg", "add"],
)
def test_a_failed_instruction_fails_again_and_nothing_after_it_runs(source, error):
    rig = Rig()
    interpreter = rig_interpreter(source, rig)
    first = failure(interpreter)
    assert first[1] == error
    for _ in range(3):
        assert failure(interpreter) == first
    # Saved and restored, the run stands on the same failure.
    restored = raviru.Interpreter.restore(interpreter.save())
    restored.register_callable("dispense", rig)
    assert failure(restored) == first
    assert rig.started == []
    interpreter.stop()
    interpreter.reset()
    assert failure(interpreter) == first


def test_a_failed_generate_is_asked_again_with_the_same_values():
    rig = Rig(fail_generate=2)
    interpreter = rig_interpreter('$w = "B1"; dispense 20 $w; dispense 5 "C2";', rig)
    for _ in range(2):
        with pytest.raises(Exception, match="pump not primed") as raised:
            interpreter.run()
        assert isinstance(raised.value.__cause__, RuntimeError)
    assert interpreter.run()  # primed now: the first dispense starts and finishes
    while interpreter.run():
        pass
    assert rig.started == [[20.0, "B1"]] * 3 + [[5.0, "C2"]]


def snapshot(interpreter):
    return [tuple(s) for s in interpreter.strands()]


def line_traced(interpreter, events):
    interpreter.set_trace(lambda event, strand, detail: events.append((event, strand.id, strand.line, detail)), lines=True)


@pytest.mark.parametrize("seed", range(8))
def test_restored_strands_and_trace_equal_the_saved_runs_ids_included(seed):
    """Saved after every pass of a random script, restored: the strands, ids included, and the
    line trace from there on are those of the run that was never saved."""
    source = ScriptMaker(seed).script()
    whole, events, ends, shots = World(), [], [], []
    interpreter = compile_script(source, whole, True)
    line_traced(interpreter, events)
    while run(interpreter, whole, 1):
        ends.append(len(events))
        shots.append(snapshot(interpreter))
    for k, (end, shot) in enumerate(zip(ends, shots), 1):
        world = World()
        first = compile_script(source, world, True)
        line_traced(first, [])
        run(first, world, k)
        restored, world = raviru.Interpreter.restore(first.save()), World(clock=k)
        attach(restored, world, True)
        assert snapshot(restored) == shot, (source, k)
        after = []
        line_traced(restored, after)
        run(restored, world)
        # The calls running at the save are announced again first; from there on, event for event.
        rest = len(events) - end
        assert after[len(after) - rest:] == events[end:], (source, k)
        assert all(e[0] == "start" for e in after[: len(after) - rest]), (source, k)


def fnv1a(data, h=0xCBF29CE484222325):
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def resealed(data):
    """A state whose fingerprint and checksum vouch for whatever its bytes now say."""
    data = bytearray(data)
    program_length = int.from_bytes(data[36:44], "little")
    data[28:36] = fnv1a(data[44 : 44 + program_length]).to_bytes(8, "little")
    data[20:28] = bytes(8)
    data[20:28] = fnv1a(data).to_bytes(8, "little")
    return bytes(data)


@pytest.mark.parametrize("name", [b"dispense", b"level", b"volume"], ids=["action", "property", "slot"])
def test_a_state_with_a_name_that_is_not_utf8_is_refused(name):
    compiler = raviru.Compiler()
    compiler.register_callable("dispense", Rig())

    class Level(raviru.Prop):
        def get(self):
            return 1

        def set(self, value):
            pass

        def is_settable(self):
            return True

    compiler.register_property("level", Level())
    assert compiler.compile("use $level; $volume = $level; dispense $volume;")
    data = compiler.into_interpreter().save()
    assert name in data
    broken = resealed(data.replace(name, b"\xff" + name[1:]))
    with pytest.raises(Exception, match=r"^Saved state is damaged \(text that is not UTF-8\)$"):
        raviru.Interpreter.restore(broken)
    assert raviru.Interpreter.restore(resealed(data)).save() == data  # the resealing itself is sound

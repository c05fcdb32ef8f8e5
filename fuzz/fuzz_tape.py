"""Fuzzes the tape reader and the replay's event reader: any input gives a Tape or a TapeError
(and a replay of it a result, a Divergence, a TapeError or the recorded run's own error), never
another exception and never a crash.

    python fuzz/fuzz_tape.py [SECONDS] [FINDINGS_DIR]   # atheris when installed, else random flips and cuts

scripts/fuzz.sh runs it as the target fuzz_tape. The seed is a real tape, recorded here from a
small script with actions, property reads and writes and a host error; an input that breaks the
reader is written to FINDINGS_DIR (when given) before the exception is raised again.
"""
import os
import random
import sys
import tempfile
import time
import zlib

import raviru
from vesk import tape


class _Poll(raviru.Callable):
    def __init__(self, n):
        self.n = n

    def call(self):
        self.n -= 1
        if self.n == -5:
            raise OSError("worn out")
        return self.n <= 0


class _Acts(raviru.CallableGenerator):
    def generate(self, args):
        return _Poll(int(args[0]))

    def check_syntax(self, args):
        pass


class _Box(raviru.Prop):
    value = 1.5

    def get(self):
        return self.value

    def set(self, value):
        self.value = value

    def is_settable(self):
        return True


SCRIPT = 'use $p;\nparallel { act 2 "x"; act 3; }\n$p = $p + 1;\nrace { act 1; act 4; }\n$p = "done";\n'


def seed() -> bytes:
    compiler = raviru.Compiler()
    compiler.register_callable("act", _Acts())
    compiler.register_property("p", _Box())
    assert compiler.compile(SCRIPT), compiler.errors
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "seed.tape")
        rec = tape.Recorder(compiler.into_interpreter(), path, every=2, source=SCRIPT)
        while rec.run():
            pass
        rec.close("finished")
        with open(path, "rb") as f:
            return f.read()


def one(data: bytes) -> None:
    try:
        t = tape.Tape.parse(data)
        for k in t.keyframes:
            t.numbering_at(k)
        for r in t.passes:
            r.events
        tape.replay(t)
    except (tape.TapeError, tape.Divergence):
        pass
    except Exception as exc:
        if type(exc).__name__ != "VeskError":  # a pass of the damaged run raised, as a recorded one may
            raise


def _records(data: bytes) -> list[tuple[int, int]]:
    """Where each record's body lies: (start, end)."""
    out, pos = [], 12
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "little")
        out.append((pos + 8, pos + 8 + length))
        pos += 8 + length
    return out


def mutate(base: bytes, rng: random.Random) -> bytes:
    """Flips and a cut; half the time inside one record whose checksum is then made right again,
    so that the damage reaches the record's reader instead of stopping at the checksum."""
    data = bytearray(base)
    records = _records(base)
    if records and rng.random() < 0.5:
        start, end = records[rng.randrange(len(records))]
        for _ in range(rng.randint(1, 3)):
            if end > start:
                data[rng.randrange(start, end)] = rng.choice((0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)))
        data[start - 4:start] = zlib.crc32(bytes(data[start:end])).to_bytes(4, "little")
        return bytes(data)
    for _ in range(rng.randint(1, 4)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data[:rng.randint(0, len(data))])


def run_random(seconds: float, findings: str | None = None, rng: random.Random | None = None) -> int:
    """Damaged copies of the seed for `seconds`; the number of inputs tried."""
    rng = rng or random.Random(1)
    base = seed()
    end, tried = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        data = mutate(base, rng)
        try:
            one(data)
        except BaseException:
            if findings:
                os.makedirs(findings, exist_ok=True)
                with open(os.path.join(findings, f"crash-{tried}.tape"), "wb") as f:
                    f.write(data)
            raise
        tried += 1
    return tried


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    findings = sys.argv[2] if len(sys.argv) > 2 else None
    try:
        import atheris
    except ImportError:
        print(f"fuzz_tape: {run_random(seconds, findings)} inputs, no findings")
        return
    atheris.Setup([sys.argv[0], f"-max_total_time={int(seconds)}"]
                  + ([f"-artifact_prefix={findings}/"] if findings else []), one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

"""Fuzzes the tape reader: any input gives a Tape or a TapeError, never another exception.

    python fuzz/fuzz_tape.py [SECONDS]      # atheris when installed, else random flips and cuts
"""
import random
import sys
import time

from vesk import tape

SEED = (tape.MAGIC + (1).to_bytes(4, "little") + tape.frame(tape.HEADER, b"{}")
        + tape.frame(tape.KEYFRAME, b"\x00\x02{}" + b"\x00" * 40)
        + tape.frame(tape.PASS, b"\x01\x00\x05\x01\x01\x00\x00\x00\x00"))


def one(data: bytes) -> None:
    try:
        t = tape.Tape.parse(data)
        for k in t.keyframes:
            t.numbering_at(k)
        for r in t.passes:
            r.events
    except tape.TapeError:
        pass


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    try:
        import atheris
    except ImportError:
        rng, end = random.Random(1), time.monotonic() + seconds
        while time.monotonic() < end:
            data = bytearray(SEED)
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            one(bytes(data[:rng.randint(0, len(data))]))
        return
    atheris.Setup([sys.argv[0], f"-max_total_time={int(seconds)}"], one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

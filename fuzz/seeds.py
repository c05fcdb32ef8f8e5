#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, drawn from the scripts and IR texts that the
tests and examples already hold.

    fuzz/seeds.py OUT_DIR

makes OUT_DIR/fuzz_compile, OUT_DIR/fuzz_ir_run, OUT_DIR/fuzz_roundtrip and OUT_DIR/fuzz_restore, one file per seed,
named by the hash of its content (so running it again adds nothing twice).
"""
import ast
import hashlib
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# A C++ string literal (raw or ordinary); adjacent literals are joined as the compiler does.
CPP_LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
CPP_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", '"': '"', "'": "'", "\\": "\\"}
IR_MNEMONIC = re.compile(r"^(load|store|get|set|push|pop|dup|add|sub|mul|div|mod|exp|neg|abs|and|or|not|xor"
                         r"|eq|ne|lt|le|gt|ge|jump|jump_unless|jump_if|call|call_parallel|call_race|yield"
                         r"|return)\b|^\S+:$")
SOURCE_HINT = re.compile(r"[;{}]")


def unescape_cpp(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                if m:
                    out.append(chr(int(m.group(0), 16) & 0xFF))
                    i += 2 + len(m.group(0))
                    continue
            out.append(CPP_ESCAPES.get(n, n))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def cpp_strings(text):
    """Every string literal of a C++ file, adjacent ones joined."""
    strings, last_end, current = [], None, None
    for m in CPP_LITERAL.finditer(text):
        s = m.group(2) if m.group(2) is not None else unescape_cpp(m.group(3))
        if current is not None and text[last_end:m.start()].strip() == "":
            current += s
        else:
            if current is not None:
                strings.append(current)
            current = s
        last_end = m.end()
    if current is not None:
        strings.append(current)
    return strings


def python_strings(text):
    try:
        tree = ast.parse(text)
    except SyntaxError:
        return []
    return [n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)]


def utf8(s):
    # A test's string may hold a lone surrogate on purpose: its bytes are a seed all the same.
    return s.encode("utf-8", "surrogatepass")


def is_ir(s):
    lines = [line.strip() for line in s.splitlines() if line.strip()]
    return bool(lines) and all(IR_MNEMONIC.match(line) for line in lines)


def main():
    out = Path(sys.argv[1])
    strings = []
    for path in sorted((ROOT / "tests").rglob("*")) + sorted((ROOT / "examples").rglob("*")):
        if path.suffix == ".cpp" or path.suffix == ".h":
            strings += cpp_strings(path.read_text(encoding="utf-8", errors="replace"))
        elif path.suffix == ".py":
            strings += python_strings(path.read_text(encoding="utf-8", errors="replace"))
        elif path.suffix == ".vsk":  # a whole script
            strings.append(path.read_text(encoding="utf-8", errors="replace"))

    sources = [s for s in strings if SOURCE_HINT.search(s) and not is_ir(s)]
    irs = [s for s in strings if is_ir(s)]
    corpora = {
        "fuzz_compile": [utf8(s) for s in sources],
        # The run target reads its last four bytes as controls: a few schedules per IR text.
        "fuzz_ir_run": [utf8(s) + b"\n" + ctl for s in irs
                        for ctl in (b"\x00\x20\x00\x00", b"\x01\xff\x07\x05", b"\x0e\x40\x03\x02")],
        "fuzz_roundtrip": [utf8(s) for s in sources] + [b"\x01" + utf8(s) for s in irs],
        # Odd first byte: IR text run for a few passes and saved; the last three bytes choose the
        # byte of the saved state that is changed before it is restored again.
        "fuzz_restore": [bytes([mode]) + utf8(s) + b"\n" + ctl for s in irs
                         for mode, ctl in ((0x07, b"\x00\x10\x00"), (0x1f, b"\x80\x03\x05"))],
    }
    for name, seeds in corpora.items():
        d = out / name
        d.mkdir(parents=True, exist_ok=True)
        for seed in seeds:
            (d / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
        print(f"{name}: {len(set(seeds))} seeds")


if __name__ == "__main__":
    main()

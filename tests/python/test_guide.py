"""The language guide's examples, so that the guide cannot drift from the language.

Fenced blocks of docs/guide.md, by their tag:
- `vesk`: compiles against the example host and runs to its end;
- `vesk error`: fails to compile, with exactly the errors of the `text` block that follows;
- `ir`: the IR text of the `vesk` block before it;
- `python`: runs without raising;
- `cpp`: excerpts of the C++ example hosts examples/cpp/greenhouse.cpp and mission.cpp, which
  scripts/test.sh builds against the installed library and runs;
- `text` blocks of log lines: taken from the golden log of the demo, examples/hosts/demo.log.
The host example of the wheel's own description, python/README.md, runs too.
"""

import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))  # the vesk package of this source tree

import raviru  # noqa: E402
from hosts import COMPILE_ERROR_CYCLE  # noqa: E402
from vesk.hosts import load_host  # noqa: E402
from vesk.script import compile_script  # noqa: E402

GUIDE = ROOT / "docs" / "guide.md"
ROVER = load_host(str(ROOT / "examples" / "hosts" / "rover.py"))

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```$", re.S | re.M)


def blocks():
    """(tag, text, line) of every fenced block, in order."""
    text = GUIDE.read_text(encoding="utf-8")
    return [(m[1].strip(), m[2], text.count("\n", 0, m.start()) + 1) for m in FENCE.finditer(text)]


def cases(tag):
    found = [(i, b) for i, b in enumerate(blocks()) if b[0] == tag]
    return pytest.mark.parametrize("index, block", found, ids=[f"line{b[2]}" for _, b in found])


def follower(index, tag):
    after = blocks()[index + 1] if index + 1 < len(blocks()) else (None, None, None)
    assert after[0] == tag, f"the block at line {blocks()[index][2]} must be followed by a {tag} block"
    return after[1]


def test_the_guide_has_examples_of_every_kind():
    tags = {tag for tag, _, _ in blocks()}
    assert {"vesk", "vesk error", "ir", "python", "cpp"} <= tags


@cases("vesk")
def test_example_compiles_and_runs_to_its_end(index, block):
    compiled = compile_script(block[1], [ROVER])
    assert compiled.ok, compiled.errors
    interpreter = compiled.compiler.into_interpreter()
    for _ in range(10_000):
        if not interpreter.run():
            break
    else:
        pytest.fail("the example did not end")


@pytest.mark.leaks(COMPILE_ERROR_CYCLE)
@cases("vesk error")
def test_error_example_reports_what_the_guide_says(index, block):
    compiled = compile_script(block[1], [ROVER])
    assert compiled.errors == follower(index, "text").splitlines()


@cases("ir")
def test_ir_example_is_what_the_compiler_writes(index, block):
    tag, source, _ = blocks()[index - 1]
    assert tag == "vesk", "an ir block follows the vesk block it shows"
    compiled = compile_script(source, [ROVER])
    assert compiled.ok, compiled.errors
    assert compiled.compiler.into_raw() == block[1]
    # And the text runs, with the host registered on the interpreter.
    interpreter = raviru.Interpreter(ir=block[1])
    ROVER.register(interpreter)
    runs = 0
    while interpreter.run():
        runs += 1
        assert runs < 10_000


@cases("python")
def test_python_example_runs(index, block):
    namespace = {"__name__": "guide_example"}
    try:
        exec(compile(block[1], f"{GUIDE.name}:{block[2]}", "exec"), namespace)
    finally:
        # As at exit, where Python clears its modules: an example's interpreter, its host objects
        # and their classes' globals make a cycle that the garbage collector cannot see through.
        namespace.clear()


def test_log_excerpts_are_taken_from_the_demo_log():
    log = (ROOT / "examples" / "hosts" / "demo.log").read_text(encoding="utf-8").splitlines()
    excerpts = [text.splitlines() for tag, text, _ in blocks() if tag == "text" and text.startswith("pass ")]
    assert excerpts
    for lines in excerpts:
        assert any(log[i : i + len(lines)] == lines for i in range(len(log))), lines


def test_cpp_excerpts_are_taken_from_the_example_hosts():
    hosts = [(ROOT / "examples" / "cpp" / name).read_text(encoding="utf-8") for name in ("greenhouse.cpp", "mission.cpp")]
    for tag, text, line in blocks():
        if tag == "cpp":
            assert any(text in host for host in hosts), \
                f"the cpp block at line {line} is in neither examples/cpp/greenhouse.cpp nor mission.cpp"


def test_the_wheels_own_description_runs_its_example(capsys):
    # python/README.md is the page an index shows for the wheel: its host must work as written.
    text = (ROOT / "python" / "README.md").read_text(encoding="utf-8")
    [example] = [m[2] for m in FENCE.finditer(text) if m[1].strip() == "python"]
    namespace = {"__name__": "readme_example"}
    try:
        exec(compile(example, "python/README.md", "exec"), namespace)
    finally:
        namespace.clear()
    assert capsys.readouterr().out == "beep\nbeep\n"

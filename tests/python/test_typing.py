"""What a type checker makes of a host: `mypy --strict` against raviru and vesk as installed, the
stubs (raviru-stubs) and the package's py.typed marker included. Without the marker mypy refuses
to read vesk at all, and a checker that reads nothing would pass anything: the mistakes below
must be caught as well."""

import importlib.metadata
import os
import subprocess
import sys
from pathlib import Path

import pytest

import raviru

HOST = Path(__file__).with_name("typed_host.py")

# Each one wrong in a way that only the installed package's own types can show.
MISTAKES = {
    "vesk_function": (
        "from vesk.script import compile_script\ncompile_script(3, [])\n",
        'Argument 1 to "compile_script" has incompatible type "int"; expected "str"',
    ),
    "vesk_strand": (
        "import vesk\ndef action(strand: vesk.Strand) -> str:\n    return strand.id\n",
        'Incompatible return value type (got "int", expected "str")',
    ),
    "final_class": (
        "import raviru\nclass Mine(raviru.Interpreter): ...\n",
        'Cannot inherit from final class "Interpreter"',
    ),
}


def mypy(tmp_path, *files):
    # Only what is installed: no source tree on PYTHONPATH or MYPYPATH, no configuration file.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--cache-dir", str(tmp_path / "cache"),
         *map(str, files)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )


@pytest.mark.installed
def test_a_typed_host_passes_mypy_strict_and_its_mistakes_do_not(tmp_path):
    site = Path(importlib.metadata.distribution("raviru").locate_file("")).resolve()
    assert Path(raviru.__file__).resolve().parent == site, (
        f"raviru is imported from {raviru.__file__}, not installed in {site}: install it, or deselect "
        "with -m 'not installed'"
    )

    checked = mypy(tmp_path, HOST)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    ran = subprocess.run([sys.executable, HOST], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert ran.stdout == "count: 3\n", ran.stdout + ran.stderr

    for name, (source, _) in MISTAKES.items():
        (tmp_path / f"{name}.py").write_text(source, encoding="utf-8")
    checked = mypy(tmp_path, *(f"{name}.py" for name in MISTAKES))
    errors = [line for line in checked.stdout.splitlines() if ": error: " in line]
    for name, (_, message) in MISTAKES.items():
        found = [line for line in errors if line.startswith(f"{name}.py:")]
        assert len(found) == 1 and message in found[0], f"{name}: {found}\n{checked.stdout}"

"""Project settings ([tool.vesk] in pyproject.toml, or vesk.toml) and the warnings of `vesk check`."""

import subprocess
import sys

import pytest

from lspclient import ENV  # noqa: E402
from test_cli import DEMO, ROVER, vesk, write  # the command from the source tree

SCRIPT = "use $speed;\nmove 1;\nsay $speed;\n"


def test_check_and_run_take_the_host_from_the_nearest_settings(tmp_path):
    (tmp_path / "hosts").mkdir(exist_ok=True)
    write(tmp_path / "hosts" / "rover.py", open(ROVER, encoding="utf-8").read())
    write(tmp_path / "pyproject.toml", '[project]\nname = "x"\n\n[tool.vesk]\nhost = "hosts/rover.py"\n')
    nested = tmp_path / "scripts" / "deep"
    nested.mkdir(parents=True, exist_ok=True)
    (nested / "vesk.toml").unlink(missing_ok=True)  # left by an earlier run of this test
    script = write(nested / "a.vsk", SCRIPT)
    checked = vesk("check", script, cwd="/")
    assert (checked.returncode, checked.stdout.strip()) == (0, f"{script}: ok"), checked.stderr
    ran = vesk("run", script, "--dry", "--rate", "0", cwd="/")
    assert ran.returncode == 0, ran.stderr

    # A vesk.toml in the script's own folder wins; an empty host list means no host at all.
    write(nested / "vesk.toml", "host = []\n")
    alone = vesk("check", script)
    assert alone.returncode == 1 and "No callable named 'move' was registered" in alone.stderr
    # --host wins over every settings file.
    assert vesk("check", script, "--host", ROVER).returncode == 0


def test_settings_without_a_vesk_table_are_passed_over(tmp_path):
    write(tmp_path / "vesk.toml", f'host = "{ROVER}"\n')
    inner = tmp_path / "inner"
    inner.mkdir()
    write(inner / "pyproject.toml", '[project]\nname = "x"\n')
    assert vesk("check", write(inner / "a.vsk", SCRIPT)).returncode == 0


@pytest.mark.parametrize("settings, message", [
    ("host = [1]\n", "host must be a module name or path"),
    ("host = \n", "is not valid TOML"),
    ('host = "nowhere.py"\n', "no such file"),
])
def test_bad_settings_are_reported(tmp_path, settings, message):
    write(tmp_path / "vesk.toml", settings)
    result = vesk("check", write(tmp_path / "a.vsk", SCRIPT))
    assert result.returncode in (3, 4) and message in result.stderr


# A host whose actions take any arguments, as a notifier and a heater might.
LENIENT = """
import raviru

class Any(raviru.CallableGenerator):
    def check_syntax(self, args):
        pass

def register(target):
    target.register_callable("notify", Any())
    target.register_callable("heat", Any())
"""


def test_check_prints_warnings_and_still_succeeds(tmp_path):
    host = write(tmp_path / "home.py", LENIENT)
    script = write(tmp_path / "w.vsk", 'notify "done"\nheat to 20;\nrace { }\nrace { } # vesk: ignore[V003]\n')
    result = vesk("check", script, "--host", host)
    assert result.returncode == 0 and result.stdout.strip() == f"{script}: ok"
    assert result.stderr.splitlines() == [
        f"{script}:2:1: warning: 'heat' is read as an argument of 'notify' on an earlier line; "
        "is a ';' missing before it? [V001]",
        f"{script}:3:1: warning: empty 'race' block: it runs nothing [V003]",
    ]
    assert vesk("check", DEMO, "--host", ROVER).stderr == ""


def test_lsp_needs_no_protocol_library():
    blocked = "import sys; sys.modules.update(dict.fromkeys(['pygls', 'lsprotocol', 'cattrs'])); "
    probe = ("from vesk.lsp import Server; sent = []; s = Server(sent.append); "
             "s.handle({'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {}}); "
             "print(sent[0]['result']['serverInfo']['name'])")
    result = subprocess.run([sys.executable, "-c", blocked + probe], capture_output=True, text=True, env=ENV, timeout=60)
    assert result.stdout.strip() == "vesk", result.stderr

"""The `vesk` command: check, ir, run with its log, trace and dry runs, Ctrl-C and every error
exit; the installed command and its Pygments lexer.

The command runs from the source tree (python/vesk) with whichever `raviru` this Python imports,
so that these tests also run against a module that was built but not installed.
"""

import importlib.metadata
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from html.parser import HTMLParser
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCE = str(ROOT / "python")
if SOURCE not in sys.path:
    sys.path.insert(0, SOURCE)

import raviru  # noqa: E402
from vesk.hosts import load_host  # noqa: E402

HOSTS = ROOT / "examples" / "hosts"
ROVER = str(HOSTS / "rover.py")
DEMO = str(HOSTS / "demo.vsk")
VESK = [sys.executable, "-m", "vesk"]
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [SOURCE, os.environ.get("PYTHONPATH")]))}


def vesk(*args, cwd=None):
    return subprocess.run([*VESK, *map(str, args)], capture_output=True, text=True, timeout=60, cwd=cwd, env=ENV)


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


# A host whose machine must not be touched: only its checks and its property reads may run.
UNTOUCHABLE = '''
import raviru

class Act(raviru.CallableGenerator):
    def check_syntax(self, args):
        assert len(args) == 1 and args[0].is_value(), "usage: act VALUE;"
    def generate(self, args):
        raise RuntimeError("the machine was started")

class Level(raviru.Prop):
    def get(self):
        return 7
    def set(self, value):
        raise RuntimeError("the machine was changed")
    def is_settable(self):
        return True

class Broken(raviru.Prop):
    def get(self):
        raise OSError("no sensor attached")

def register(target):
    target.register_callable("act", Act())
    target.register_property("level", Level())
    target.register_property("broken", Broken())
'''


def test_check_reports_every_error_with_the_script_name(tmp_path):
    good = write(tmp_path / "good.vsk", "move 2; wait 1 passes;\n")
    codegen = write(tmp_path / "codegen.vsk", "move 1 2;\nturn;\nsay $nobody;\n")
    syntax = write(tmp_path / "syntax.vsk", "say 2 +;\n$x = (1;\nturn;\n")
    done = vesk("check", good, codegen, syntax, "--host", ROVER)
    assert done.returncode == 1
    assert done.stdout == f"{good}: ok\n"
    heads = [line for line in done.stderr.splitlines() if not line.startswith(" ")]
    assert heads == [
        f"{codegen}:1:1: ValueError('usage: move DISTANCE;')",
        f"{codegen}:2:1: No callable named 'turn' was registered",
        f"{codegen}:3:5: Variable 'nobody' used before it was declared",
        f"{syntax}:1:8: Expect expression",
        f"{syntax}:2:8: Expect ')' after expression",
    ]
    # Every script is compiled on a compiler of its own: the good one alone passes.
    alone = vesk("check", good, "--host", ROVER)
    assert (alone.returncode, alone.stdout, alone.stderr) == (0, f"{good}: ok\n", "")


# Five different mistakes, each shown where it is: the position, the line, a marker under the
# offending text (tabs kept, columns counted in characters).
FIVE_MISTAKES = """\
use $nothing;
group twice $d { move $d; move $d; }
twice 1
\t2;
$café = "é"; say $cafe;
turn left;
$position = 3;
"""

FIVE_MISTAKES_REPORT = """\
{path}:1:5: No property named 'nothing' was registered
 1 | use $nothing;
   |     ^^^^^^^^
{path}:3:1: Call to 'twice' expected 1 arguments but got 2
 3 | twice 1
   | ^^^^^^^
{path}:5:18: Variable 'cafe' used before it was declared
 5 | $café = "é"; say $cafe;
   |                  ^^^^^
{path}:6:1: No callable named 'turn' was registered
 6 | turn left;
   | ^^^^
{path}:7:1: External property 'position' not settable
 7 | $position = 3;
   | ^^^^^^^^^
"""


def test_check_shows_each_mistake_at_its_place(tmp_path):
    script = write(tmp_path / "five.vsk", FIVE_MISTAKES)
    done = vesk("check", script, "--host", ROVER)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == FIVE_MISTAKES_REPORT.format(path=script)


def test_run_errors_show_their_place_and_group_calls(tmp_path):
    script = write(tmp_path / "nested.vsk", "group go $d {\n\tmove $d;\n}\ngroup tour {\n  go \"far\";\n}\ntour;\n")
    done = vesk("run", script, "--host", ROVER, "--rate", "0")
    assert done.returncode == 5
    lines = done.stderr.splitlines()
    assert lines[:5] == [
        f"{script}:2:2: TypeError(\"move needs a finite number, not 'far'\")",
        " 2 | \tmove $d;",
        "   | \t^^^^^^^^",
        f"    in group go, called at {script}:5:3",
        f"    in group tour, called at {script}:7:1",
    ]
    assert "run error in pass 1, stopped" in lines[5]


def error_hosts(tmp_path):
    return {
        "raises": write(tmp_path / "raises.py", "import raviru\nraise ImportError('no driver for port 3')\n"),
        "noregister": write(tmp_path / "noregister.py", "X = 1\n"),
        "badregister": write(tmp_path / "badregister.py",
                             "def register(target):\n    target.register_callable('a', object())\n"),
        "twice": write(tmp_path / "twice.py", "import sys\nsys.path.insert(0, %r)\nimport rover\n"
                       "def register(target):\n    rover.register(target)\n    rover.register(target)\n" % str(HOSTS)),
    }


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["check", "missing.vsk", "--host", ROVER], 3, "vesk: cannot read 'missing.vsk': no such file"),
        (["run", "missing.vsk"], 3, "vesk: cannot read 'missing.vsk': no such file"),
        (["check", DEMO, "--host", "no_such_host_module"], 4,
         "vesk: host module 'no_such_host_module' failed to import: ModuleNotFoundError: "
         "No module named 'no_such_host_module'"),
        (["check", DEMO, "--host", "{raises}"], 4,
         "failed to import: ImportError: no driver for port 3 ({raises}, line 2)"),
        (["ir", DEMO, "--host", "{noregister}"], 4, "vesk: host module '{noregister}' defines no register(target) function"),
        (["check", DEMO, "--host", "{badregister}"], 4,
         "register failed: raviru.VeskError: Not an instance of raviru.CallableGenerator ({badregister}, line 2)"),
        (["run", DEMO, "--host", "{twice}"], 4, "A callable named 'move' is already registered"),
        (["run", DEMO, "--host", ROVER, "--passes", "2"], 2, "vesk: --passes needs --dry"),
        (["run", DEMO, "--host", ROVER, "--dry", "--passes", "0"], 2, "vesk: --passes must be at least 1"),
        (["run", DEMO, "--host", ROVER, "--rate", "-1"], 2, "vesk: --rate must not be negative"),
        (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
        (["run", DEMO, "--host", ROVER, "--log", "/nonexistent/dir/x.log"], 3, "vesk: cannot write '/nonexistent/dir/x.log'"),
        (["run", DEMO, "--max-memory", "64X"], 2, "argument --max-memory: not a size: '64X'"),
        (["run", DEMO, "--max-steps", "-5"], 2, "argument --max-steps: not a count: '-5'"),
    ],
)
def test_failures_exit_with_their_own_code_and_message(tmp_path, args, code, message):
    hosts = error_hosts(tmp_path)
    done = vesk(*(a.format(**hosts) for a in args))
    assert done.returncode == code
    assert message.format(**hosts) in done.stderr
    assert done.stdout == ""


def test_ir_prints_the_program_which_runs_from_its_text(tmp_path):
    source = "use $position;\ngroup hop $n { move $n; }\n$i = 0;\nwhile $i < 3 { hop $i + 1; $i += 1; }\n"
    script = write(tmp_path / "hops.vsk", source)
    done = vesk("ir", script, "--host", ROVER)
    assert (done.returncode, done.stderr) == (0, "")
    rover = load_host(ROVER)
    compiler = raviru.Compiler()
    rover.register(compiler)
    assert compiler.compile(source)
    assert done.stdout == compiler.into_raw()
    interpreter = raviru.Interpreter(ir=done.stdout)
    rover.register(interpreter)
    for _ in range(100):
        if not interpreter.run():
            break
    else:
        pytest.fail("the program read back from its IR did not end")

    bad = vesk("ir", write(tmp_path / "bad.vsk", "hop 1;\n"), "--host", ROVER)
    assert (bad.returncode, bad.stdout) == (1, "")
    assert bad.stderr == f"{tmp_path / 'bad.vsk'}:1:1: No callable named 'hop' was registered\n 1 | hop 1;\n   | ^^^\n"


def test_run_log_matches_the_golden_file(tmp_path):
    log = tmp_path / "demo.log"
    done = vesk("run", DEMO, "--host", ROVER, "--rate", "0", "--log", log)
    assert done.returncode == 0, done.stderr
    assert "finished after 26 passes" in done.stderr
    assert done.stdout.splitlines()[-2:] == ["found: true", "parked at 0 with battery 87"]
    assert log.read_text() == (HOSTS / "demo.log").read_text()


def test_watch_writes_plain_text_when_not_a_terminal():
    done = vesk("run", DEMO, "--host", ROVER, "--rate", "0", "--watch")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (HOSTS / "demo.watch").read_text()


class Rows(HTMLParser):
    """The call-site rows and block brackets of a timeline, and any reference out of the page."""

    def __init__(self):
        super().__init__()
        self.rows, self.blocks, self.external = [], [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "g" and attrs.get("class") == "row":
            self.rows.append(attrs)
        if tag == "g" and attrs.get("class") == "block":
            self.blocks.append(attrs)
        if attrs.get("src") or not attrs.get("href", "#").startswith("#") or tag in ("link", "iframe"):
            self.external.append(tag)


def race_rows(rows):
    """(action, outcomes) of the rows of both races of the demo, by block."""
    return {
        block: [(r["data-action"], r["data-outcomes"]) for r in rows if r["data-block"] == block]
        for block in ("race line 37", "race line 46")
    }


RACES = {
    "race line 37": [("scan", "terminated"), ("wait", "finished")],  # the wait wins, the scan is cut
    "race line 46": [("scan", "finished"), ("wait", "terminated")],
}


def test_trace_draws_call_sites_grouped_by_block(tmp_path):
    page, image = tmp_path / "demo.html", tmp_path / "demo.svg"
    assert vesk("run", DEMO, "--host", ROVER, "--rate", "200", "--trace", page).returncode == 0
    parser = Rows()
    html = page.read_text()
    parser.feed(html)
    assert parser.external == [] and "<svg" in html and "<style>" in html  # self-contained
    # Every action instance of the demo is on the row of its call site.
    assert sum(int(r["data-instances"]) for r in parser.rows) == 18
    moves = [r for r in parser.rows if r["data-action"] == "move" and r["data-block"] == "parallel line 31"]
    assert [(r["data-line"], r["data-chain"], r["data-instances"]) for r in moves] == [("12", "drive < patrol", "4")]
    assert race_rows(parser.rows) == RACES
    # The move of the patrol and the move of __end share a call site: their labels tell them apart.
    labels = [r["data-label"] for r in parser.rows]
    assert len(set(labels)) == len(labels)
    assert {"move L12 in drive", "move L12 in drive < __end", "say L54 in __end"} <= set(labels)
    assert {b["data-block"]: b["data-rows"] for b in parser.blocks} == {
        "parallel line 31": "4", "race line 37": "2", "race line 46": "2"}
    # A block's rows are contiguous, and each row's label links to its source line, which is there.
    blocks = [r["data-block"] for r in parser.rows if r["data-block"]]
    assert blocks == sorted(blocks, key=blocks.index)
    assert '<a href="#L38">' in html and '<span id="L38">' in html

    assert vesk("run", DEMO, "--host", ROVER, "--rate", "0", "--trace", image).returncode == 0
    svg = ET.parse(image).getroot()
    ns = {"s": "http://www.w3.org/2000/svg"}
    rows = [g.attrib for g in svg.iterfind(".//s:g[@class='row']", ns)]
    assert race_rows(rows) == RACES
    assert svg.find(".//s:style", ns) is not None


def test_dry_run_keeps_the_checks_and_never_touches_the_machine(tmp_path):
    host = write(tmp_path / "untouchable.py", UNTOUCHABLE)
    script = write(tmp_path / "dry.vsk", "use $level;\nuse $broken;\nact 1;\n$level = $level + 1;\nact $level + $broken;\n")
    log = tmp_path / "dry.log"
    real = vesk("run", script, "--host", host, "--rate", "0")
    assert real.returncode == 5 and "the machine was started" in real.stderr
    done = vesk("run", script, "--host", host, "--rate", "0", "--dry", "--passes", "3", "--log", log)
    assert done.returncode == 5  # 8 + nil is a run error: nil is what a failing read gives
    assert log.read_text().splitlines() == [
        "pass 1    generated  act(1) #0  line 3, strand 1",
        "pass 1    unfinished act(1) #0",
        "pass 2    unfinished act(1) #0",
        "pass 3    finished   act(1) #0",
        "pass 4    read       $level 7",
        "pass 4    written    $level 8",
        "pass 4    read       $level 8",
        "pass 4    read       $broken nil",
        "pass 4    raised     line 5, column 5: Right operand must be a number",
        "pass 5    stop       after the run error",
        "pass 5    end        run error in pass 4, stopped: Right operand must be a number",
    ]
    rejected = vesk("run", write(tmp_path / "bad.vsk", "act;\n"), "--host", host, "--dry")
    assert rejected.returncode == 1
    assert rejected.stderr.splitlines()[0] == f"{tmp_path / 'bad.vsk'}:1:1: AssertionError('usage: act VALUE;')"


def test_a_run_error_stops_the_run_so_end_runs(tmp_path):
    script = write(tmp_path / "err.vsk", 'group __end { say "parked"; }\nmove 1;\nmove "far";\n')
    done = vesk("run", script, "--host", ROVER, "--rate", "0", "--log", "-")
    assert done.returncode == 5
    assert "run error in pass 2, stopped: TypeError(\"move needs a finite number, not 'far'\")" in done.stderr
    assert done.stdout.splitlines() == [
        "pass 1    generated  move(1) #0  line 2, strand 1",
        "pass 1    finished   move(1) #0",
        "pass 2    raised     line 3, column 1: TypeError(\"move needs a finite number, not 'far'\")",
        "pass 3    stop       after the run error",
        "parked",  # the host's own output, from __end
        'pass 3    generated  say("parked") #1  line 1, strand 2, in __end',
        'pass 3    finished   say("parked") #1',
        "pass 3    end        run error in pass 2, stopped: TypeError(\"move needs a finite number, not 'far'\")",
    ]


# A host whose action `hold` never finishes and presses Ctrl-C at its first poll. The poll is C
# functions only (any() over a one-shot map), so the KeyboardInterrupt comes right after the pass
# that started it, while the action is in progress: where a user's Ctrl-C between two passes comes.
# Nothing depends on time: the run has no rate (no sleeps), and the Ctrl-C is pressed by the host
# at a known poll, so the stop always finds that action to terminate.
HOLD = f'''
import _thread, functools, signal, sys
sys.path.insert(0, {str(HOSTS)!r})
import raviru, rover

class Held(raviru.Callable):
    def __init__(self):
        self.call = functools.partial(any, map(_thread.interrupt_main, [signal.SIGINT]))

class Hold(raviru.CallableGenerator):
    def check_syntax(self, args):
        pass
    def generate(self, args):
        return Held()

def register(target):
    rover.register(target)
    target.register_callable("hold", Hold())
'''


def test_ctrl_c_stops_the_run_so_end_runs(tmp_path):
    script = write(tmp_path / "forever.vsk", 'group __end { say "parked"; }\nsay "started";\nwhile true { hold 3; }\n')
    host = write(tmp_path / "holding.py", HOLD)
    log = tmp_path / "forever.log"
    proc = subprocess.Popen(
        [*VESK, "run", str(script), "--host", str(host), "--rate", "0", "--log", str(log)],
        env=ENV,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # The test may itself run with SIGINT ignored (as background jobs do); the command must not.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130
    assert out == "started\nparked\n"
    assert "interrupted in pass 2, stopped" in err  # the pass that started `hold`
    lines = log.read_text().splitlines()
    stop = next(i for i, line in enumerate(lines) if line[10:].startswith("stop"))
    # What the stop did: the action in progress is terminated, then __end runs, in the stop's own pass.
    events = [line[10:].split(" #")[0] for line in lines[stop:]]
    assert events == [
        "stop       interrupted",
        "terminated hold(3)",
        'generated  say("parked")',
        'finished   say("parked")',
        events[-1],
    ]
    assert events[-1].startswith("end        interrupted in pass")
    assert len({line[:10] for line in lines[stop:]}) == 1


def installed():
    try:
        return importlib.metadata.distribution("raviru")
    except importlib.metadata.PackageNotFoundError:
        return None


@pytest.mark.skipif(installed() is None, reason="the package is not installed in this environment")
def test_the_installed_package_brings_the_command_and_the_lexer():
    dist = installed()
    points = {(e.group, e.name): e.value for e in dist.entry_points}
    assert points[("console_scripts", "vesk")] == "vesk.cli:main"
    assert points[("pygments.lexers", "vesk")] == "vesk.lexer:VeskLexer"
    files = {str(f) for f in dist.files}
    assert {"vesk/__init__.py", "vesk/cli.py", "vesk/lexer.py"} <= files
    script = Path(sys.executable).with_name("vesk")
    done = subprocess.run([str(script), "check", DEMO, "--host", ROVER], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"{DEMO}: ok\n")
    pygments = pytest.importorskip("pygments.lexers")
    assert type(pygments.get_lexer_by_name("vesk")).__name__ == "VeskLexer"
    assert type(pygments.get_lexer_for_filename("patrol.vsk")).__name__ == "VeskLexer"


# The Pygments lexer.

EVERY_TOKEN = """\
# a comment
use $speed;
group go.to to $x { move $x - 1; }
parallel { go.to to -2.5; beep; }
race { wait 1; yield; }
if not ($speed >= 1) and |$x| != 2 or $x <= 3 { break; } else unless $x < 1 { return; }
while $x > 0 { $x -= 1; } until $x == 0 { $x += 1; }
$y = "dq" + 'sq'; $y *= 2; $y /= 2; $y %= 2; $y ^= 2; $z = 2 * 3 / 4 % 5 ^ 6;
$n = nil; $t = true; $f = false; sequence deadline ! x[1] ünï;
"""


def test_the_lexer_knows_every_token_kind():
    pytest.importorskip("pygments")
    from pygments.token import Comment, Error, Keyword, Name, Number, Operator, Punctuation, String

    from vesk.lexer import VeskLexer

    lexer = VeskLexer()
    tokens = [(t, v) for t, v in lexer.get_tokens(EVERY_TOKEN) if not v.isspace()]
    assert "".join(v for _, v in lexer.get_tokens(EVERY_TOKEN)) == EVERY_TOKEN
    assert not [v for t, v in tokens if t in Error]
    kinds = {}
    for t, v in tokens:
        kinds.setdefault(v, set()).add(t)
    expected = {
        "# a comment": Comment.Single,
        "use": Keyword.Declaration, "group": Keyword.Declaration,
        "$speed": Name.Variable, "$x": Name.Variable,
        "go.to": Name.Function, "move": Name.Function, "beep": Name.Function, "wait": Name.Function,
        "to": Name, "x[1]": Name, "ünï": Name, "!": Name,
        "-2.5": Number, "1": Number, "2": Number,
        '"dq"': String.Double, "'sq'": String.Single,
        "parallel": Keyword, "race": Keyword, "yield": Keyword, "if": Keyword, "else": Keyword,
        "unless": Keyword, "while": Keyword, "until": Keyword, "break": Keyword, "return": Keyword,
        "sequence": Keyword, "deadline": Keyword,
        "not": Operator.Word, "and": Operator.Word, "or": Operator.Word,
        "nil": Keyword.Constant, "true": Keyword.Constant, "false": Keyword.Constant,
        "-": Operator, "+": Operator, "*": Operator, "/": Operator, "%": Operator, "^": Operator,
        "=": Operator, "==": Operator, "!=": Operator, "<": Operator, "<=": Operator, ">": Operator,
        ">=": Operator, "-=": Operator, "+=": Operator, "*=": Operator, "/=": Operator, "%=": Operator,
        "^=": Operator,
        "{": Punctuation, "}": Punctuation, "(": Punctuation, ")": Punctuation, ";": Punctuation,
        "|": Punctuation,
    }
    assert {v: kinds.get(v) for v in expected} == {v: {t} for v, t in expected.items()}


def test_a_saved_run_resumes_where_ctrl_c_left_it(tmp_path):
    script = write(tmp_path / "count.vsk",
                   'group __end { say "parked"; }\nsay "started";\n$i = 0;\nwhile $i < 6 { wait 3; say $i; $i += 1; }\n')
    state = tmp_path / "count.state"
    proc = subprocess.Popen(
        [*VESK, "run", str(script), "--host", ROVER, "--rate", "100", "--save", str(state)],
        env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert proc.stdout.readline() == "started\n"
        assert proc.stdout.readline() == "0\n"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 130
    assert "parked" not in out  # saved, not stopped: __end belongs to the resumed run
    assert "interrupted in pass" in err and "saved" in err
    resumed = vesk("run", "--resume", state, "--host", ROVER, "--rate", "0", "--log", tmp_path / "resumed.log")
    assert resumed.returncode == 0, resumed.stderr
    # Each line once, in order: nothing lost, nothing repeated, __end once at the very end.
    assert ["started", "0", *out.split(), *resumed.stdout.split()] == ["started", "0", "1", "2", "3", "4", "5", "parked"]


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["--resume", "{missing}"], 3, "cannot read"),
        (["--resume", "{junk}"], 3, "Saved state is not a saved Vesk interpreter (magic number)"),
        (["--resume", "{short}"], 3, "Saved state is truncated"),
        (["{script}", "--resume", "{junk}"], 2, "run needs a script or --resume FILE, not both"),
        ([], 2, "run needs a script or --resume FILE, not both"),
    ],
)
def test_resume_errors(tmp_path, args, code, message):
    paths = {
        "missing": tmp_path / "missing.state",
        "junk": write(tmp_path / "junk.state", "say 1;"),
        "short": tmp_path / "short.state",
        "script": write(tmp_path / "s.vsk", "say 1;"),
    }
    paths["short"].write_bytes(b"\x89VESK\r\n\x1a\x01\x00")
    result = vesk("run", *[a.format(**paths) for a in args], "--host", ROVER)
    assert result.returncode == code
    assert message in result.stderr


@pytest.mark.parametrize("source, options, message", [
    ('$s = "x"; while true { $s = $s + $s; }', ["--max-memory", "1M"], "Memory limit of 1048576 bytes reached"),
    ('$s = "x"; while true { $s = $s + $s; }', ["--max-memory", "2mib"], "Memory limit of 2097152 bytes reached"),
    ("$i = 0; while true { $i += 1; }", ["--max-steps", "1000"], "Step limit of 1000 instructions reached"),
])
def test_run_limits_stop_a_runaway_script(tmp_path, source, options, message):
    done = vesk("run", write(tmp_path / "runaway.vsk", source), "--rate", "0", *options)
    assert done.returncode == 5
    assert "run error in pass 1, stopped: [address " in done.stderr and message in done.stderr


# The rover, with a Ctrl-C pressed at the STOP-th poll of a move: while that move is in progress,
# inside the patrol's parallel block. A resumed run (restore_state called) presses nothing.
STOPPER = f'''
import _thread, signal, sys
sys.path.insert(0, {str(HOSTS)!r})
import raviru, rover

STOP = %d
polls, resumed = [0], [False]


class Stopping(raviru.CallableGenerator):
    def __init__(self, inner):
        self.inner = inner

    def check_syntax(self, args):
        return self.inner.check_syntax(args)

    def generate(self, args):
        return self.polled(self.inner.generate(args))

    def resume(self, args, saved):
        return self.polled(self.inner.resume(args, saved))

    def polled(self, move):
        call = move.call

        def counted():
            polls[0] += 1
            if polls[0] == STOP and not resumed[0]:
                _thread.interrupt_main(signal.SIGINT)
            return call()

        move.call = counted
        return move


class Swap:
    def __init__(self, target):
        self.target = target

    def register_callable(self, name, generator):
        self.target.register_callable(name, Stopping(generator) if name == "move" else generator)

    def register_property(self, name, prop):
        self.target.register_property(name, prop)


def register(target):
    return rover.register(Swap(target))


save_state = rover.save_state


def restore_state(made, saved):
    resumed[0] = True
    rover.restore_state(made, saved)
'''


def interruptible(*args):
    return subprocess.run([*VESK, *map(str, args)], capture_output=True, text=True, timeout=60, env=ENV,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


@pytest.mark.parametrize("stop, saved_after", [(1, 2), (5, 7)])
def test_a_resumed_run_joins_up_with_the_saved_one(tmp_path, stop, saved_after):
    host = write(tmp_path / "stopper.py", STOPPER % stop)
    state, first_log, second_log, page = (tmp_path / n for n in ("demo.run", "first.log", "second.log", "demo.html"))
    first = interruptible("run", DEMO, "--host", host, "--rate", "0", "--save", state, "--log", first_log)
    assert first.returncode == 130, first.stderr
    assert f"interrupted in pass {saved_after}, saved" in first.stderr

    second = vesk("run", "--resume", state, "--host", host, "--rate", "0", "--log", second_log, "--trace", page,
                  "--watch")
    assert second.returncode == 0, second.stderr
    assert "finished after 26 passes" in second.stderr
    # Numbered on: without the saved log's `end` and the resumed actions announced again, the two
    # logs are the log of the run that was never interrupted.
    before, after = first_log.read_text().splitlines(), second_log.read_text().splitlines()
    resumed = [line for line in after if line[10:].startswith("resumed ")]
    assert resumed and all(line.startswith(f"pass {saved_after + 1} ") for line in resumed)
    assert before[-1].startswith(f"pass {saved_after}    end ")
    joined = before[:-1] + [line for line in after if line not in resumed]
    assert joined == (HOSTS / "demo.log").read_text().splitlines()
    # The rover came back as it was saved (its battery too), and the program's output joins up.
    printed = [line for line in second.stdout.splitlines() if not line.startswith(("pass ", " "))]
    assert first.stdout.splitlines() + printed == ["battery 100 at 0", "beep", "scan cut short", "found: true",
                                                    "parked at 0 with battery 87"]
    # The watch and the timeline of the resumed run show its script, from where the saved one stopped.
    assert second.stdout.startswith(f"pass {saved_after + 1}\n")
    assert " | parallel {" in second.stdout or " | race {" in second.stdout
    html = page.read_text()
    assert f"passes {saved_after + 1}-26 (resumed after pass {saved_after})" in html
    assert f'data-first-pass="{saved_after + 1}"' in html and '<span id="L38">' in html


@pytest.fixture(scope="module")
def saved_run(tmp_path_factory):
    """A run saved by --save at its run error: `move "far"` fails every time it is resumed."""
    folder = tmp_path_factory.mktemp("saved")
    script = write(folder / "far.vsk", 'say "near";\nmove "far";\n')
    state = folder / "far.run"
    done = vesk("run", script, "--host", ROVER, "--rate", "0", "--save", state)
    assert done.returncode == 5 and "saved" in done.stderr, done.stderr
    return state.read_bytes()


@pytest.mark.parametrize(
    "damage, options, code, message",
    [
        (lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:], [], 3,
         "vesk: cannot resume '{state}': the saved run is damaged (checksum)"),
        (lambda b: b[:-1], [], 3, "vesk: cannot resume '{state}': the saved run is truncated"),
        (lambda b: b + b"\0", [], 3, "vesk: cannot resume '{state}': the saved run is damaged (length)"),
        (lambda b: b[:8] + b"\x07\0\0\0" + b[12:], [], 3, "the saved run is of a newer format (version 7;"),
        (lambda b: b, ["--dry"], 2, "vesk: {state} is a real run: resume it without --dry"),
        # Its place is shown in the script saved with it, under the script's own name.
        (lambda b: b, [], 5, "far.vsk:2:1: TypeError(\"move needs a finite number, not 'far'\")"),
        (lambda b: b, ["--host", "{other}"], 5,
         "vesk: warning: {state} holds the state of host module 'rover', which no host module here restores"),
    ],
)
def test_a_saved_run_resumes_only_whole(tmp_path, saved_run, damage, options, code, message):
    state = tmp_path / "far.run"
    state.write_bytes(damage(saved_run))
    other = write(tmp_path / "other.py",
                  f"import sys\nsys.path.insert(0, {str(HOSTS)!r})\nfrom rover import register\n")
    names = {"state": state, "other": other}
    host = [] if "--host" in options else ["--host", ROVER]
    done = vesk("run", "--resume", state, *host, "--rate", "0", *(str(o).format(**names) for o in options))
    assert done.returncode == code, done.stderr
    assert message.format(**names) in done.stderr


def test_a_state_saved_by_an_earlier_version_still_resumes(tmp_path):
    # Earlier versions wrote the interpreter's saved state alone.
    rover = load_host(ROVER)
    compiler = raviru.Compiler()
    rover.register(compiler)
    assert compiler.compile('wait 3;\nsay "done";\n')
    interpreter = compiler.into_interpreter()
    interpreter.run()
    state = tmp_path / "old.state"
    state.write_bytes(interpreter.save())
    done = vesk("run", "--resume", state, "--host", ROVER, "--rate", "0", "--log", "-")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == ["pass 1    generated  wait(3) #0  line 1, strand 1",
                                            "pass 1    unfinished wait(3) #0"]
    assert "done" in done.stdout


def test_save_writes_a_regular_file_and_through_a_symbolic_link(tmp_path):
    script = write(tmp_path / "far.vsk", 'move "far";\n')
    folder, fifo = tmp_path / "folder", tmp_path / "fifo"
    folder.mkdir()
    os.mkfifo(fifo)
    for target, why in ((folder, "it is a directory, not a regular file"), (fifo, "it is a FIFO, not a regular file"),
                        (tmp_path / "none" / "x.run", "no such folder")):
        done = vesk("run", script, "--host", ROVER, "--save", target)
        # Refused before the run: nothing ran, and what was there is still there.
        assert (done.returncode, done.stdout) == (3, ""), done.stderr
        assert done.stderr == f"vesk: cannot write '{target}': {why}\n"
    assert folder.is_dir() and fifo.is_fifo()

    saved, link = tmp_path / "runs" / "far.run", tmp_path / "latest.run"
    saved.parent.mkdir()
    saved.write_text("an older run")
    saved.chmod(0o640)
    link.symlink_to(saved)
    done = vesk("run", script, "--host", ROVER, "--rate", "0", "--save", link)
    assert done.returncode == 5 and "saved" in done.stderr, done.stderr
    assert link.is_symlink() and os.readlink(link) == str(saved)
    assert saved.read_bytes().startswith(b"\x89VRUN\r\n\x1a") and (saved.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in saved.parent.iterdir()) == ["far.run"]  # no temporary file left


@pytest.mark.parametrize("args", [["run", "/dev/zero"], ["run", "--resume", "/dev/zero"], ["check", "{fifo}"],
                                  ["run", "{folder}"]])
def test_only_regular_files_are_read(tmp_path, args):
    fifo, folder = tmp_path / "fifo", tmp_path / "folder"
    os.mkfifo(fifo)
    folder.mkdir()
    args = [a.format(fifo=fifo, folder=folder) for a in args]
    done = vesk(*args, "--host", ROVER)  # neither reads forever nor waits for a writer
    assert done.returncode == 3
    assert done.stderr.startswith(f"vesk: cannot read '{args[-1]}': it is a ") and "not a regular file" in done.stderr


@pytest.mark.parametrize("option, value, message", [
    ("--max-memory", "99999999999999999999G", "argument --max-memory: '99999999999999999999G' is too large"),
    ("--max-memory", "18446744073709551616", "argument --max-memory: '18446744073709551616' is too large"),
    ("--max-steps", "99999999999999999999999", "argument --max-steps: '99999999999999999999999' is too large"),
    ("--max-steps", "0", "argument --max-steps: '0' would stop the run before it starts"),
    ("--max-memory", "0K", "argument --max-memory: '0K' would stop the run before it starts"),
    ("--rate", "nan", "argument --rate: not a rate: 'nan'"),
    ("--rate", "inf", "argument --rate: not a rate: 'inf'"),
])
def test_numbers_out_of_range_are_a_bad_command_line(option, value, message):
    done = vesk("run", DEMO, "--host", ROVER, option, value)
    assert (done.returncode, done.stdout) == (2, "")
    assert len(done.stderr.splitlines()) == 1 and message in done.stderr
    # The largest limits are limits still.
    assert vesk("run", DEMO, "--host", ROVER, "--rate", "0", "--max-steps", str(2**64 - 1),
                "--max-memory", str(2**64 - 1)).returncode == 0


# Wide characters, emoji, combining marks and tabs before and inside the marked text: the marker
# stands under the mistake as a terminal draws the line (two cells for 名, 前 and 😀, none for
# the accents, a tab to the next multiple of 8 counted from the line's start, gutter included).
WIDE = '$\u540d\u524d = "\U0001F600"; say $x;\n$e = "e\u0301\u0301"; say $y;\n$\u540d = 1;\tsay $\u540d\u524d + $z\t;\n'
WIDE_REPORT = """\
{path}:1:16: Variable 'x' used before it was declared
 1 | $\u540d\u524d = "\U0001F600"; say $x;
   | """ + " " * 18 + """^^
{path}:2:17: Variable 'y' used before it was declared
 2 | $e = "e\u0301\u0301"; say $y;
   | """ + " " * 14 + """^^
{path}:3:19: Variable 'z' used before it was declared
 3 | $\u540d = 1;\tsay $\u540d\u524d + $z\t;
   | """ + " " * 8 + "\t" + " " * 12 + """^^
"""


def test_check_places_the_marker_by_display_width(tmp_path):
    script = write(tmp_path / "wide.vsk", WIDE)
    done = vesk("check", script, "--host", ROVER)
    assert done.returncode == 1
    assert done.stderr == WIDE_REPORT.format(path=script)


def test_the_live_watch_fits_the_terminal_and_leaves_the_output():
    pytest.importorskip("rich")
    import io

    from rich.console import Console

    from vesk.watch import Watch

    source = "group w { wait 3; }\nparallel { " + "w; " * 30 + "}\nsay \"done\";\n"
    rover = load_host(ROVER)
    compiler = raviru.Compiler()
    rover.register(compiler)
    assert compiler.compile(source)
    interpreter = compiler.into_interpreter()
    screen = io.StringIO()
    console = Console(file=screen, width=80, height=14, force_terminal=True, color_system=None)
    watch = Watch(source, live=True, console=console)
    interpreter.run()
    watch.after_pass(interpreter)
    frame = screen.getvalue()
    lines = [line for line in frame.split("\n") if "│" in line]
    # 31 strands and a bracket do not fit in 14 lines: the last line of the panel counts the rest,
    # and a strand's line too long for its panel ends in an ellipsis instead of wrapping.
    assert len(frame.split("\n")) <= 14
    assert any("\u2026 22 more strands" in line for line in lines)
    assert any("#2  waiting   line 1  wait(3)" in line and "\u2026" in line for line in lines)
    while interpreter.run():
        watch.after_pass(interpreter)
    watch.close()
    # Taken off the screen when the run is over: after the last frame, only erasing.
    last = screen.getvalue()[len(frame):]
    assert "╰" not in last[last.rindex("╰") + 1:] and last.rstrip().endswith("\x1b[2K")



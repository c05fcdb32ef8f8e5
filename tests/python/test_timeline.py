"""The timeline of long and failing runs, and the page as a browser draws it (headless Chromium).

The browser tests need Debian's `chromium`; scripts/test.sh installs it, and sets
VESK_REQUIRE_CHROMIUM so that a missing browser fails the run there instead of skipping.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest
from html import unescape
import raviru

ROOT = Path(__file__).resolve().parents[2]
SOURCE = str(ROOT / "python")
if SOURCE not in sys.path:
    sys.path.insert(0, SOURCE)

from vesk import running, timeline  # noqa: E402
from vesk.record import Recorder  # noqa: E402

HOSTS = ROOT / "examples" / "hosts"


class Tick(raviru.Callable):
    def __init__(self, polls):
        self.left = polls

    def call(self):
        self.left -= 1
        return self.left <= 0


class Ticks(raviru.CallableGenerator):
    """`tick N`: done at its N-th poll; `tick 0` raises."""

    def generate(self, args):
        if args[0] == 0:
            raise RuntimeError("jammed")
        return Tick(int(args[0]))

    def check_syntax(self, args):
        pass


# 4,000 rounds of five passes each (a parallel of two, a race of two, one idle wait) and a few
# long idle stretches: 20,000 passes and 16,000 action instances.
LONG = """\
$i = 0;
while $i < 4000 {
    parallel { tick 2; tick 3; }
    race { tick 2; tick 5; }
    if $i % 1000 == 0 {
        tick 400;
    }
    $i += 1;
}
"""

FAILING = """\
tick 3;
parallel {
    tick 2;
    tick 0;
}
"""


def record(source):
    compiler = raviru.Compiler()
    compiler.register_callable("tick", Ticks())
    assert compiler.compile(source), compiler.errors
    rec = Recorder()
    outcome = running.run(compiler.into_interpreter(), rec)
    return rec, outcome


@pytest.fixture(scope="module")
def long_run():
    rec, outcome = record(LONG)
    assert outcome.how == running.FINISHED
    return rec


def test_a_long_run_makes_a_small_page(long_run, tmp_path):
    rec = long_run
    assert rec.step > 20_000 and len(rec.instances) == 16_004
    page = timeline.html(rec, "long", LONG)
    assert len(page.encode()) < 2_000_000
    # One row per call site, whatever the length of the run; a path per outcome on each row.
    rows = re.findall(r'<g class="row" ([^>]*)>', page)
    assert len(rows) == 5
    assert len(re.findall(r'<path class="bar ', page)) <= 4 * len(rows)
    # The idle passes of the long waits are merged: fewer columns than passes.
    columns = int(re.search(r'data-columns="(\d+)"', page).group(1))
    assert columns < rec.step - 1000
    assert len(re.findall(r'class="idle"', page)) == 4  # the four 400-pass waits
    (tmp_path / "long.html").write_text(page, encoding="utf-8")


def test_the_pass_of_a_run_error_is_marked_with_its_position():
    rec, outcome = record(FAILING)
    assert outcome.how == running.FAILED
    page = timeline.html(rec, "failing", FAILING)
    assert '<g class="run-error" data-pass="4" data-line="4">' in page
    assert "Run error in pass 4, at line 4, column 5:" in page
    # `tick 0` raised in generate(): a bar of its own row, not only the mark across the drawing.
    outcomes = dict(re.findall(r'<g class="row" data-action="tick" data-line="(\d)"[^>]*data-outcomes="([^"]*)"', page))
    assert outcomes == {"1": "finished", "3": "terminated", "4": "raised"}
    raised = [i for i in rec.instances if i.outcome == "terminated"]
    assert [(i.name, i.args, i.line) for i in raised] == [("tick", (2.0,), 3)]  # stopped by the error


@pytest.mark.parametrize("rate", [10, 0], ids=["paced", "unpaced"])
def test_wall_times_are_shown_where_they_tell_passes_apart(rate):
    now = [0.0]

    def sleep(seconds):
        now[0] += seconds

    compiler = raviru.Compiler()
    compiler.register_callable("tick", Ticks())
    assert compiler.compile("tick 3;\nparallel { tick 2; tick 4; }\n")
    rec = Recorder(clock=lambda: now[0])
    running.run(compiler.into_interpreter(), rec, rate=rate, clock=lambda: now[0], sleep=sleep)
    drawing = timeline.svg(rec)
    passes = dict(re.findall(rf'class="axis" x="([\d.]+)" y="{timeline.TOP - 26}">(\d+)<', drawing))
    shown = dict(re.findall(rf'class="axis" x="([\d.]+)" y="{timeline.TOP - 12}">([\d.]+s)<', drawing))
    # Paced, each pass is labelled with the time it started; without pauses every pass starts at
    # the same hundredth (and thousandth), so the axis gives passes only.
    assert len(passes) >= 2
    assert shown == ({x: f"{(int(n) - 1) / rate:.2f}s" for x, n in passes.items()} if rate else {})
    assert ("wall time" in drawing) == bool(rate)


def chromium():
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found is None:
        if os.environ.get("VESK_REQUIRE_CHROMIUM"):
            pytest.fail("chromium is missing although scripts/test.sh installed it")
        pytest.skip("Debian's chromium is not installed (scripts/test.sh installs it with apt-get)")
    return found


def browse(page: Path, *args):
    # The browser must not inherit the sanitizer runtime the tests may run under.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")}
    done = subprocess.run(
        [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", *args, page.as_uri()],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def body_of(dom):
    return dict(re.findall(r'data-(\w+)="([^"]*)"', re.search(r"<body[^>]*>", dom).group(0)))


def test_the_demo_page_in_headless_chromium(tmp_path):
    page = tmp_path / "demo.html"
    from vesk.cli import main

    assert main(["run", str(HOSTS / "demo.vsk"), "--host", str(HOSTS / "rover.py"), "--rate", "0",
                 "--trace", str(page)]) == 0
    dom = browse(page, "--dump-dom", "--window-size=1400,900")
    body = body_of(dom)
    # The page's script ran: it found every call site and no two labels overlap once laid out.
    assert (body["drawn"], body["rows"], body["overlaps"]) == ("yes", "13", "0")
    assert '<div class="overview" style="display: none;">' in dom  # it all fits: no overview
    shot = tmp_path / "demo.png"
    browse(page, f"--screenshot={shot}", "--window-size=1400,900")
    head = shot.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (1400, 900)


# Scrolls the drawing to its far end, then clicks a quarter of the way along the overview, and
# notes where the row labels and the overview's frame are after each.
PROBE = """<script>
(function () {
  const scroll = document.querySelector(".scroll"), pin = document.querySelector("svg.vesk-pin");
  const overview = document.querySelector("svg.vesk-overview"), frame = overview.querySelector(".view");
  const b = document.body.dataset;
  const at = () => parseFloat(frame.getAttribute("x")) + parseFloat(frame.getAttribute("width")) / 2;
  scroll.scrollLeft = scroll.scrollWidth;
  scroll.dispatchEvent(new Event("scroll"));
  b.scrolled = String(scroll.scrollLeft > 10000);
  b.pinned = String(Math.round(pin.getBoundingClientRect().left - scroll.getBoundingClientRect().left));
  b.frameend = String(Math.round(parseFloat(frame.getAttribute("x")) + parseFloat(frame.getAttribute("width"))));
  const box = overview.getBoundingClientRect();
  overview.dispatchEvent(new MouseEvent("click", {clientX: box.left + box.width / 4, clientY: box.top + 2}));
  b.frameat = String(Math.round(at()));
})();
</script></body>"""


def test_a_long_run_page_in_headless_chromium(long_run, tmp_path):
    page = tmp_path / "long.html"
    page.write_text(timeline.html(long_run, "long", LONG).replace("</body>", PROBE), encoding="utf-8")
    body = body_of(browse(page, "--dump-dom"))
    assert (body["drawn"], body["rows"], body["overlaps"]) == ("yes", "5", "0")
    # Scrolled to the last passes, the row labels are still at the left edge (inside its border),
    # and the overview frames the end of the run; a click on the overview goes where it points.
    assert (body["scrolled"], body["pinned"], body["frameend"]) == ("true", "1", "1000")
    assert abs(int(body["frameat"]) - 250) <= 2


def test_rows_that_would_read_the_same_show_their_whole_chain():
    rec, _ = record("group a { tick 1; }\ngroup b { a; }\ngroup c { a; }\nb;\nc;\na;\n")
    labels = [unescape(label) for label in re.findall(r'data-label="([^"]*)"', timeline.svg(rec))]
    assert labels == ["tick L1 in a < b", "tick L1 in a < c", "tick L1 in a"]

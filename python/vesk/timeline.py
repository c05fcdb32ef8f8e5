"""The timeline of a recorded run, as a self-contained HTML page or SVG image.

One row per call site: an action called from one source line through one chain of groups. Every
instance that call made is a bar on that row, from the pass it was generated in to the pass it
finished in, was terminated in (a race it lost, or a stop) or raised in, coloured by that outcome;
all bars of one outcome on a row are one SVG path, so a long run costs a few bytes per bar and
the page stays small. Rows are grouped under the parallel or race block they run in (a bracket
on the left names it). Below them one row per property, with a mark for every read and write.

Passes in which nothing happened are merged into a narrow gap, so the columns go to the passes
that matter. The top axis gives pass numbers and wall times, labelled only where there is room.
The pass of a run error is marked and the error shown with its position.

The HTML page adds the script's source: a row's label links to its line, and hovering a bar shows
the instance, its passes, its line, strand and group chain (from data embedded in the page).
"""

from __future__ import annotations

import json
from bisect import bisect_right
from dataclasses import dataclass, field
from html import escape

from vesk.record import END, FINISHED, RAISED, RUNNING, TERMINATED, Recorder

ROW = 22
TOP = 52
PAD = 12
GAP = 6  # the width of a run of merged idle passes
CHAR = 7.2  # the advance of one character of the labels' monospace font
AXIS_SPACING = 72  # the least distance between two axis labels
MAX_LABEL = 40  # characters of a row label, past which it is cut with an ellipsis

OUTCOMES = (FINISHED, TERMINATED, RAISED, RUNNING)

STYLE = """
svg.vesk-timeline { font: 12px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
svg.vesk-timeline .label { fill: #222; }
svg.vesk-timeline a .label { fill: #1a4fa0; }
svg.vesk-timeline .block-label { fill: #555; font-size: 11px; }
svg.vesk-timeline .bracket { fill: none; stroke: #888; stroke-width: 1.5; }
svg.vesk-timeline .axis { fill: #555; font-size: 11px; }
svg.vesk-timeline .grid { stroke: #e4e4e4; stroke-width: 1; }
svg.vesk-timeline .idle { fill: #eee; }
svg.vesk-timeline .band { fill: #f6f6f6; }
svg.vesk-timeline .stop { fill: #fde8e8; }
svg.vesk-timeline .error { stroke: #c00; stroke-width: 2; }
svg.vesk-timeline .error-label { fill: #c00; font-size: 11px; }
svg.vesk-timeline .finished { fill: #5cb85c; }
svg.vesk-timeline .terminated { fill: #f0ad4e; }
svg.vesk-timeline .raised { fill: #d9534f; }
svg.vesk-timeline .running { fill: #b0b0b0; }
svg.vesk-timeline .read { fill: #5b8def; }
svg.vesk-timeline .written { fill: #8e44ad; }
"""

PAGE_STYLE = """
body { font: 14px system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px 0; }
p.summary { margin: 0 0 12px 0; color: #444; }
p.run-error { color: #a00; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; border-radius: 2px; }
.scroll { overflow-x: auto; border: 1px solid #ddd; margin: 12px 0; position: relative; display: grid; }
.scroll > svg { grid-area: 1 / 1; }
/* The row labels, drawn again over the drawing's own and held at the left edge while it scrolls. */
.scroll > svg.vesk-pin { position: sticky; left: 0; z-index: 1; justify-self: start; align-self: start;
                         box-shadow: 2px 0 3px rgba(0, 0, 0, 0.08); }
svg.vesk-pin { font: 12px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
svg.vesk-pin .pin-ground { fill: #fff; }
svg.vesk-pin .band { fill: #f6f6f6; }
svg.vesk-pin .label { fill: #222; }
svg.vesk-pin a .label { fill: #1a4fa0; }
svg.vesk-pin .block-label { fill: #555; font-size: 11px; }
svg.vesk-pin .bracket { fill: none; stroke: #888; stroke-width: 1.5; }
svg.vesk-pin .axis { fill: #555; font-size: 11px; }
div.overview { margin: 12px 0 0 0; }
svg.vesk-overview { display: block; border: 1px solid #ddd; cursor: pointer; }
svg.vesk-overview .ground { fill: #fafafa; }
svg.vesk-overview .finished { fill: #5cb85c; }
svg.vesk-overview .terminated { fill: #f0ad4e; }
svg.vesk-overview .raised { fill: #d9534f; }
svg.vesk-overview .running { fill: #b0b0b0; }
svg.vesk-overview .error { fill: #c00; }
svg.vesk-overview .view { fill: rgba(26, 79, 160, 0.08); stroke: #1a4fa0; stroke-width: 1.5;
                          vector-effect: non-scaling-stroke; }
.overview-axis { display: flex; justify-content: space-between; font: 11px ui-monospace, monospace; color: #555; }
#tip { position: fixed; display: none; background: #222; color: #fff; padding: 6px 8px; border-radius: 4px;
       font: 12px ui-monospace, monospace; white-space: pre; pointer-events: none; z-index: 2; }
pre.source { font: 12px ui-monospace, monospace; border: 1px solid #ddd; padding: 8px 0; }
pre.source span { display: block; padding: 0 12px; }
pre.source span:target, pre.source span.hit { background: #fff3b0; }
pre.source b { display: inline-block; width: 4em; color: #999; font-weight: normal; }
"""

COLOURS = {FINISHED: "#5cb85c", TERMINATED: "#f0ad4e", RAISED: "#d9534f", RUNNING: "#b0b0b0"}
MEANING = {
    FINISHED: "finished",
    TERMINATED: "terminated (lost a race, or stopped)",
    RAISED: "raised an error",
    RUNNING: "still running at the end",
}

# Shows the details of the bar under the pointer, ties the overview to the drawing's scrolling, and
# checks in the browser that no two labels overlap (a headless browser test reads the outcome from
# the body's data attributes).
SCRIPT = """
(function () {
  const data = JSON.parse(document.getElementById("vesk-data").textContent);
  const svg = document.querySelector("svg.vesk-timeline");
  const tip = document.getElementById("tip");
  const outcomes = ["finished", "terminated", "raised", "running"];
  function find(row, x) {
    const bars = row.bars;
    let lo = 0, hi = bars.length - 1, found = null;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (bars[mid][0] <= x) { found = bars[mid]; lo = mid + 1; } else { hi = mid - 1; }
    }
    return found && x <= found[0] + found[1] + 1 ? found : null;
  }
  function text(row, bar) {
    const [x, w, number, start, end, outcome, strand, args, detail] = bar;
    return row.action + "(" + args + ")" + (number === null ? "" : " #" + number) + ": " + outcomes[outcome] +
      (detail ? "\\n" + detail : "") +
      "\\npasses " + start + "-" + end + "\\nline " + (row.line ?? "?") + ", strand " + strand +
      (row.chain.length ? "\\ngroups: " + row.chain.join(" < ") : "") +
      (row.block ? "\\nin " + row.block : "");
  }
  svg.addEventListener("mousemove", function (ev) {
    const box = svg.getBoundingClientRect();
    const x = ev.clientX - box.left, y = ev.clientY - box.top;
    const row = data.rows[Math.floor((y - data.top) / data.row)];
    const bar = row && find(row, x);
    if (!bar) { tip.style.display = "none"; return; }
    tip.textContent = text(row, bar);
    tip.style.left = (ev.clientX + 14) + "px";
    tip.style.top = (ev.clientY + 14) + "px";
    tip.style.display = "block";
  });
  svg.addEventListener("mouseleave", function () { tip.style.display = "none"; });
  svg.addEventListener("click", function (ev) {
    const box = svg.getBoundingClientRect();
    const row = data.rows[Math.floor((ev.clientY - box.top - data.top) / data.row)];
    if (row && row.line) location.hash = "L" + row.line;
  });
  // The overview: its frame shows which passes the drawing shows; a click brings others into view.
  const scroll = svg.parentNode;
  const overview = document.querySelector("svg.vesk-overview");
  const frame = overview.querySelector(".view");
  const scale = parseFloat(overview.dataset.scale);
  const across = overview.viewBox.baseVal.width;
  function place() {
    const shown = scroll.clientWidth - data.left;  // the labels cover the rest
    const x = Math.min(scroll.scrollLeft * scale, across - 2);
    frame.setAttribute("x", String(x));
    frame.setAttribute("width", String(Math.max(Math.min(shown * scale, across - x), 2)));
  }
  overview.addEventListener("click", function (ev) {
    const box = overview.getBoundingClientRect();
    const at = (ev.clientX - box.left) / box.width * across / scale;
    scroll.scrollLeft = at - (scroll.clientWidth - data.left) / 2;
    place();
  });
  scroll.addEventListener("scroll", place);
  window.addEventListener("resize", place);
  // A drawing that fits in the window needs no overview.
  if (scroll.scrollWidth <= scroll.clientWidth) overview.parentNode.style.display = "none";
  place();
  svg.getBoundingClientRect();  // lays the page out: the time so far is what drawing it took
  document.body.dataset.ms = String(Math.round(performance.now()));
  const labels = Array.from(svg.querySelectorAll("text")).map(t => t.getBBox());
  let overlaps = 0;
  for (let i = 0; i < labels.length; i++)
    for (let j = i + 1; j < labels.length; j++) {
      const a = labels[i], b = labels[j];
      if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height) overlaps++;
    }
  document.body.dataset.rows = String(data.rows.length);
  document.body.dataset.overlaps = String(overlaps);
  document.body.dataset.drawn = "yes";
})();
"""


def _seconds(t: float | None) -> str:
    return "?" if t is None else f"{t:.3f} s"


def _cut(text: str, chars: int) -> str:
    return text if len(text) <= chars else text[: max(chars - 1, 0)] + "\u2026"


@dataclass
class Columns:
    """Where each pass is drawn: passes with events get a column each, idle runs a narrow gap."""

    left: float
    col: float
    starts: list[int] = field(default_factory=list)  # the first pass of each column or gap, ascending
    xs: list[float] = field(default_factory=list)  # its x
    widths: list[float] = field(default_factory=list)
    gaps: list[tuple[int, int, float]] = field(default_factory=list)  # first, last pass, x
    width: float = 0.0

    @classmethod
    def lay_out(cls, busy: set[int], steps: int, left: float, first: int = 1) -> Columns:
        """Columns for the passes from `first` (later than 1 for a resumed run) to `steps`."""
        busy = sorted(p for p in busy if first <= p <= steps)
        col = min(max(1200 / max(len(busy), 1), 1.0), 28.0)
        c = cls(left, col)
        x = left
        previous = first - 1
        for p in busy:
            if p > previous + 1:
                c.starts.append(previous + 1)
                c.xs.append(x)
                c.widths.append(GAP)
                c.gaps.append((previous + 1, p - 1, x))
                x += GAP
            c.starts.append(p)
            c.xs.append(x)
            c.widths.append(col)
            x += col
            previous = p
        c.width = x - left
        return c

    def at(self, step: int) -> tuple[float, float]:
        """The x and width of the column or gap holding `step`."""
        i = max(bisect_right(self.starts, step) - 1, 0)
        return self.xs[i], self.widths[i]

    def span(self, first: int, last: int) -> tuple[float, float]:
        x0, _ = self.at(first)
        x1, w1 = self.at(last)
        return x0, max(x1 + w1 - x0 - 1, 1.0)


@dataclass
class Row:
    action: str
    line: int | None
    column: int | None
    chain: tuple[str, ...]
    block: str  # the label of the block site, or ""
    instances: list = field(default_factory=list)
    with_column: bool = False  # the same action is called at another column of the same line
    full_chain: bool = False  # another row would have the same label: the whole chain tells them apart

    @property
    def label(self) -> str:
        at = f"L{self.line}" if self.line is not None else "L?"
        if self.with_column and self.column is not None:
            at += f":{self.column}"
        chain = self.chain
        if not self.full_chain and len(chain) > 1:
            # The innermost group says where; __end, when it ran the call, says when.
            chain = chain[:1] + ((("\u2026",) if len(chain) > 2 else ()) + (END,) if chain[-1] == END else ())
        inside = f" in {' < '.join(chain)}" if chain else ""
        return f"{self.action} {at}{inside}"


def _block_label(block) -> str:
    at = f"line {block.line}" if block.line is not None else "line ?"
    inside = f" in {' < '.join(block.chain)}" if block.chain else ""
    return f"{block.mode} {at}{inside}"


def _rows(rec: Recorder) -> list[Row]:
    """The call sites, grouped by the block site they run in, in order of first use."""
    blocks = {b.number: _block_label(b) for b in rec.blocks}
    rows: dict[tuple, Row] = {}
    for inst in rec.instances:
        block = blocks.get(inst.block, "") if inst.block is not None else ""
        key = (block, inst.name, inst.line, inst.column, inst.chain)
        row = rows.get(key)
        if row is None:
            row = rows[key] = Row(inst.name, inst.line, inst.column, inst.chain, block)
        row.instances.append(inst)
    lines: dict = {}
    for row in rows.values():
        lines.setdefault((row.action, row.line), set()).add(row.column)
    for row in rows.values():
        row.with_column = len(lines[(row.action, row.line)]) > 1
    labels: dict = {}
    for row in rows.values():
        labels.setdefault(row.label, set()).add(row.chain)
    for row in rows.values():
        row.full_chain = len(labels[row.label]) > 1
    # In order of first use, except that the rows of one block site stay together.
    order: dict = {}
    for row in rows.values():
        order.setdefault(row.block or id(row), len(order))
    return sorted(rows.values(), key=lambda r: order[r.block or id(r)])


def _busy(rec: Recorder) -> set[int]:
    first = rec.first_step
    busy = {first, max(rec.step, first)}
    for inst in rec.instances:
        busy.add(max(inst.start, first))
        if inst.end is not None:
            busy.add(inst.end)
    busy.update(e.step for e in rec.properties)
    busy.update(b.step for b in rec.blocks)
    if rec.stop_step is not None:
        busy.add(rec.stop_step)
    if rec.error is not None:
        busy.add(rec.error.step)
    return busy


def _layout(rec: Recorder):
    rows = _rows(rec)
    names = sorted({e.name for e in rec.properties})
    blocks = [r.block for r in rows if r.block]
    block_w = min(max((len(b) for b in blocks), default=0), MAX_LABEL) * CHAR + (PAD if blocks else 0)
    labels = [r.label for r in rows] + [f"${n}" for n in names]
    label_w = min(max((len(s) for s in labels), default=8), MAX_LABEL) * CHAR
    left = PAD + block_w + label_w + PAD
    steps = max(rec.step, rec.first_step)
    return rows, names, block_w, left, Columns.lay_out(_busy(rec), steps, left, rec.first_step)


def svg(rec: Recorder, title: str = "", data: dict | None = None) -> str:
    """The timeline as one standalone SVG element (with its own style). When `data` is given it is
    filled with what the page's script needs to explain the bars, and with what the page needs
    to keep the labels in view (`pin`) and to draw the overview (`overview`)."""
    rows, names, block_w, left, cols = _layout(rec)
    first = rec.first_step
    steps = max(rec.step, first)
    count = len(rows) + len(names)
    width = int(left + cols.width + PAD)
    height = int(TOP + max(count, 1) * ROW + PAD)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="vesk-timeline" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" role="img" data-passes="{steps}" data-first-pass="{first}" '
        f'data-columns="{len(cols.starts)}">',
        f"<title>{escape(title or 'Vesk run')}</title>",
        f"<style>{STYLE}</style>",
    ]
    # What stays in view while the bars scroll by: the bands, brackets and labels of the rows.
    pin = [f'<rect class="pin-ground" x="0" y="0" width="{left - PAD / 2:.1f}" height="{height}"/>']
    for r in range(1, count, 2):
        out.append(f'<rect class="band" x="0" y="{TOP + r * ROW}" width="{width}" height="{ROW}"/>')
        pin.append(f'<rect class="band" x="0" y="{TOP + r * ROW}" width="{left - PAD / 2:.1f}" height="{ROW}"/>')
    body = max(count, 1) * ROW
    for gap_first, gap_last, x in cols.gaps:
        n = gap_last - gap_first + 1
        out.append(
            f'<rect class="idle" x="{x:.1f}" y="{TOP - 4}" width="{GAP}" height="{body + 4}">'
            f"<title>{n} idle pass{'' if n == 1 else 'es'}: {gap_first}-{gap_last}</title></rect>"
        )
    if rec.stop_step is not None:
        x, w = cols.at(rec.stop_step)
        out.append(
            f'<rect class="stop" x="{x:.1f}" y="{TOP - 4}" width="{w:.1f}" height="{body + 4}">'
            f"<title>stop() in pass {rec.stop_step}</title></rect>"
        )
    pin.extend(_axis(out, rec, cols, height))

    # Blocks: a bracket over the rows of each block site, named on its first row.
    r = 0
    while r < len(rows):
        block = rows[r].block
        end = r
        while end + 1 < len(rows) and rows[end + 1].block == block:
            end += 1
        if block:
            y0, y1 = TOP + r * ROW + 3, TOP + (end + 1) * ROW - 3
            bx = PAD + block_w - PAD / 2
            drawn = (
                f'<path class="bracket" d="M{bx + 4:.1f} {y0}h-4V{y1}h4"/>'
                f'<text class="block-label" x="{PAD}" y="{y0 + 12}">{escape(_cut(block, int((block_w - PAD) / CHAR)))}'
                f"<title>{escape(block)}</title></text>"
            )
            out.append(f'<g class="block" data-block="{escape(block)}" data-rows="{end - r + 1}">{drawn}</g>')
            pin.append(drawn)
        r = end + 1

    label_chars = int((left - PAD - block_w - PAD) / CHAR)
    rows_data = []
    for r, row in enumerate(rows):
        y = TOP + r * ROW
        chain = " < ".join(row.chain)
        outcomes = {o: [] for o in OUTCOMES}
        bars = []
        for inst in row.instances:
            end = inst.end if inst.end is not None else steps
            # An action resumed from a saved run began before this run's first pass: its bar
            # begins with this run, the passes before are the saved run's timeline.
            x, w = cols.span(max(inst.start, first), end)
            outcomes[inst.outcome].append(f"M{x:.1f} {y + 4}h{w:.1f}v{ROW - 8}h{-w:.1f}z")
            bars.append([round(x, 1), round(w, 1), inst.number, inst.start, end, OUTCOMES.index(inst.outcome),
                         inst.strand, inst.shown_args, inst.detail])
        line_attr = f' data-line="{row.line}"' if row.line is not None else ""
        out.append(
            f'<g class="row" data-action="{escape(row.action)}"{line_attr} data-chain="{escape(chain)}" '
            f'data-block="{escape(row.block)}" data-label="{escape(row.label)}" data-instances="{len(row.instances)}" '
            f'data-outcomes="{" ".join(inst.outcome for inst in row.instances)}">'
        )
        label = (
            f'<text class="label" x="{PAD + block_w}" y="{y + 15}">{escape(_cut(row.label, label_chars))}'
            f"<title>{escape(row.label + (' (' + chain + ')' if chain else ''))}</title></text>"
        )
        label = f'<a href="#L{row.line}">{label}</a>' if row.line is not None else label
        out.append(label)
        pin.append(label)
        for outcome, parts in outcomes.items():
            if parts:
                out.append(f'<path class="bar {outcome}" d="{"".join(parts)}"/>')
        out.append("</g>")
        rows_data.append({"action": row.action, "line": row.line, "chain": list(row.chain), "block": row.block,
                          "bars": bars})

    for k, name in enumerate(names):
        y = TOP + (len(rows) + k) * ROW
        out.append(f'<g class="property" data-property="{escape(name)}">')
        label = f'<text class="label" x="{PAD + block_w}" y="{y + 15}">{escape(_cut("$" + name, label_chars))}</text>'
        out.append(label)
        pin.append(label)
        for kind in ("read", "written"):
            marks = []
            for e in rec.properties:
                if e.name == name and e.kind == kind:
                    x, w = cols.at(e.step)
                    s = min(w, 6)
                    marks.append(f"M{x + (w - s) / 2:.1f} {y + ROW / 2 - 3}h{s:.1f}v6h{-s:.1f}z")
            if marks:
                out.append(f'<path class="{kind}" d="{"".join(marks)}"/>')
        out.append("</g>")

    if rec.error is not None:
        x, w = cols.at(rec.error.step)
        xe = x + w / 2
        e = rec.error
        where = f"line {e.line}, column {e.column}" if e.line is not None else "no position"
        out.append(f'<g class="run-error" data-pass="{e.step}" data-line="{e.line if e.line is not None else ""}">')
        out.append(f'<line class="error" x1="{xe:.1f}" y1="{TOP - 8}" x2="{xe:.1f}" y2="{TOP + body}"/>')
        room = int(max(width - xe - PAD, 0) / CHAR)
        text = f"run error, pass {e.step}, {where}"
        out.append(
            f'<text class="error-label" x="{min(xe + 3, width - PAD):.1f}" y="{TOP - 40}">{escape(_cut(text, room))}'
            f"<title>{escape(text + ': ' + e.message)}</title></text>"
        )
        out.append("</g>")
    out.append("</svg>")
    if data is not None:
        data.update(rows=rows_data, top=TOP, row=ROW, left=left)
        data["pin"] = (
            f'<svg xmlns="http://www.w3.org/2000/svg" class="vesk-pin" width="{left - PAD / 2:.0f}" '
            f'height="{height}" aria-hidden="true">{"".join(pin)}</svg>'
        )
        data["overview"] = _overview(rec, rows, cols, first, steps)
    return "\n".join(out)


def _axis(out: list[str], rec: Recorder, cols: Columns, height: int) -> list[str]:
    """Pass numbers and wall times over the columns, each label clear of the one before. Wall
    times only where they tell passes apart: a run without pauses (`--rate 0`) does a pass in
    microseconds, and a row of 0.00s is no axis. Returns the captions, which stay in view."""
    first = rec.first_step
    shown = []
    next_free = cols.left
    for start, x, w in zip(cols.starts, cols.xs, cols.widths):
        if w == GAP or x < next_free:
            continue
        i = start - first
        at = rec.step_times[i] if 0 <= i < len(rec.step_times) else None
        widest = max(len(str(start)), len(f"{at:.3f}s") if at is not None else 0)
        next_free = x + max(AXIS_SPACING, widest * CHAR + CHAR)
        shown.append((start, x, at))
    # Hundredths of a second where they differ from label to label, else thousandths, else none.
    times = [t for _, _, t in shown if t is not None]
    digits = next((d for d in (2, 3) if len({f"{t:.{d}f}" for t in times}) == len(times)), None)
    with_times = bool(times) and digits is not None
    shown = [(start, x, None if at is None or not with_times else f"{at:.{digits}f}s") for start, x, at in shown]
    captions = [f'<text class="axis" x="{PAD}" y="{TOP - 26}">pass</text>']
    if with_times:
        captions.append(f'<text class="axis" x="{PAD}" y="{TOP - 12}">wall time</text>')
    out.extend(captions)
    for start, x, at in shown:
        out.append(f'<line class="grid" x1="{x:.1f}" y1="{TOP - 4}" x2="{x:.1f}" y2="{height - PAD}"/>')
        out.append(f'<text class="axis" x="{x + 2:.1f}" y="{TOP - 26}">{start}</text>')
        if with_times and at is not None:
            out.append(f'<text class="axis" x="{x + 2:.1f}" y="{TOP - 12}">{at}</text>')
    return captions


OVERVIEW_WIDTH = 1000  # the overview's own units across; the page stretches it to its width


def _overview(rec: Recorder, rows: list[Row], cols: Columns, first: int, steps: int) -> str:
    """The whole run in one strip the width of the page: a thin lane per row, each outcome's bars
    merged where they meet at this scale, so its size does not grow with the run's length."""
    lane = max(2, min(6, 90 // max(len(rows), 1)))
    height = max(len(rows), 1) * lane + 2
    scale = OVERVIEW_WIDTH / max(cols.width, 1.0)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="vesk-overview" viewBox="0 0 {OVERVIEW_WIDTH} {height}" '
        f'preserveAspectRatio="none" width="100%" height="{height}" data-scale="{scale:.6f}">',
        f"<title>passes {first}-{steps}: click to go there</title>",
        f'<rect class="ground" x="0" y="0" width="{OVERVIEW_WIDTH}" height="{height}"/>',
    ]
    for r, row in enumerate(rows):
        spans: dict = {o: [] for o in OUTCOMES}
        for inst in row.instances:
            x, w = cols.span(max(inst.start, first), inst.end if inst.end is not None else steps)
            x0 = (x - cols.left) * scale
            spans[inst.outcome].append((x0, x0 + max(w * scale, 0.6)))
        for outcome, found in spans.items():
            merged = []
            for a, b in sorted(found):
                if merged and a <= merged[-1][1] + 0.3:
                    merged[-1][1] = max(merged[-1][1], b)
                else:
                    merged.append([a, b])
            if merged:
                y = r * lane + 1
                d = "".join(f"M{a:.1f} {y}h{b - a:.1f}v{lane - 1}h{a - b:.1f}z" for a, b in merged)
                out.append(f'<path class="{outcome}" d="{d}"/>')
    if rec.error is not None:
        x, w = cols.at(rec.error.step)
        xe = (x + w / 2 - cols.left) * scale
        out.append(f'<rect class="error" x="{xe - 1:.1f}" y="0" width="2" height="{height}"/>')
    # Where the drawing below is scrolled to; the page's script moves it.
    out.append(f'<rect class="view" x="0" y="0.5" width="{OVERVIEW_WIDTH}" height="{height - 1}"/>')
    out.append("</svg>")
    return "".join(out)


def html(rec: Recorder, title: str = "", source: str | None = "") -> str:
    """The timeline as a self-contained HTML page: summary, legend, an overview of the whole run,
    the SVG with its row labels kept in view, the source."""
    legend = "".join(
        f'<span><i style="background:{COLOURS[k]}"></i>{escape(MEANING[k])}</span>' for k in MEANING
    ) + '<span><i style="background:#5b8def;border-radius:6px"></i>property read</span>'
    legend += '<span><i style="background:#8e44ad;border-radius:6px"></i>property written</span>'
    data: dict = {}
    drawing = svg(rec, title, data)
    pin, overview = data.pop("pin"), data.pop("overview")  # markup for the page, not data for its script
    error = ""
    if rec.error is not None:
        e = rec.error
        where = f"line {e.line}, column {e.column}" if e.line is not None else "no position"
        error = f'<p class="run-error">Run error in pass {e.step}, at {where}: {escape(e.message)}</p>'
    listing = "".join(
        f'<span id="L{n}"><b>{n}</b>{escape(text)}</span>' for n, text in enumerate((source or "").splitlines(), 1)
    )
    # The data sits in a JSON script element; "</" is escaped so that no string can close it.
    payload = json.dumps(data, separators=(",", ":"), ensure_ascii=False).replace("</", "<\\/")
    n = len(rec.instances)
    first, last = rec.first_step, max(rec.step, rec.first_step)
    if first > 1:
        passes = f"passes {first}-{last} (resumed after pass {first - 1})"
    else:
        passes = f"{rec.step} pass{'' if rec.step == 1 else 'es'}"
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{escape(title or "Vesk run")}</title>
<style>{PAGE_STYLE}</style>
</head>
<body>
<h1>{escape(title or "Vesk run")}</h1>
<p class="summary">{escape(rec.outcome)}; {n} action instance{"" if n == 1 else "s"}, {len(data["rows"])} call \
site{"" if len(data["rows"]) == 1 else "s"}, {passes}; {_seconds(rec.ended_at)} of wall time.</p>
{error}
<div class="legend">{legend}</div>
<div class="overview">{overview}<div class="overview-axis"><span>pass {first}</span><span>pass {last}</span></div></div>
<div class="scroll">
{drawing}
{pin}
</div>
<div id="tip"></div>
<pre class="source">{listing}</pre>
<script type="application/json" id="vesk-data">{payload}</script>
<script>{SCRIPT}</script>
</body>
</html>
"""


def write(rec: Recorder, path: str, title: str = "", source: str | None = "") -> None:
    """Writes the timeline to `path`: SVG when the name ends in .svg, HTML otherwise."""
    text = svg(rec, title) if str(path).lower().endswith(".svg") else html(rec, title, source)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)

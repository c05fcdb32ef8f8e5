"""The timeline of a recorded run, as a self-contained HTML page or SVG image.

One row per native action instance, from the pass it was generated in to the pass it finished in,
was terminated in (a race it lost, or a stop) or raised in, coloured by that outcome. Below them one
row per property, with a mark for every read and write. The top axis gives pass numbers and the
wall time at which each pass started. Every bar and mark has a tooltip with its details.
"""

from __future__ import annotations

from html import escape

from vesk.record import FINISHED, RAISED, RUNNING, TERMINATED, Recorder, show

ROW = 22
TOP = 46
PAD = 12

STYLE = """
svg.vesk-timeline { font: 12px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
svg.vesk-timeline .label { fill: #222; }
svg.vesk-timeline .axis { fill: #555; font-size: 11px; }
svg.vesk-timeline .grid { stroke: #e4e4e4; stroke-width: 1; }
svg.vesk-timeline .band { fill: #f6f6f6; }
svg.vesk-timeline .stop { fill: #fde8e8; }
svg.vesk-timeline .bar { stroke-width: 1; }
svg.vesk-timeline .finished { fill: #5cb85c; stroke: #3d8b3d; }
svg.vesk-timeline .terminated { fill: #f0ad4e; stroke: #c77c11; }
svg.vesk-timeline .raised { fill: #d9534f; stroke: #a02622; }
svg.vesk-timeline .running { fill: #b0b0b0; stroke: #808080; }
svg.vesk-timeline .cut { stroke: #7a4a00; stroke-width: 2; }
svg.vesk-timeline .read { fill: #5b8def; }
svg.vesk-timeline .written { fill: #8e44ad; }
"""

PAGE_STYLE = """
body { font: 14px system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px 0; }
p.summary { margin: 0 0 12px 0; color: #444; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; border-radius: 2px; }
.scroll { overflow-x: auto; border: 1px solid #ddd; margin: 12px 0; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border-bottom: 1px solid #eee; padding: 3px 10px; text-align: left; }
td.num { text-align: right; }
"""

COLOURS = {FINISHED: "#5cb85c", TERMINATED: "#f0ad4e", RAISED: "#d9534f", RUNNING: "#b0b0b0"}
MEANING = {
    FINISHED: "finished",
    TERMINATED: "terminated (lost a race, or stopped)",
    RAISED: "raised an error",
    RUNNING: "still running at the end",
}


def _seconds(t: float | None) -> str:
    return "?" if t is None else f"{t:.3f} s"


def svg(rec: Recorder, title: str = "") -> str:
    """The timeline as one standalone SVG element (with its own style)."""
    steps = max(rec.step, 1)
    names = sorted({e.name for e in rec.properties})
    labels = [i.label for i in rec.instances] + [f"${n}" for n in names]
    left = min(max((max((len(s) for s in labels), default=8) * 7.4) + 2 * PAD, 120), 420)
    col = min(max(900 / steps, 4), 28)
    width = int(left + steps * col + PAD)
    rows = len(rec.instances) + len(names)
    height = TOP + max(rows, 1) * ROW + PAD

    def x(step: int) -> float:
        return left + (step - 1) * col

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="vesk-timeline" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" role="img">',
        f"<title>{escape(title or 'Vesk run')}</title>",
        f"<style>{STYLE}</style>",
    ]
    # Alternate row bands, then the stop column, then the pass grid and axis.
    for r in range(rows):
        if r % 2:
            out.append(f'<rect class="band" x="0" y="{TOP + r * ROW}" width="{width}" height="{ROW}"/>')
    if rec.stop_step is not None:
        out.append(
            f'<rect class="stop" x="{x(rec.stop_step):.1f}" y="{TOP - 14}" width="{col:.1f}" '
            f'height="{max(rows, 1) * ROW + 14}"><title>stop()</title></rect>'
        )
    every = max(1, round(60 / col))
    for step in range(1, steps + 1):
        if step == 1 or step % every == 0:
            px = x(step)
            out.append(f'<line class="grid" x1="{px:.1f}" y1="{TOP - 4}" x2="{px:.1f}" y2="{height - PAD}"/>')
            at = rec.step_times[step - 1] if step <= len(rec.step_times) else None
            out.append(f'<text class="axis" x="{px + 2:.1f}" y="{TOP - 26}">{step}</text>')
            if at is not None:
                out.append(f'<text class="axis" x="{px + 2:.1f}" y="{TOP - 12}">{at:.2f}s</text>')
    out.append(f'<text class="axis" x="{PAD}" y="{TOP - 26}">pass</text>')
    out.append(f'<text class="axis" x="{PAD}" y="{TOP - 12}">wall time</text>')

    for r, inst in enumerate(rec.instances):
        y = TOP + r * ROW
        end = inst.end if inst.end is not None else steps
        tip = (
            f"{inst.label}: {inst.outcome}\n"
            f"generated in pass {inst.start} at {_seconds(inst.started_at)}\n"
            f"ended in pass {end} at {_seconds(inst.ended_at)}\n"
            f"polls: {inst.polls}" + (f"\n{inst.detail}" if inst.detail else "")
        )
        out.append(
            f'<g class="row" data-instance="{inst.number}" data-action="{escape(inst.name)}" '
            f'data-outcome="{inst.outcome}" data-start="{inst.start}" data-end="{end}">'
        )
        out.append(f'<text class="label" x="{PAD}" y="{y + 15}">{escape(inst.label)}</text>')
        bar_w = max((end - inst.start + 1) * col - 1, 2)
        out.append(
            f'<rect class="bar {inst.outcome}" x="{x(inst.start):.1f}" y="{y + 4}" width="{bar_w:.1f}" '
            f'height="{ROW - 8}" rx="2"><title>{escape(tip)}</title></rect>'
        )
        if inst.outcome == TERMINATED:
            ex = x(inst.start) + bar_w
            out.append(f'<line class="cut" x1="{ex:.1f}" y1="{y + 2}" x2="{ex:.1f}" y2="{y + ROW - 2}"/>')
        out.append("</g>")

    for k, name in enumerate(names):
        r = len(rec.instances) + k
        y = TOP + r * ROW
        out.append(f'<g class="property" data-property="{escape(name)}">')
        out.append(f'<text class="label" x="{PAD}" y="{y + 15}">${escape(name)}</text>')
        for e in (e for e in rec.properties if e.name == name):
            cx = x(e.step) + col / 2
            tip = f"${name} {e.kind} {show(e.value)} in pass {e.step} at {_seconds(e.at)}"
            out.append(
                f'<circle class="{e.kind}" cx="{cx:.1f}" cy="{y + ROW / 2}" r="{min(col / 2, 5):.1f}">'
                f"<title>{escape(tip)}</title></circle>"
            )
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out)


def html(rec: Recorder, title: str = "") -> str:
    """The timeline as a self-contained HTML page: summary, legend, the SVG, a table of instances."""
    legend = "".join(
        f'<span><i style="background:{COLOURS[k]}"></i>{escape(MEANING[k])}</span>' for k in MEANING
    ) + '<span><i style="background:#5b8def;border-radius:6px"></i>property read</span>'
    legend += '<span><i style="background:#8e44ad;border-radius:6px"></i>property written</span>'
    rows = "\n".join(
        f"<tr><td class=num>{i.number}</td><td>{escape(i.name)}</td>"
        f"<td>{escape(', '.join(show(a) for a in i.args))}</td>"
        f"<td class=num>{i.start}</td><td class=num>{_seconds(i.started_at)}</td>"
        f"<td class=num>{'' if i.end is None else i.end}</td><td class=num>{_seconds(i.ended_at)}</td>"
        f"<td>{escape(i.outcome)}</td><td class=num>{i.polls}</td><td>{escape(i.detail)}</td></tr>"
        for i in rec.instances
    )
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{escape(title or "Vesk run")}</title>
<style>{PAGE_STYLE}</style>
</head>
<body>
<h1>{escape(title or "Vesk run")}</h1>
<p class="summary">{escape(rec.outcome)}; {len(rec.instances)} action instance{"" if len(rec.instances) == 1 else "s"}; \
{_seconds(rec.ended_at)} of wall time.</p>
<div class="legend">{legend}</div>
<div class="scroll">
{svg(rec, title)}
</div>
<table>
<thead><tr><th>#</th><th>action</th><th>arguments</th><th>from pass</th><th>at</th><th>to pass</th><th>at</th>\
<th>outcome</th><th>polls</th><th>detail</th></tr></thead>
<tbody>
{rows}
</tbody>
</table>
</body>
</html>
"""


def write(rec: Recorder, path: str, title: str = "") -> None:
    """Writes the timeline to `path`: SVG when the name ends in .svg, HTML otherwise."""
    text = svg(rec, title) if str(path).lower().endswith(".svg") else html(rec, title)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)

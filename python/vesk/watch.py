"""The live view of a running script: its strand tree and the source lines being executed.

After every pass the view asks `strands()` for the live strands and draws them as a tree: each
strand with its status, source line, the action it waits on with its arguments, and the passes it
has been alive for; the branches of a parallel or race block sit inside brackets under the strand
that waits on them. On a terminal the view is redrawn in place with `rich`, beside the source with
the executing lines highlighted; otherwise each pass is written out as plain text.

On a terminal the view never outgrows the screen: a line too long for its panel ends in "…", and
when the strands do not all fit, the last line says how many more there are. When the run is over
the view is taken off the screen, so that what the script printed is left to read.
"""

from __future__ import annotations

import sys
from typing import IO

from vesk.record import show


def where(strand) -> str:
    if strand.line is not None:
        return f"line {strand.line}"
    # Only the instruction after the script's last statement has no line: the main strand stands
    # there when the script is over, and the next pass runs __end.
    if strand.parent is None and strand.action is None and not strand.frames:
        return "at the end"
    return "line ?"


def describe(strand, age: int) -> str:
    """One strand as a line of the tree."""
    parts = [f"#{strand.id}", f"{strand.status:<8}", where(strand)]
    if strand.action is not None:
        parts.append(f"{strand.action}({', '.join(show(a) for a in strand.args)})")
    if strand.frames:
        parts.append("in " + " < ".join(frame[0] for frame in strand.frames))
    parts.append(f"[{age} pass{'' if age == 1 else 'es'}]")
    return "  ".join(parts)


class Tree:
    """The strands of one pass, by id, with their ages."""

    def __init__(self, strands, born: dict[int, int], step: int):
        self.by_id = {s.id: s for s in strands}
        self.roots = [s for s in strands if s.parent is None or s.parent not in self.by_id]
        self.step, self.born = step, born

    def age(self, strand) -> int:
        return self.step - self.born.get(strand.id, self.step) + 1

    def lines(self):
        """(depth, text) pairs: strands, and the brackets of their blocks."""
        out = []

        def walk(strand, depth):
            out.append((depth, describe(strand, self.age(strand))))
            children = [self.by_id[c] for c in strand.children if c in self.by_id]
            if not children:
                return
            out.append((depth + 1, f"{strand.mode} ["))
            for child in children:
                walk(child, depth + 2)
            out.append((depth + 1, "]"))

        for root in self.roots:
            walk(root, 0)
        return out

    def executing(self) -> list[int]:
        return sorted({s.line for s in self.by_id.values() if s.line is not None})


class Watch:
    """Redraws the view after each pass; `close()` when the run is over."""

    def __init__(self, source: str | None, stream: IO[str] | None = None, live: bool | None = None,
                 passes_before: int = 0, born: dict[int, int] | None = None, console=None):
        """`source` None: the script's text is not known (a run saved by an older version), so
        only the strands are shown. A resumed run numbers its passes on from `passes_before`,
        and `born` gives the pass each of its strands was made in. `console`, a `rich` console,
        draws the live view instead of one made on `stream`."""
        self.stream = stream if stream is not None else sys.stdout
        self.source = source.splitlines() if source is not None else None
        self.born: dict[int, int] = dict(born or {})
        self.step = passes_before
        if live is None:
            live = bool(getattr(self.stream, "isatty", lambda: False)())
        self._live = None
        if live:
            try:
                from rich.console import Console
                from rich.live import Live
            except ImportError:  # without rich the view stays plain text, on a terminal too
                return

            # Transient: the last frame goes when the run is over, rather than staying on the screen
            # and pushing what the script printed out of sight.
            console = console if console is not None else Console(file=self.stream)
            self._live = Live(console=console, auto_refresh=False, transient=True)
            self._live.start()

    def after_pass(self, interpreter) -> None:
        self.step += 1
        strands = interpreter.strands()
        live_ids = {s.id for s in strands}
        for s in strands:
            self.born.setdefault(s.id, self.step)
        for gone in [i for i in self.born if i not in live_ids]:
            del self.born[gone]
        tree = Tree(strands, self.born, self.step)
        if self._live is not None:
            self._live.update(self._rich(tree), refresh=True)
        else:
            self._plain(tree)

    def close(self, outcome: str = "") -> None:
        if self._live is not None:
            self._live.stop()
            self._live = None
        if outcome:
            self.stream.write(f"{outcome}\n")
            self.stream.flush()

    def _plain(self, tree: Tree) -> None:
        out = [f"pass {self.step}"]
        out += ["  " + "  " * depth + text for depth, text in tree.lines()]
        for n in tree.executing() if self.source is not None else ():
            if 0 < n <= len(self.source):
                out.append(f"  > {n:>4} | {self.source[n - 1].rstrip()}")
        self.stream.write("\n".join(out) + "\n")
        self.stream.flush()

    def _rich(self, tree: Tree):
        from rich.console import Group
        from rich.panel import Panel
        from rich.syntax import Syntax
        from rich.table import Table
        from rich.text import Text

        from vesk.lexer import VeskLexer

        # What fits: the screen less the panels' two borders and the line the cursor rests on.
        room = max(self._live.console.size.height - 3, 2)
        lines = tree.lines()
        shown = lines if len(lines) <= room else lines[: room - 1]
        # One line per strand, cut with an ellipsis where the panel ends rather than wrapped.
        listing = Text(no_wrap=True, overflow="ellipsis")
        for depth, text in shown:
            style = "bold cyan" if text.endswith("[") or text == "]" else ""
            if " waiting " in text:
                style = "yellow"
            elif " yielded " in text:
                style = "green"
            listing.append("  " * depth + text + "\n", style=style)
        hidden = sum(1 for _, text in lines[len(shown):] if text.startswith("#"))
        if len(shown) < len(lines):
            listing.append(f"\u2026 {hidden} more strand{'' if hidden == 1 else 's'}\n", style="dim")
        listing.rstrip()
        strands = Panel(listing, title=f"strands, pass {self.step}")
        if self.source is None:
            return Group(strands)
        executing = tree.executing()
        centre = executing[0] if executing else 1
        span = min(room, 21)
        first = max(1, centre - span // 2 + 2)
        code = Syntax(
            "\n".join(self.source) or " ",
            VeskLexer(),
            line_numbers=True,
            highlight_lines=set(executing),
            line_range=(first, first + span - 1),
            theme="ansi_dark",
        )
        grid = Table.grid(expand=True, padding=(0, 1))
        grid.add_column(ratio=1)
        grid.add_column(ratio=1)
        grid.add_row(strands, Panel(code, title="source"))
        return Group(grid)

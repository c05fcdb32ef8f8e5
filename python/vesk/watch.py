"""The live view of a running script: its strand tree and the source lines being executed.

After every pass the view asks `strands()` for the live strands and draws them as a tree: each
strand with its status, source line, the action it waits on with its arguments, and the passes it
has been alive for; the branches of a parallel or race block sit inside brackets under the strand
that waits on them. On a terminal the view is redrawn in place with `rich`, beside the source with
the executing lines highlighted; otherwise each pass is written out as plain text.
"""

from __future__ import annotations

import sys
from typing import IO

from vesk.record import show


def describe(strand, age: int) -> str:
    """One strand as a line of the tree."""
    parts = [f"#{strand.id}", f"{strand.status:<8}", f"line {strand.line if strand.line is not None else '?'}"]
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

    def __init__(self, source: str, stream: IO[str] | None = None, live: bool | None = None):
        self.stream = stream if stream is not None else sys.stdout
        self.source = source.splitlines()
        self.born: dict[int, int] = {}
        self.step = 0
        if live is None:
            live = bool(getattr(self.stream, "isatty", lambda: False)())
        self._live = None
        if live:
            try:
                from rich.console import Console
                from rich.live import Live
            except ImportError:  # without rich the view stays plain text, on a terminal too
                return

            self._live = Live(console=Console(file=self.stream), auto_refresh=False, transient=False)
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
        for n in tree.executing():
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

        listing = Text()
        for depth, text in tree.lines():
            style = "bold cyan" if text.endswith("[") or text == "]" else ""
            if " waiting " in text:
                style = "yellow"
            elif " yielded " in text:
                style = "green"
            listing.append("  " * depth + text + "\n", style=style)
        executing = tree.executing()
        centre = executing[0] if executing else 1
        first = max(1, centre - 8)
        code = Syntax(
            "\n".join(self.source) or " ",
            VeskLexer(),
            line_numbers=True,
            highlight_lines=set(executing),
            line_range=(first, first + 20),
            theme="ansi_dark",
        )
        grid = Table.grid(expand=True, padding=(0, 1))
        grid.add_column(ratio=1)
        grid.add_column(ratio=1)
        grid.add_row(Panel(listing, title=f"strands, pass {self.step}"), Panel(code, title="source"))
        return Group(grid)

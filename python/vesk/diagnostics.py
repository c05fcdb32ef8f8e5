"""Errors shown the way compilers show them: `FILE:LINE:COLUMN: message`, the source line, a
marker under the offending text and, for a run-time error, the group calls that led there.

The positions come from the attributes of `VeskError`: lines are 1-based and separated by line
feeds, columns are 1-based and count code points, and `end_column` is one past the last character.
A terminal does not give every code point one cell, so the marker is laid out by display width:
two cells for wide characters (CJK, most emoji), none for combining marks, and tabs as the
terminal expands them after the gutter.
"""

from __future__ import annotations

import unicodedata

from vesk.errors import error_text


def describe(path: str, source: str, error: BaseException) -> list[str]:
    """The lines that show `error` of the script `path`, whose text is `source`."""
    line, column = getattr(error, "line", None), getattr(error, "column", None)
    if line is None or column is None:
        address = getattr(error, "address", None)
        where = f" (at address {address} of the program)" if address is not None else ""
        return [f"{path}: {error_text(error)}{where}", *_frames(path, error)]
    shown = [f"{path}:{line}:{column}: {error_text(error, located=True)}"]
    lines = source.split("\n")
    if 0 < line <= len(lines):
        text = lines[line - 1].rstrip("\r")
        end_line, end_column = getattr(error, "end_line", None), getattr(error, "end_column", None)
        if end_line == line and end_column is not None:
            width = end_column - column
        else:  # a span that runs on past its first line is marked to the end of that line
            width = len(text) - column + 1
        gutter = str(line)
        prefix = f" {gutter} | "
        # Tabs stay tabs under the text, so the marker lines up however wide a terminal draws them;
        # every other character is covered by as many spaces as the cells it takes.
        before = text[: column - 1]
        pad = "".join("\t" if ch == "\t" else " " * cells(ch) for ch in before)
        start = _columns(prefix + before)
        marked = _columns(prefix + before + text[column - 1 : column - 1 + max(width, 0)]) - start
        shown.append(f"{prefix}{text}")
        shown.append(f" {' ' * len(gutter)} | {pad}{'^' * max(1, marked)}")
    shown.extend(_frames(path, error))
    return shown


def cells(ch: str) -> int:
    """The terminal cells one character takes: 0 for combining marks and other zero-width
    characters, 2 for East Asian wide and fullwidth ones (CJK, most emoji), 1 for the rest."""
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


TAB = 8  # where terminals put their tab stops


def _columns(text: str) -> int:
    """The cell a terminal's cursor is at after writing `text` from the start of a line."""
    at = 0
    for ch in text:
        at = (at // TAB + 1) * TAB if ch == "\t" else at + cells(ch)
    return at


def _frames(path: str, error: BaseException) -> list[str]:
    shown = []
    for group, line, column in getattr(error, "frames", ()):
        called = f", called at {path}:{line}:{column}" if line is not None else ""
        shown.append(f"    in group {group}{called}")
    return shown

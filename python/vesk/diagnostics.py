"""Errors shown the way compilers show them: `FILE:LINE:COLUMN: message`, the source line, a
marker under the offending text and, for a run-time error, the group calls that led there.

The positions come from the attributes of `VeskError`: lines are 1-based and separated by line
feeds, columns are 1-based and count code points, and `end_column` is one past the last character.
"""

from __future__ import annotations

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
        # Tabs stay tabs under the text, so the marker lines up however wide a terminal draws them.
        pad = "".join("\t" if ch == "\t" else " " for ch in text[: column - 1])
        shown.append(f" {gutter} | {text}")
        shown.append(f" {' ' * len(gutter)} | {pad}{'^' * max(1, width)}")
    shown.extend(_frames(path, error))
    return shown


def _frames(path: str, error: BaseException) -> list[str]:
    shown = []
    for group, line, column in getattr(error, "frames", ()):
        called = f", called at {path}:{line}:{column}" if line is not None else ""
        shown.append(f"    in group {group}{called}")
    return shown

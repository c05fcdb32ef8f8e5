"""`vesk lsp`: a Language Server Protocol server for Vesk scripts, on standard input and output.

It answers with what the compiler of `raviru` says (errors, with their ranges) and with what
`vesk.analysis` finds in the compiler's own reading of the text (symbols, definitions, references, completion, hover, semantic
tokens), plus the warnings of `vesk.lints`. The host modules come from the script's project
settings (`vesk.config`); without any, only syntax errors are reported, since every action would
be unknown.

The protocol side is written here, on the standard library alone: JSON-RPC over standard input and
output, read by a thread of its own so that the server sees what is waiting. A burst of changes is
merged (the diagnostics wait until the client pauses), a request cancelled while it waits is
answered as cancelled, and every request gets an answer: its result, or an error that says why.
Every handler is a plain function of the server's state and the request's parameters.

Columns inside the server count code points; the client counts in the position encoding agreed
at initialisation (the first of UTF-8, UTF-16 and UTF-32 that the client offers; UTF-16 when it
offers none), and every position is converted on the way in and out.
"""

from __future__ import annotations

import bisect
import contextlib
import gc
import json
import logging
import operator
import os
import queue
import re
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from vesk.analysis import (IDENT, KEYWORD, NUMBER, OPERATOR, STRING, WORD, Analysis, Token, analyze, find_line_starts,
                           is_call_name, is_group_name, signature)
from vesk.config import ConfigError, find_config, load_config_hosts
from vesk.errors import error_text
from vesk.hosts import HostError, Registrar, Registrations, register_hosts, registrations
from vesk.lints import lint
from vesk.words import COMPLETABLE

UTF8, UTF16, UTF32 = "utf-8", "utf-16", "utf-32"

log = logging.getLogger("vesk.lsp")


# Position encodings.


def units(text: str, encoding: str) -> int:
    """The length of `text` in the code units of a position encoding."""
    if encoding == UTF32 or text.isascii():
        return len(text)
    if encoding == UTF8:
        return len(text.encode("utf-8", "surrogatepass"))
    return len(text) + sum(1 for ch in text if ord(ch) > 0xFFFF)


def column_of(line: str, count: int, encoding: str) -> int:
    """The code-point column that `count` code units into `line` stand for. A count past the end
    gives the end; one inside a character (half a surrogate pair, a byte inside a UTF-8
    sequence) gives that character's start."""
    if count <= 0:
        return 0
    if encoding == UTF32 or line.isascii():
        return min(count, len(line))
    used = 0
    for column, ch in enumerate(line):
        used += units(ch, encoding)
        if used > count:
            return column
    return len(line)


# Problems: compile errors and warnings, as plain data.

ERROR, WARNING = 1, 2  # LSP severities

# Without a host every action would be unknown, so only errors of these kinds are shown.
SYNTAX_KINDS = frozenset(("Parse", "Lex", "EndOfStream"))
_PLACE = re.compile(r"^\[(?:line (\d+)|end)\] ")


@dataclass(frozen=True)
class Problem:
    line: int  # 0-based, columns in code points, end exclusive
    column: int
    end_line: int
    end_column: int
    severity: int
    message: str
    code: str | None = None


def error_problem(error, text: str, a: Analysis) -> Problem:
    """Where a compile error is: exact when the error carries its span, else its whole line (the
    line of its text, the first line for line 0 or none, the last for an error at the end)."""
    line, column = getattr(error, "line", None), getattr(error, "column", None)
    end_line, end_column = getattr(error, "end_line", None), getattr(error, "end_column", None)
    place = _PLACE.match(text)
    message = text[place.end():] if place else text
    last = len(a.line_starts) - 1
    if line is None and place:
        t = a.last_token()
        if place[1] is None and t is not None:  # at the end of the text: its last token
            return Problem(*a.position(t.start), *a.position(t.end), ERROR, message)
        line = int(place[1]) if place[1] is not None else last + 1
    if not line:  # none, or 0: code generation errors without a place
        line = 1
    line = min(line - 1, last)
    if column is None:
        return Problem(line, 0, line, len(a.line_text(line)), ERROR, message)
    start = a.offset(line, column - 1)
    end = start if end_line is None or end_column is None else max(start, a.offset(end_line - 1, end_column - 1))
    if end == start:  # a point: widen it to something an editor can underline
        before = a.token_before(start)
        if start < len(a.source) and a.source[start] != "\n":
            end = start + 1
        elif before is not None:  # at the end of a line or of the text: the token before
            start, end = before.start, before.end
    return Problem(*a.position(start), *a.position(end), ERROR, message)


def is_syntax_error(error) -> bool:
    return getattr(error, "kind", None) in SYNTAX_KINDS


def compile_errors(source: str, modules, checks: HostChecks | None = None) -> list[tuple[object, str]]:
    """(error, text) for every error of compiling `source` with the hosts registered. Raises
    HostError when a host's `register` fails. With `checks`, a host's answer for a call it has
    already judged is taken from there instead of asked again."""
    import raviru

    compiler = raviru.Compiler()
    target = Registrar(compiler, checks.callable, checks.prop) if checks is not None else compiler
    register_hosts(modules, target)
    if compiler.compile(source):
        return []
    return [(e, error_text(e, located=True)) for e in compiler.errors]


_is_word = operator.methodcaller("is_word")


class HostChecks:
    """Remembers the host's compile-time answers, so that an edit asks the host only about the
    calls and assignments it changed.

    A generator's `check_syntax` sees a call's arguments as words (whose text it may test) and
    values (which it knows only as values): its answer depends on the action's name and that
    pattern alone. The patterns are those of the calls written in the script; `expect` names them
    before each compilation, since an argument gives away its word only to a test against a text."""

    def __init__(self):
        # By action and by which arguments are words: (pattern, the host's exception or None).
        self._answers: dict[str, dict[tuple, list]] = {}
        self._settable: dict[str, object] = {}
        self._analysis: Analysis | None = None
        self._interrupt = None
        self._count = 0

    def expect(self, a: Analysis | None, interrupt=None) -> None:
        """The analysis of the text about to be compiled; `interrupt`, called every so many checks,
        may raise to stop the compilation."""
        self._analysis, self._interrupt = a, interrupt

    def pattern_of(self, name: str, args) -> tuple | None:
        """The pattern of the call being checked, found among the calls of the script: only when
        the host has to be asked, so rarely."""
        for call in self._analysis.calls if self._analysis is not None else ():
            if call.name.text == name:
                pattern = tuple(arg.text if isinstance(arg, Token) else None for arg in call.args)
                if self._matches(pattern, args):
                    return pattern
        return None

    @staticmethod
    def _matches(pattern: tuple, args) -> bool:
        if len(pattern) != len(args):
            return False
        for word, arg in zip(pattern, args):
            if word is None:
                if not arg.is_value():
                    return False
            elif not (arg.is_word() and arg.matches_word(word)):
                return False
        return True

    def callable(self, name: str, generator):
        import raviru

        checks = self
        answers = self._answers.setdefault(name, {})

        class Remembered(raviru.CallableGenerator):
            def generate(self, args):
                return generator.generate(args)

            def check_syntax(self, args):
                if checks._interrupt is not None:
                    checks._count += 1
                    if checks._count % STALE_EVERY == 0:
                        checks._interrupt()
                # Calls of values only (the most common) are told apart by their number alone.
                shape = tuple(map(_is_word, args))
                known = answers.get(shape, ())
                if known and True not in shape:  # values only: one pattern of this shape
                    answer = known[0][1]
                    if answer is not None:
                        raise answer
                    return None
                for pattern, answer in known:
                    if all(word is None or arg.matches_word(word) for word, arg in zip(pattern, args)):
                        if answer is not None:
                            raise answer
                        return None
                pattern = checks.pattern_of(name, args)
                try:
                    result = generator.check_syntax(args)
                except Exception as exc:  # noqa: BLE001 - the host's rejection, remembered as it is
                    if pattern is not None:
                        answers.setdefault(shape, []).append((pattern, exc.with_traceback(None)))
                    raise
                if pattern is not None:
                    answers.setdefault(shape, []).append((pattern, None))
                return result

        return Remembered()

    def prop(self, name: str, prop):
        import raviru

        settable = self._settable

        class Remembered(raviru.Prop):
            def get(self):
                return prop.get()

            def set(self, value):
                return prop.set(value)

            def is_settable(self):
                if name not in settable:
                    settable[name] = prop.is_settable()
                return settable[name]

        return Remembered()


@dataclass
class HostInfo:
    """The host modules that apply to a document, what they register, or why they could not load."""

    modules: list
    registered: Registrations | None
    problem: str | None = None
    config: Path | None = None
    checks: HostChecks | None = None


class Hosts:
    """Loads host modules once per settings file, again when the file or a host file changes."""

    def __init__(self):
        self._cache: dict[Path, tuple[tuple, HostInfo]] = {}

    def clear(self) -> None:
        self._cache.clear()

    def for_script(self, path: str | None) -> HostInfo:
        if path is None:
            return HostInfo([], None)
        try:
            config = find_config(path)
        except ConfigError as exc:
            return HostInfo([], None, str(exc))
        if config is None or not config.hosts:
            return HostInfo([], None, config=config.path if config else None)
        stamp = tuple(_mtime(p) for p in (str(config.path), *config.hosts))
        cached = self._cache.get(config.path)
        if cached is not None and cached[0] == stamp:
            return cached[1]
        try:
            modules = load_config_hosts(config)
            info = HostInfo(modules, registrations(modules), config=config.path, checks=HostChecks())
        except HostError as exc:
            info = HostInfo([], None, f"{config.path}: {exc}", config.path)
        except Exception as exc:  # noqa: BLE001 - a host may do anything at import
            info = HostInfo([], None, f"{config.path}: {type(exc).__name__}: {exc}", config.path)
        self._cache[config.path] = (stamp, info)
        return info


def _mtime(path: str) -> float | None:
    try:
        return os.stat(path).st_mtime
    except OSError:
        return None


_QUOTED = re.compile(r"'([^']*)'")


def _parsed_part(a: Analysis) -> tuple[str, set[str]]:
    """The text with every declaration that has a syntax error blanked out (line breaks kept, so
    every place stays), and the names those declarations mention: the compiler then judges the
    rest, and an error that only says one of those names is missing is not news."""
    broken = [(u.offset, u.offset + len(u.text)) for u in a.units if u.broken]
    names = {t.name for u in a.units if u.broken for t in u.tokens if t.kind in (WORD, IDENT)}
    # A string left open runs to the end of the text.
    broken += [(a.offset(e.line - 1, e.column - 1), len(a.source)) for e in a.errors if e.kind == "Lex"]
    if not broken:
        return a.source, set()
    pieces, at = [], 0
    for start, end in sorted(broken):
        start = max(start, at)
        pieces.append(a.source[at:start])
        pieces.append(re.sub(r"[^\n]", " ", a.source[start:end]))
        at = max(at, end)
    pieces.append(a.source[at:])
    return "".join(pieces), names


class Stale(BaseException):
    """The text changed again while its diagnostics were being found: they would be out of date.
    Not an Exception, so that a compilation it is raised in (from a host check) stops there and
    passes it on, where a host's Exception would only be an error of that call."""


# How many host checks a compilation makes between two looks at whether its text is out of date.
STALE_EVERY = 64


def problems(a: Analysis, hosts: HostInfo, stale=lambda: False) -> list[Problem]:
    """Every error and warning of the document, errors first: the syntax errors, the compile
    errors of the declarations that parse (with a host; without one every action would be
    unknown), then the warnings. `stale` is asked between the steps, and now and then within the
    compilation and the lints; when it says so, the work stops with `Stale`."""

    def interrupt() -> None:
        if stale():
            raise Stale

    out: list[Problem] = []
    if hosts.problem:
        out.append(Problem(0, 0, 0, len(a.line_text(0)), ERROR, hosts.problem))
    for place in a.surrogates:
        line, column = a.position(place)
        out.append(Problem(line, column, line, column + 1, ERROR,
                           "A lone surrogate: this character cannot be written as UTF-8, and reads as U+FFFD"))
    for error in a.errors:
        out.append(error_problem(error, error.message, a))
    if hosts.modules:
        text, missing = _parsed_part(a)
        if a.surrogates:
            text = text.translate({ord(ch): "\ufffd" for ch in set(a.source[p] for p in a.surrogates)})
        if stale():
            raise Stale
        if hosts.checks is not None:
            hosts.checks.expect(a, interrupt)
        try:
            errors = compile_errors(text, hosts.modules, hosts.checks)
        except HostError as exc:
            out.append(Problem(0, 0, 0, len(a.line_text(0)), ERROR, str(exc)))
            errors = []
        finally:
            if hosts.checks is not None:
                hosts.checks.expect(None)
        for error, text in errors:
            if is_syntax_error(error) or (missing and missing & set(_QUOTED.findall(text))):
                continue
            out.append(error_problem(error, text, a))
    if stale():
        raise Stale
    registered = hosts.registered or Registrations()
    for w in lint(a, registered.callables, registered.properties, interrupt):
        s = w.span
        out.append(Problem(s.line, s.column, s.end_line, s.end_column, WARNING, w.message, w.code))
    return out


@contextlib.contextmanager
def collector_paused():
    """Analysing a long script makes many objects, none of them in a cycle: the cyclic garbage
    collector, run every few hundred of them, would only slow it down."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


# Hover and completion texts.


_docs: dict[int, tuple[object, str | None]] = {}


def documentation(obj) -> str | None:
    """The docstring a host wrote for this object: its own, or its class's own. Not one inherited
    from a base class, which describes another action or the module's base classes."""
    found = _docs.get(id(obj))
    if found is None or found[0] is not obj:
        found = _docs[id(obj)] = (obj, _documentation(obj))
    return found[1]


def _documentation(obj) -> str | None:
    import inspect

    try:
        doc = vars(obj).get("__doc__") if hasattr(obj, "__dict__") else None
        doc = doc or vars(type(obj)).get("__doc__")
        return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None
    except Exception:  # noqa: BLE001 - a host object may raise from anything
        return None


def _comment_above(a: Analysis, token: Token) -> str | None:
    """The comment lines written right above a declaration, without their `#`. They are in the
    white space and comments its unit begins with (or, for the first, end the unit before)."""
    u = token.unit
    cached = u.cache.get("above")
    if cached is None or cached[0] is not token:
        before = u.text[:token.rel_start]
        alone = "\n" in before or u.offset == 0
        if not alone:
            before = a.source[max(0, u.offset - 4096):u.offset] + before  # on a line with another
        found = []
        for line in reversed(before.split("\n")[:-1]):
            if not line.lstrip().startswith("#"):
                break
            found.append(line.lstrip()[1:].strip())
        cached = (token, "\n".join(reversed(found)) or None)
        if alone:  # then it depends on the unit's text alone
            u.cache["above"] = cached
    return cached[1]


def hover_text(a: Analysis, offset: int, registered: Registrations) -> str | None:
    token = a.token_at(offset)
    if token is None or token.kind in (STRING, NUMBER, OPERATOR, KEYWORD, "comment", "punct"):
        return None
    if token.kind == IDENT:
        name = token.name
        if name in registered.properties:
            doc = documentation(registered.properties[name])
            return f"```vesk\n${name}\n```\nproperty" + (f"\n\n{doc}" if doc else "")
        if name in a.uses:
            return f"```vesk\n${name}\n```\nproperty (declared with `use`)"
        scope = a.scope_at(token.start)
        if name not in scope.variables:
            return None
        where = f"group {scope.group.name.text}" if scope.group is not None else "the main program"
        kind = "parameter" if scope.assigned.get(name) in a.parameters else "variable"
        return f"```vesk\n${name}\n```\n{kind} of {where}"
    group = None
    if is_group_name(token):
        group = token.unit.group
    elif is_call_name(token):
        group = a.group_for(token)
    if group is not None:
        doc = _comment_above(a, group.first)
        return f"```vesk\n{signature(group)}\n```" + (f"\n\n{doc}" if doc else "")
    if token.text in registered.callables and is_call_name(token):
        doc = documentation(registered.callables[token.text])
        return f"```vesk\n{token.text}\n```\naction" + (f"\n\n{doc}" if doc else "")
    return None


@dataclass(slots=True)
class Completion:
    label: str
    kind: str  # keyword, action, group, variable, property
    detail: str | None = None
    doc: str | None = None
    needs_use: bool = False  # a host property not declared yet: accepting it adds its `use`


def typed_prefix(a: Analysis, offset: int) -> int:
    """Where the name being typed at `offset` starts (`offset` itself when none is): a word or `$`
    name that ends at or runs past the cursor, whatever follows it (`say $la|;`)."""
    i = bisect.bisect_right(a.unit_starts, offset) - 1
    for u in a.units[max(i - 1, 0):i + 1]:  # a name may end where the next unit starts
        rel = offset - u.offset
        k = bisect.bisect_left(u.starts, rel) - 1
        if k >= 0:
            t = u.tokens[k]
            if t.kind in (WORD, IDENT, KEYWORD) and t.rel_start < rel <= t.rel_end:
                return t.start
    return offset


def completions(a: Analysis, offset: int, registered: Registrations) -> list[Completion]:
    """What may be written at `offset`: keywords, the host's actions, the properties declared with
    `use` (and the host's others, with their `use` to add), the groups declared before it (not the
    one being written: a group cannot call itself), and the variables of its scope assigned before
    it."""
    start = typed_prefix(a, offset)
    dollar = a.source.startswith("$", start) and start < offset
    out: list[Completion] = []
    if a.in_group(offset):
        scope = a.scope_at(offset)
        assigned, group = scope.assigned, scope.group
        parameters = set(a.unit_at(offset).parameters)
    else:  # the main program: what it assigned before the cursor, without a scope of the whole text
        assigned, group, parameters = a.main_assigned(offset), None, ()
    for name, first in assigned.items():
        if first.start < offset and name not in a.uses and name not in registered.properties:
            out.append(Completion(f"${name}", "variable", "parameter" if first in parameters else "variable"))
    for name in sorted(set(a.uses) | set(registered.properties)):
        prop = registered.properties.get(name)
        out.append(Completion(f"${name}", "property", "property", documentation(prop) if prop is not None else None,
                              needs_use=name not in a.uses))
    if dollar:
        return out
    out.extend(Completion(k, "keyword") for k in COMPLETABLE)
    for name, gen in sorted(registered.callables.items()):
        out.append(Completion(name, "action", "action", documentation(gen)))
    known = {}
    for g in a.groups_before(offset):
        if g is not group and g.name.text not in registered.callables:
            known[g.name.text] = g
    for name, g in known.items():
        out.append(Completion(name, "group", _signature(g), _comment_above(a, g.first)))
    return out


def _signature(group) -> str:
    """A group's signature, kept with its declaration."""
    cache = group.first.unit.cache
    found = cache.get("signature")
    if found is None or found[0] is not group:
        found = cache["signature"] = (group, signature(group))
    return found[1]


# Semantic tokens.

TOKEN_TYPES = ["keyword", "string", "number", "variable", "property", "function", "parameter", "comment", "operator"]
TOKEN_MODIFIERS = ["declaration"]
_TYPE = {name: i for i, name in enumerate(TOKEN_TYPES)}


def semantic_tokens(a: Analysis, registered: Registrations) -> list[tuple[int, int, int, str, int]]:
    """(line, column, end column, type, modifiers) of every token to colour, in order, one piece per
    line (a string may span lines); columns in code points."""
    out = []
    for u, rows in _classified(a, registered):
        for rel_start, rel_end, kind, modifiers in rows:
            line, column = a.position(u.offset + rel_start)
            end_line, end_column = a.position(u.offset + rel_end)
            while line < end_line:
                length = a.line_starts[line + 1] - 1 - a.line_starts[line]
                if column < length:
                    out.append((line, column, length, kind, modifiers))
                line, column = line + 1, 0
            if end_column > column:
                out.append((line, column, end_column, kind, modifiers))
    return out


_property_names = None


def _classified(a: Analysis, registered: Registrations):
    """(unit, [(start, end, type, modifiers)]) for every unit, offsets relative to the unit, kept
    with the unit for as long as its text and the properties stay."""
    properties = _properties(a, registered)
    for u in a.units:
        yield u, _classes(u, properties)


def _properties(a: Analysis, registered: Registrations) -> frozenset:
    """The names that are properties, as one object for as long as they stay the same (so that
    what is kept per declaration compares it by identity)."""
    global _property_names
    properties = frozenset(a.uses) | frozenset(registered.properties)
    if properties == _property_names:
        properties = _property_names
    _property_names = properties
    return properties


def _classes(u, properties: frozenset) -> list[tuple[int, int, str, int]]:
    cached = u.cache.get("classes")
    if cached is None or cached[0] is not properties:
        cached = u.cache["classes"] = (properties, _classify(u, properties))
    return cached[1]


def _classify(u, properties) -> list[tuple[int, int, str, int]]:
    functions = {id(c.name) for c in u.calls}
    group = u.group
    declared = id(group.name) if group is not None and group.name is not None else None
    params = {id(p) for p in u.parameters}
    rows = []
    for t in u.tokens:
        kind = t.kind
        modifiers = 0
        if kind in (KEYWORD, STRING, NUMBER, OPERATOR):
            pass
        elif kind == IDENT:
            if t.text[1:] in properties:
                kind = "property"
            elif id(t) in params:
                kind, modifiers = "parameter", 1
            else:
                kind = "variable"
        elif kind == WORD and (id(t) in functions or id(t) == declared):
            kind = "function"
            modifiers = 1 if id(t) == declared else 0
        else:
            continue
        rows.append((t.rel_start, t.rel_end, kind, modifiers))
    if u.comments:
        rows.extend((c.rel_start, c.rel_end, "comment", 0) for c in u.comments)
        rows.sort(key=lambda r: r[0])
    return rows


def _unit_lines(u) -> list[int]:
    starts = u.cache.get("lines")
    if starts is None:
        starts = u.cache["lines"] = [0, *(i + 1 for i, ch in enumerate(u.text) if ch == "\n")] if "\n" in u.text else [0]
    return starts


def _encoded(u, rows, encoding: str):
    """The protocol's five numbers per piece of the unit's tokens, relative to one another; the
    first piece's line and start are relative to the unit's start (patched when the pieces are
    put together). With the first and last piece's (line, start), or None for no pieces, and the
    numbers after the first two as JSON."""
    starts = _unit_lines(u)
    text = u.text
    data: list[int] = []
    first = last = None
    previous_line = previous_start = 0
    line_units: dict[int, tuple[int, int]] = {}

    def to_units(line: int, column: int) -> int:
        # Units from the line's start (the unit's start on its first line) to `column`.
        if encoding == UTF32:
            return column
        at, used = line_units.get(line, (0, 0))
        if column < at:
            at = used = 0
        base = starts[line]
        used += units(text[base + at:base + column], encoding)
        line_units[line] = (column, used)
        return used

    for rel_start, rel_end, kind, modifiers in rows:
        line = bisect.bisect_right(starts, rel_start) - 1
        end_line = bisect.bisect_right(starts, rel_end) - 1
        column, end_column = rel_start - starts[line], rel_end - starts[end_line]
        while True:
            stop = end_column if line == end_line else (starts[line + 1] - 1 - starts[line])
            if stop > column:
                start_units = to_units(line, column)
                length = to_units(line, stop) - start_units
                if first is None:
                    first = (line, start_units)
                    data += [0, 0, length, _TYPE[kind], modifiers]
                else:
                    data += [line - previous_line, start_units - previous_start if line == previous_line else start_units,
                             length, _TYPE[kind], modifiers]
                previous_line, previous_start = line, start_units
                last = (line, start_units)
            if line == end_line:
                break
            line, column = line + 1, 0
    return data, first, last, ",".join(map(str, data[2:]))


class Encoded(str):
    """A result already written as JSON (a long one, put together from pieces kept per
    declaration): the transport sends it as it is."""


# Positions in the client's units.


class Columns:
    """Code-point columns as the client counts them. Tokens are asked for in order, so the count
    along a line goes on from where the last one stopped: a line of a million tokens is counted
    once, not once per token."""

    def __init__(self, a: Analysis, encoding: str):
        self.a, self.encoding = a, encoding
        self.line = -1
        self.text = ""
        self.ascii = True
        self.at = self.used = 0

    def units(self, line: int, column: int) -> int:
        if self.encoding == UTF32:
            return column
        if line != self.line:
            self.line, self.text = line, self.a.line_text(line)
            self.ascii = self.text.isascii()
            self.at = self.used = 0
        if self.ascii:
            return column
        if column < self.at:
            self.at = self.used = 0
        self.used += units(self.text[self.at:column], self.encoding)
        self.at = column
        return self.used

    def position(self, line: int, column: int) -> dict:
        return {"line": line, "character": self.units(line, column)}

    def range(self, line: int, column: int, end_line: int, end_column: int) -> dict:
        return {"start": self.position(line, column), "end": self.position(end_line, end_column)}

    def token(self, t: Token) -> dict:
        return self.range(*self.a.position(t.start), *self.a.position(t.end))


# The protocol's error codes.
PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, INTERNAL_ERROR = -32700, -32600, -32601, -32602, -32603
SERVER_NOT_INITIALIZED, REQUEST_CANCELLED = -32002, -32800


class RequestError(Exception):
    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code, self.message = code, message


def _field(params, *path, kind=None):
    """params[path...], checked; a missing or mistyped field is the client's error."""
    value = params
    for key in path:
        if not isinstance(value, dict) or key not in value:
            raise RequestError(INVALID_PARAMS, f"missing {'.'.join(path)}")
        value = value[key]
    if kind is not None and (not isinstance(value, kind) or isinstance(value, bool) and kind is not bool):
        raise RequestError(INVALID_PARAMS, f"{'.'.join(path)} must be {getattr(kind, '__name__', kind)}")
    return value


class Document:
    def __init__(self, uri: str, text: str, version):
        self.uri, self.text, self.version = uri, text, version
        self.analysis: Analysis | None = None
        self._starts: list[int] | None = None  # where each line starts, kept through edits once found

    def line_starts(self) -> list[int]:
        if self._starts is None:
            self._starts = find_line_starts(self.text)
        return self._starts

    def offset(self, line: int, character: int, encoding: str) -> int:
        """The code-point offset of a client position, clamped into the text."""
        starts = self.line_starts()
        line = max(line, 0)
        if line >= len(starts):
            return len(self.text)
        at = starts[line]
        end = starts[line + 1] - 1 if line + 1 < len(starts) else len(self.text)
        return at + column_of(self.text[at:end], character, encoding)

    def change(self, change: dict, encoding: str) -> None:
        text = _field(change, "text", kind=str)
        if "range" not in change:
            self.text, self._starts = text, None
            return
        start = self.offset(_field(change, "range", "start", "line", kind=int),
                            _field(change, "range", "start", "character", kind=int), encoding)
        end = max(start, self.offset(_field(change, "range", "end", "line", kind=int),
                                     _field(change, "range", "end", "character", kind=int), encoding))
        self.text = self.text[:start] + text + self.text[end:]
        # The lines before the change stay, those after it move by what it added: a keystroke
        # costs no new count of every line.
        starts = self._starts
        first = bisect.bisect_right(starts, start)
        last = bisect.bisect_right(starts, end)
        shift = len(text) - (end - start)
        added = [start + i + 1 for i, ch in enumerate(text) if ch == "\n"] if "\n" in text else []
        self._starts = starts[:first] + added + ([s + shift for s in starts[last:]] if shift else starts[last:])


class Server:
    """The state of one session and the dispatch of its messages. `send` writes one message."""

    def __init__(self, send):
        self.send = send
        self.documents: dict[str, Document] = {}
        self.hosts = Hosts()
        self.encoding = UTF16
        self.initialized = False
        self.shut_down = False
        self.exit_code: int | None = None
        self.dirty: dict[str, None] = {}  # documents whose diagnostics are due, in order
        self.cancelled: set = set()
        # Whether `send` writes an `Encoded` result as it is; to any other, it goes as data.
        self.takes_encoded = getattr(send, "takes_encoded", False)

    # Messages.
    def handle(self, message) -> None:
        if not isinstance(message, dict) or not isinstance(message.get("method"), str):
            if isinstance(message, dict) and "method" not in message and ("result" in message or "error" in message):
                return  # a response to a request of ours: none are sent
            self.reply(message.get("id") if isinstance(message, dict) else None,
                       error=(INVALID_REQUEST, "not a request or a notification"))
            return
        method, params, is_request = message["method"], message.get("params"), "id" in message
        ident = message.get("id")
        if not is_request:
            self.notify(method, params)
            return
        if ident in self.cancelled:
            self.cancelled.discard(ident)
            self.reply(ident, error=(REQUEST_CANCELLED, "cancelled"))
            return
        try:
            if not isinstance(ident, (int, str)) or isinstance(ident, bool):
                raise RequestError(INVALID_REQUEST, "a request's id is a number or a string")
            if self.shut_down:
                raise RequestError(INVALID_REQUEST, "the server has been shut down")
            if not self.initialized and method != "initialize":
                raise RequestError(SERVER_NOT_INITIALIZED, "the server has not been initialized")
            handler = REQUESTS.get(method)
            if handler is None:
                raise RequestError(METHOD_NOT_FOUND, f"unknown method {method}")
            if params is not None and not isinstance(params, (dict, list)):
                raise RequestError(INVALID_PARAMS, "params must be an object")
            result = handler(self, params or {})
        except RequestError as exc:
            self.reply(ident, error=(exc.code, exc.message))
        except Exception as exc:  # noqa: BLE001 - one request's failure is not the session's
            log.exception("%s failed", method)
            self.log_message(f"vesk: {method} failed: {type(exc).__name__}: {exc}")
            self.reply(ident, error=(INTERNAL_ERROR, f"{type(exc).__name__}: {exc}"))
        else:
            self.reply(ident, result=result)

    def notify(self, method: str, params) -> None:
        if method == "exit":
            self.exit_code = 0 if self.shut_down else 1
            return
        if method == "$/cancelRequest":
            if isinstance(params, dict) and "id" in params:
                self.cancelled.add(params["id"])
            return
        handler = NOTIFICATIONS.get(method)
        if handler is None or not self.initialized or self.shut_down:
            return
        try:
            handler(self, params if isinstance(params, dict) else {})
        except RequestError as exc:
            self.log_message(f"vesk: {method}: {exc.message}", kind=2)
        except Exception as exc:  # noqa: BLE001
            log.exception("%s failed", method)
            self.log_message(f"vesk: {method} failed: {type(exc).__name__}: {exc}")

    def reply(self, ident, result=None, error=None) -> None:
        message = {"jsonrpc": "2.0", "id": ident}
        if error is not None:
            message["error"] = {"code": error[0], "message": error[1]}
        else:
            message["result"] = json.loads(result) if isinstance(result, Encoded) and not self.takes_encoded else result
        self.send(message)

    def log_message(self, text: str, kind: int = 1) -> None:
        self.send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": kind, "message": text}})

    # Documents.
    def document(self, params) -> Document:
        uri = _field(params, "textDocument", "uri", kind=str)
        document = self.documents.get(uri)
        if document is None:
            raise RequestError(INVALID_PARAMS, f"{uri} is not open")
        return document

    def state(self, document: Document) -> tuple[Analysis, HostInfo]:
        """The analysis of the document's latest text; what an earlier one read is reused."""
        if document.analysis is None or document.analysis.source != document.text:
            with collector_paused():
                document.analysis = analyze(document.text, document.analysis, document.line_starts())
        path = None
        if document.uri.startswith("file:"):
            from urllib.parse import unquote, urlparse

            path = unquote(urlparse(document.uri).path)
        return document.analysis, self.hosts.for_script(path)

    def request_state(self, params) -> tuple[Document, Analysis, HostInfo]:
        document = self.document(params)
        if document.uri in self.dirty:
            self.publish(document.uri)  # the diagnostics of what a request sees go out first
        return (document, *self.state(document))

    def offset_of(self, a: Analysis, params) -> int:
        line = _field(params, "position", "line", kind=int)
        character = _field(params, "position", "character", kind=int)
        if line < 0 or character < 0:
            raise RequestError(INVALID_PARAMS, "a position is never negative")
        if line >= len(a.line_starts):
            return len(a.source)
        return a.offset(line, column_of(a.line_text(line), character, self.encoding))

    def publish(self, uri: str, stale=lambda: False) -> None:
        """Publishes the document's diagnostics; or, when `stale` says that more has arrived
        meanwhile, leaves them due, to be found once for everything that arrived."""
        self.dirty.pop(uri, None)
        document = self.documents.get(uri)
        if document is None:
            return
        started = time.perf_counter()
        a, info = self.state(document)
        try:
            if stale():
                raise Stale
            with collector_paused():
                found = problems(a, info, stale)
        except Stale:
            self.dirty[uri] = None
            return
        columns = Columns(a, self.encoding)
        diagnostics = []
        for p in sorted(found, key=lambda p: (p.line, p.column)):
            d = {"range": columns.range(p.line, p.column, p.end_line, p.end_column), "message": p.message,
                 "severity": p.severity, "source": "vesk"}
            if p.code:
                d["code"] = p.code
            diagnostics.append(d)
        self.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                   "params": {"uri": uri, "version": document.version, "diagnostics": diagnostics}})
        log.debug("diagnostics of %s in %.1f ms", uri, (time.perf_counter() - started) * 1000)

    def flush(self) -> None:
        for uri in list(self.dirty):
            self.publish(uri)


# Requests.


def initialize(server: Server, params) -> dict:
    from vesk import __version__

    offered = (((params.get("capabilities") or {}).get("general") or {}).get("positionEncodings")) or []
    server.encoding = next((e for e in offered if e in (UTF8, UTF16, UTF32)), UTF16)
    server.initialized = True
    return {
        "capabilities": {
            "positionEncoding": server.encoding,
            "textDocumentSync": {"openClose": True, "change": 2, "save": {"includeText": False}},
            "hoverProvider": True,
            "definitionProvider": True,
            "referencesProvider": True,
            "documentSymbolProvider": True,
            "completionProvider": {"triggerCharacters": ["$"]},
            "semanticTokensProvider": {"legend": {"tokenTypes": TOKEN_TYPES, "tokenModifiers": TOKEN_MODIFIERS},
                                       "full": True},
        },
        "serverInfo": {"name": "vesk", "version": __version__},
    }


def shutdown(server: Server, params) -> None:
    server.shut_down = True
    return None


def document_symbol(server: Server, params) -> Encoded:
    _, a, _ = server.request_state(params)
    columns = Columns(a, server.encoding)
    encoding = server.encoding
    parts = []
    for g in a.groups:
        u = g.first.unit
        base_line, base_column = a.position(u.offset)
        base_units = columns.units(base_line, base_column)
        # A group's symbols as JSON, kept while it starts where it did: an edit elsewhere, which
        # moves no line, writes none of them again.
        key = (g, base_line, base_units, encoding)
        cached = u.cache.get("symbols")
        if cached is None or cached[0] != key:
            cached = u.cache["symbols"] = (key, json.dumps(_group_symbol(g, u, base_line, base_units, encoding),
                                                         ensure_ascii=False, separators=(",", ":")))
        parts.append(cached[1])
    return Encoded("[" + ",".join(parts) + "]")


def _group_symbol(g, u, base_line: int, base_units: int, encoding: str) -> dict:
    # Places are counted within the unit's own text, from where the unit starts.
    starts = _unit_lines(u)
    plain = u.text.isascii() or encoding == UTF32

    def at(rel: int) -> dict:
        line = bisect.bisect_right(starts, rel) - 1
        used = rel - starts[line] if plain else units(u.text[starts[line]:rel], encoding)
        return {"line": base_line + line, "character": used + base_units if line == 0 else used}

    def span(t: Token, last: Token | None = None) -> dict:
        return {"start": at(t.rel_start), "end": at((last or t).rel_end)}

    children = []
    for p in g.params:
        where = span(p)
        children.append({"name": p.text, "kind": 13 if p.kind == IDENT else 14,
                         "detail": "value parameter" if p.kind == IDENT else "word parameter",
                         "range": where, "selectionRange": where})
    return {"name": g.name.text, "kind": 12, "detail": signature(g), "range": span(g.first, g.last),
            "selectionRange": span(g.name), "children": children}


def definition_token(a: Analysis, token: Token, registered) -> Token | None:
    if token.kind == IDENT:
        if token.name in a.uses:
            return a.uses[token.name]
        if token.name in registered.properties:
            return None
        return a.scope_at(token.start).assigned.get(token.name)
    if token.kind == WORD:
        if is_group_name(token):
            return token
        if is_call_name(token):
            group = a.group_for(token)
            return group.name if group is not None else None
    return None


def definition(server: Server, params):
    document, a, info = server.request_state(params)
    token = a.token_at(server.offset_of(a, params))
    target = definition_token(a, token, info.registered or Registrations()) if token else None
    return {"uri": document.uri, "range": Columns(a, server.encoding).token(target)} if target is not None else None


def references(server: Server, params) -> list:
    document, a, info = server.request_state(params)
    include = (params.get("context") or {}).get("includeDeclaration", True)
    registered = info.registered or Registrations()
    token = a.token_at(server.offset_of(a, params))
    if token is None:
        return []
    found = a.references(token, registered.properties)
    if not include:
        declarations = {id(g.name) for g in a.groups}
        first = definition_token(a, token, registered)
        found = [t for t in found if id(t) not in declarations and t is not first]
    columns = Columns(a, server.encoding)
    return [{"uri": document.uri, "range": columns.token(t)} for t in found]


def hover(server: Server, params):
    _, a, info = server.request_state(params)
    offset = server.offset_of(a, params)
    text = hover_text(a, offset, info.registered or Registrations())
    if text is None:
        return None
    return {"contents": {"kind": "markdown", "value": text}, "range": Columns(a, server.encoding).token(a.token_at(offset))}


_COMPLETION_KINDS = {"keyword": 14, "action": 3, "group": 2, "variable": 6, "property": 10}


def completion(server: Server, params) -> dict:
    _, a, info = server.request_state(params)
    offset = server.offset_of(a, params)
    start = typed_prefix(a, offset)
    columns = Columns(a, server.encoding)
    # The item replaces exactly what is typed of the name, up to the cursor.
    replace = columns.range(*a.position(start), *a.position(offset))
    top = {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}}
    items = []
    for c in completions(a, offset, info.registered or Registrations()):
        item = {"label": c.label, "kind": _COMPLETION_KINDS[c.kind], "textEdit": {"range": replace, "newText": c.label}}
        if c.detail:
            item["detail"] = c.detail
        if c.doc:
            item["documentation"] = {"kind": "markdown", "value": c.doc}
        if c.needs_use:
            item["additionalTextEdits"] = [{"range": top, "newText": f"use {c.label};\n"}]
            item["detail"] = "property (adds its `use`)"
        items.append(item)
    return {"isIncomplete": False, "items": items}


def semantic_tokens_full(server: Server, params) -> Encoded:
    """Each declaration's numbers are written into JSON once: its first piece is relative to the
    last piece of the declaration before, so its text stays right for as long as the declaration,
    the one before it, the properties and the encoding do (when its first piece is on a line of
    its own; one that shares its line with the declaration before is written again each time)."""
    _, a, info = server.request_state(params)
    encoding = server.encoding
    properties = _properties(a, info.registered or Registrations())
    columns = Columns(a, encoding)
    parts: list[str] = []
    prior = None  # the declaration just before
    last_unit = None  # the last one with pieces
    for u in a.units:
        fragment = u.cache.get("fragment")
        if fragment is None or fragment[0] is not prior or fragment[1] is not properties or fragment[2] != encoding:
            fragment = _fragment(a, u, prior, last_unit, properties, encoding, columns)
        if fragment[3] is not None:
            parts.append(fragment[3])
            last_unit = u
        prior = u
    return Encoded('{"data":[' + ",".join(parts) + "]}")


def _fragment(a: Analysis, u, prior, last_unit, properties: frozenset, encoding: str, columns: Columns) -> tuple:
    """(the declaration before, properties, encoding, the JSON of the declaration's numbers or None
    for none), kept with the declaration when it holds for as long as those stay."""
    rows = _classes(u, properties)
    cached = u.cache.get("encoded")
    if cached is None or cached[0] is not rows or cached[1] != encoding:
        cached = u.cache["encoded"] = (rows, encoding, *_encoded(u, rows, encoding))
    _, _, pieces, first, last, tail = cached
    if first is None:
        fragment = (prior, properties, encoding, None)
        u.cache["fragment"] = fragment
        return fragment
    # The absolute place of the first piece, and of the last piece written before it.
    base_line, base_column = a.position(u.offset)
    line = base_line + first[0]
    start = first[1] + (columns.units(base_line, base_column) if first[0] == 0 else 0)
    previous_line = previous_start = 0
    if last_unit is not None:
        p_line, p_column = a.position(last_unit.offset)
        p_last = last_unit.cache["encoded"][4]
        previous_line = p_line + p_last[0]
        previous_start = p_last[1] + (units(a.line_text(p_line)[:p_column], encoding) if p_last[0] == 0 else 0)
    text = f"{line - previous_line},{start - previous_start if line == previous_line else start},{tail}"
    fragment = (prior, properties, encoding, text)
    # It depends on the declaration before only through that one's text, when it begins on a line
    # of its own and follows it directly.
    if first[0] > 0 and prior is last_unit:
        u.cache["fragment"] = fragment
    else:
        u.cache.pop("fragment", None)
    return fragment


REQUESTS = {
    "initialize": initialize,
    "shutdown": shutdown,
    "textDocument/documentSymbol": document_symbol,
    "textDocument/definition": definition,
    "textDocument/references": references,
    "textDocument/hover": hover,
    "textDocument/completion": completion,
    "textDocument/semanticTokens/full": semantic_tokens_full,
}


# Notifications.


def did_open(server: Server, params) -> None:
    item = _field(params, "textDocument", kind=dict)
    uri = _field(item, "uri", kind=str)
    server.documents[uri] = Document(uri, _field(item, "text", kind=str), item.get("version"))
    server.dirty[uri] = None


def did_change(server: Server, params) -> None:
    document = server.document(params)
    for change in _field(params, "contentChanges", kind=list):
        document.change(change, server.encoding)
    document.version = (params.get("textDocument") or {}).get("version", document.version)
    server.dirty[document.uri] = None


def did_save(server: Server, params) -> None:
    server.dirty[server.document(params).uri] = None


def did_close(server: Server, params) -> None:
    uri = _field(params, "textDocument", "uri", kind=str)
    server.documents.pop(uri, None)
    server.dirty.pop(uri, None)
    server.send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {"uri": uri, "diagnostics": []}})


def files_changed(server: Server, params) -> None:
    # A settings file or a host module changed: check every open script again.
    server.hosts.clear()
    for uri in server.documents:
        server.dirty[uri] = None


NOTIFICATIONS = {
    "initialized": lambda server, params: None,
    "textDocument/didOpen": did_open,
    "textDocument/didChange": did_change,
    "textDocument/didSave": did_save,
    "textDocument/didClose": did_close,
    "workspace/didChangeWatchedFiles": files_changed,
}


# The transport: base protocol frames on standard input and output.


class FramingError(Exception):
    """A frame that could not be read: answered with a parse error, and reading goes on from the
    next header."""


END = object()  # the input has ended


def read_frames(stream, put) -> None:
    """Reads frames from `stream` and hands each one's parsed JSON (or a FramingError) to `put`,
    then END. After a bad frame the stream is searched for the next `Content-Length` header."""
    resync = False
    pending = b""
    while True:
        line = pending or stream.readline()
        pending = b""
        if not line:
            put(END)
            return
        if resync:
            at = line.find(b"Content-Length:")
            if at < 0:
                continue
            line, resync = line[at:], False
        if not line.strip():
            continue  # blank lines between frames
        length = None
        bad = None
        while line and line.strip():
            name, sep, value = line.partition(b":")
            if not sep:
                bad = "a header line without ':'"
            elif name.strip().lower() == b"content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    bad = "Content-Length is not a number"
            line = stream.readline()
        if not line and length is None:
            put(END)
            return
        if bad is None and (length is None or length < 0):
            bad = "no valid Content-Length"
        if bad is not None:
            put(FramingError(bad))
            resync = True
            continue
        body = stream.read(length) if length else b""
        if len(body) < length:
            put(END)  # the input ended inside a frame
            return
        try:
            put(json.loads(body.decode("utf-8")))
        except (ValueError, UnicodeDecodeError) as exc:
            put(FramingError(f"the body is no JSON: {exc}"))
            resync = True


def _writer(channel):
    lock = threading.Lock()

    def send(message: dict) -> None:
        result = message.get("result")
        if isinstance(result, Encoded):
            rest = json.dumps({k: v for k, v in message.items() if k != "result"}, ensure_ascii=False, separators=(",", ":"))
            text = f'{rest[:-1]},"result":{result}}}'
        else:
            text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
        body = text.encode("utf-8", "surrogatepass")
        with lock:
            channel.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            channel.flush()

    send.takes_encoded = True
    return send


# How long the input must stay quiet before diagnostics are computed: keystrokes closer together
# than this are one change. Short, since work begun too early stops as soon as more arrives.
DEBOUNCE = 0.002


# A long script is hundreds of thousands of objects; the cyclic collector, were it to run while
# they are made, would walk them all again and again. It runs when the client has been quiet.
IDLE_COLLECT = 2.0


def run(server: Server, inbox: queue.Queue) -> int:
    """Handles messages until `exit` or the end of the input; the exit code."""
    was = gc.isenabled()
    gc.disable()
    try:
        return _run(server, inbox)
    finally:
        if was:
            gc.enable()


def _run(server: Server, inbox: queue.Queue) -> int:
    collected = True
    while server.exit_code is None:
        try:
            item = inbox.get(timeout=DEBOUNCE if server.dirty else None if collected else IDLE_COLLECT)
            collected = False
        except queue.Empty:
            if not server.dirty:
                gc.collect()
                collected = True
            # Quiet: publish, one document at a time, stopping as soon as a message waits.
            while server.dirty and inbox.empty():
                server.publish(next(iter(server.dirty)), lambda: not inbox.empty())
            continue
        if item is END:
            break
        if isinstance(item, FramingError):
            server.reply(None, error=(PARSE_ERROR, str(item)))
            continue
        server.handle(item)
    return server.exit_code if server.exit_code is not None else (0 if server.shut_down else 1)


def serve() -> int:
    """Runs the server on standard input and output until the client ends it."""
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    # The protocol owns standard output: anything else written there (a host module's print, the
    # module's error listing) goes to standard error instead.
    gc.freeze()  # what is loaded by now lives as long as the server: no need to scan it again
    channel = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    server = Server(_writer(channel))
    inbox: queue.Queue = queue.Queue()

    def put(item) -> None:
        # A cancellation is noted at once, so that a request already waiting is not worked on.
        if isinstance(item, dict) and item.get("method") == "$/cancelRequest" and isinstance(item.get("params"), dict):
            server.cancelled.add(item["params"].get("id"))
        inbox.put(item)

    threading.Thread(target=read_frames, args=(sys.stdin.buffer, put), daemon=True).start()
    code = run(server, inbox)
    # The reader may be blocked on the input for good; the process ends without waiting for it.
    channel.flush()
    sys.stderr.flush()
    os._exit(code)

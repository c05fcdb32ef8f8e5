"""Warnings about scripts that compile but almost certainly do not say what their author meant.

Each warning has a stable code; a comment `# vesk: ignore[V001]` (several codes: `ignore[V001,V004]`)
on the line where a warning starts silences it there.

    V001  a call's arguments run on to a later line where one of them names an action or a group,
          or looks like a keyword: most likely a `;` is missing before it
    V002  a group declared again (the last declaration replaces the earlier ones)
    V003  an empty `parallel { }` or `race { }`
    V004  a variable read where its assignment may not have run (it reads nil there)
    V005  a statement that can never run, after `return` or `break`

Top-level declarations with a syntax error are not linted: the compiler's error comes first.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from itertools import chain
from dataclasses import dataclass

from vesk.analysis import WORD, Analysis, Expr, Span, Stmt, Token
from vesk.words import KEYWORDS

CODES = {
    "V001": "call arguments continue on a later line",
    "V002": "group declared twice",
    "V003": "empty parallel or race block",
    "V004": "variable may be read before it is assigned",
    "V005": "unreachable statement",
}

_IGNORE = re.compile(r"#\s*vesk:\s*ignore\[([^\]]*)\]")


@dataclass(frozen=True)
class Lint:
    code: str
    message: str
    span: Span

    def describe(self, path: str) -> str:
        """`path:line:column: warning: message [code]`, 1-based as compilers print it."""
        return f"{path}:{self.span.line + 1}:{self.span.column + 1}: warning: {self.message} [{self.code}]"


def lint(analysis: Analysis, actions: Iterable[str] = (), properties: Iterable[str] = (), interrupt=None) -> list[Lint]:
    """Every warning of the script, in source order. `actions` and `properties` are the names a
    host registered (none when no host is known). `interrupt`, called every so many declarations,
    may raise to stop the work (what was found for each declaration is kept all the same)."""
    found = _Linter(analysis, frozenset(actions), frozenset(properties), interrupt).run()
    silenced = _silenced(analysis)
    kept = [w for w in found if w.code not in silenced.get(w.span.line, ())] if silenced else found
    return sorted(kept, key=lambda w: (w.span.line, w.span.column, w.code))


def _silenced(analysis: Analysis) -> dict[int, set[str]]:
    out: dict[int, set[str]] = {}
    # Only declarations whose text says `vesk` somewhere can hold such a comment.
    if "vesk" not in analysis.source:
        return out
    for comment in [c for u in analysis.units if "vesk" in u.text for c in u.comments]:
        if "vesk" not in comment.text:
            continue
        for m in _IGNORE.finditer(comment.text):
            line = analysis.position(comment.start)[0]
            out.setdefault(line, set()).update(c.strip() for c in m[1].split(","))
    return out


_INTERRUPT_EVERY = 256  # declarations between two calls of `interrupt`
_last_context = None
_runs = 0
_last_context_of_run: dict[int, tuple] = {}


class _Declared:
    """The variables declared so far: those before a declaration, and those it adds."""

    __slots__ = ("outer", "added")

    def __init__(self, outer: set[str]):
        self.outer, self.added = outer, set()

    def __contains__(self, name: str) -> bool:
        return name in self.added or name in self.outer

    def add(self, name: str) -> None:
        if name not in self.outer:
            self.added.add(name)


class _Linter:
    """Finds the warnings. Those of one declaration that depend on nothing outside it but the
    names known (callables, properties) are kept with the declaration and found again only when
    its text or those names change; only the main program's flow is followed anew each time."""

    def __init__(self, analysis: Analysis, actions: frozenset[str], properties: frozenset[str], interrupt=None):
        self.a = analysis
        self.interrupt = interrupt
        self.actions = actions
        self.properties = properties
        self.found: list[tuple] = []  # (code, message, token, last token or None)

    def warn(self, code: str, token: Token, message: str, last: Token | None = None) -> None:
        self.found.append((code, message, token, last))

    def run(self) -> list[Lint]:
        a = self.a
        group_names = {g.name.text for g in a.groups if g.name is not None}
        self.callable_names = self.actions | group_names
        context = (frozenset(self.callable_names), self.properties | frozenset(a.uses))
        # One object for equal contexts, so that each declaration compares it by identity.
        global _last_context
        if context == _last_context:
            context = _last_context
        _last_context = context
        interrupt = self.interrupt
        # Most declarations are as they were: those are told apart in one pass over them all.
        units = [u for u in a.units if u.statement is not None and not u.statement.broken]
        for k, unit in enumerate([u for u in units if (c := u.cache.get("lints")) is None or c[0] is not context]):
            if interrupt is not None and not k % _INTERRUPT_EVERY:
                interrupt()
            stmt = unit.statement
            outer, self.found = self.found, []
            self.calls(unit)
            if stmt.kind == "group":
                params = {p.name for p in stmt.params if p.kind != WORD}
                known = _Known(None)
                known.added |= params
                self.flow(stmt.body, known, set(params), [])
            unit.cache["lints"] = (context, self.found)
            self.found = outer
        self.found.extend(chain.from_iterable([u.cache["lints"][1] for u in units]))
        main = [u.statement for u in units if u.statement.kind != "group"]
        self.duplicate_groups()
        self.main_flow(main, context)
        out = []
        for code, message, token, last in self.found:
            span = a.span(token)
            if last is not None:
                span = Span(span.line, span.column, *a.position(last.end))
            out.append(Lint(code, message, span))
        return out

    def main_flow(self, main: list[Stmt], context) -> None:
        """`flow` over the main program, one declaration at a time: a declaration's warnings and
        what it assigns are kept with it, and found again only when it changed or when what it
        reads was assigned differently before it."""
        global _runs
        _runs += 1
        run, a = _runs, self.a
        # A declaration checked in the last run, reading none of the names changed since, is as it
        # was: what was assigned before it is too.
        since = a.since_run if a.changed is not None and context is _last_context_of_run.get(a.since_run) else None
        changed = a.changed or set()
        state: _Known | None = _Known(None)
        declared: set[str] = set()
        warned = False
        interrupt = self.interrupt
        for k, stmt in enumerate(main):
            if interrupt is not None and not k % _INTERRUPT_EVERY:
                interrupt()
            unit = stmt.first.unit
            if state is None:
                if not warned:
                    self.warn("V005", stmt.first, "this statement can never run: it follows 'return' or 'break'", stmt.last)
                    warned = True
                self.flow([stmt], _Known(None), declared, [])  # to keep `declared` in step; warnings dropped
                continue
            cache = unit.cache
            cached = cache.get("flow")
            names = cache.get("names")
            if names is None:
                names = cache["names"] = frozenset(t.text[1:] for t, _ in unit.occurrences)
            checked, cache["flow_run"] = cache.get("flow_run"), run
            if not (since is not None and cached is not None and checked == since and names.isdisjoint(changed)):
                key = (context, frozenset(n for n in names if n in declared), frozenset(n for n in names if n in state))
                if cached is None or cached[0] != key:
                    outer, self.found = self.found, []
                    layer, mine = _Known(state), _Declared(declared)
                    after = self.flow([stmt], layer, mine, [])
                    cached = cache["flow"] = (key, self.found, layer.added, mine.added, after is None)
                    self.found = outer
            _, found, added, newly_declared, ends = cached
            if found:
                self.found.extend(found)
            if newly_declared:
                declared |= newly_declared
            if ends:
                state = None
            elif added:
                state.added |= added
        a.lint_run = run
        _last_context_of_run[run] = context
        _last_context_of_run.pop(since, None)

    def duplicate_groups(self) -> None:
        first: dict[str, Token] = {}
        for group in self.a.groups:
            if group.broken or group.name is None:
                continue
            earlier = first.setdefault(group.name.text, group.name)
            if earlier is not group.name:
                line = self.a.position(earlier.start)[0] + 1
                self.warn("V002", group.name,
                          f"group '{group.name.text}' was already declared on line {line}; this declaration replaces it")

    def calls(self, unit) -> None:
        text = unit.text
        stmt = unit.statement
        for s in _walk([stmt]) if stmt.kind in ("group", "if", "while", "parallel") else ():
            if s.kind == "parallel" and not s.calls:
                self.warn("V003", s.first, f"empty '{s.first.text}' block: it runs nothing", s.last)
        for call in unit.calls:
            for arg in call.args:
                if isinstance(arg, Token) and self.suspicious(arg.text) and "\n" in text[call.name.rel_end:arg.rel_start]:
                    self.warn("V001", arg,
                              f"'{arg.text}' is read as an argument of '{call.name.text}' on an earlier line; "
                              f"is a ';' missing before it?")
                    break

    def suspicious(self, word: str) -> bool:
        return word in self.callable_names or word.lower() in KEYWORDS or word == "xor"

    def flow(self, stmts: list[Stmt], state: _Known | None, declared: set[str], breaks: list) -> _Known | None:
        """Walks statements in the order they run. `state`: the variables assigned on every path
        so far (it is added to), or None where no path arrives. `declared`: the variables that
        have a slot (an assignment earlier in the text); reads of others are the compiler's
        error, not a lint. `breaks`: the names assigned since the innermost loop began, at each
        `break` of it."""
        warned = False
        for stmt in stmts:
            if state is None:
                if not warned:
                    self.warn("V005", stmt.first, "this statement can never run: it follows 'return' or 'break'", stmt.last)
                    warned = True
                self.flow(stmt.body, None, declared, [])  # keep `declared` in step with the compiler
                self.flow(stmt.orelse, None, declared, [])
                if stmt.kind == "assign":
                    declared.add(stmt.name.name)
                continue
            if stmt.cond is not None:
                self.reads(stmt.cond.reads, state, declared)
            for call in stmt.calls:
                for arg in call.args:
                    if isinstance(arg, Expr):
                        self.reads(arg.reads, state, declared)
            kind = stmt.kind
            if kind == "assign":
                if not self.is_property(stmt.name.name):
                    declared.add(stmt.name.name)
                    state.added.add(stmt.name.name)
            elif kind == "if":
                then = self.flow(stmt.body, _Known(state), declared, breaks)
                orelse = self.flow(stmt.orelse, _Known(state), declared, breaks)
                if then is None and orelse is None:
                    state = None
                elif then is None or orelse is None:
                    state.added |= (then or orelse).added
                else:
                    state.added |= then.added & orelse.added
            elif kind == "while":
                inner: list = []
                self.flow(stmt.body, _Known(state, loop=True), declared, inner)
                if _constant(stmt) == (stmt.first.text == "while"):  # runs until a `break`
                    if not inner:
                        state = None
                    else:
                        state.added |= set.intersection(*inner)
            elif kind == "break":
                breaks.append(state.since_loop())
                state = None
            elif kind == "return":
                state = None
        return state
    def reads(self, tokens: list[Token], state: _Known, declared: set[str]) -> None:
        for t in tokens:
            name = t.name
            if name in declared and name not in state and not self.is_property(name):
                self.warn("V004", t, f"${name} may be read before it is assigned (it is nil then)")

    def is_property(self, name: str) -> bool:
        return name in self.a.uses or name in self.properties


class _Known:
    """The variables assigned on every path to a point: those of this block, over those of the
    blocks around it, so that a branch adds to a layer of its own instead of a copy."""

    __slots__ = ("parent", "added", "loop")

    def __init__(self, parent: _Known | None, loop: bool = False):
        self.parent, self.added, self.loop = parent, set(), loop

    def __contains__(self, name: str) -> bool:
        layer = self
        while layer is not None:
            if name in layer.added:
                return True
            layer = layer.parent
        return False

    def since_loop(self) -> set[str]:
        """The names assigned since the innermost loop's body began."""
        out, layer = set(), self
        while layer is not None:
            out |= layer.added
            if layer.loop:
                break
            layer = layer.parent
        return out


def _walk(stmts: list[Stmt]):
    for stmt in stmts:
        yield stmt
        yield from _walk(stmt.body)
        yield from _walk(stmt.orelse)


def _constant(stmt: Stmt) -> bool | None:
    """The value of a loop condition that is the literal true or false alone, else None."""
    cond = stmt.cond
    if cond is not None and cond.first is cond.last and cond.first is not None and cond.first.text in ("true", "false"):
        return cond.first.text == "true"
    return None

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
from dataclasses import dataclass

from vesk.analysis import KEYWORDS, WORD, Analysis, Expr, Span, Stmt, Token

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


def lint(analysis: Analysis, actions: Iterable[str] = (), properties: Iterable[str] = ()) -> list[Lint]:
    """Every warning of the script, in source order. `actions` and `properties` are the names a
    host registered (none when no host is known)."""
    found = _Linter(analysis, frozenset(actions), frozenset(properties)).run()
    silenced = _silenced(analysis)
    kept = [w for w in found if w.code not in silenced.get(w.span.line, ())]
    return sorted(kept, key=lambda w: (w.span.line, w.span.column, w.code))


def _silenced(analysis: Analysis) -> dict[int, set[str]]:
    out: dict[int, set[str]] = {}
    for comment in analysis.comments:
        for m in _IGNORE.finditer(comment.text):
            line = analysis.position(comment.start)[0]
            out.setdefault(line, set()).update(c.strip() for c in m[1].split(","))
    return out


class _Linter:
    def __init__(self, analysis: Analysis, actions: frozenset[str], properties: frozenset[str]):
        self.a = analysis
        self.actions = actions
        self.properties = properties
        self.out: list[Lint] = []

    def warn(self, code: str, token: Token, message: str, last: Token | None = None) -> None:
        span = self.a.span(token)
        if last is not None:
            span = Span(span.line, span.column, *self.a.position(last.end))
        self.out.append(Lint(code, message, span))

    def run(self) -> list[Lint]:
        sound = [s for s in self.a.statements if not s.broken]
        group_names = {g.name.text for g in self.a.groups if g.name is not None}
        self.callable_names = self.actions | group_names
        self.duplicate_groups(sound)
        self.calls(sound)
        main = [s for s in sound if s.kind != "group"]
        self.flow(main, frozenset(), set(), [])
        for group in sound:
            if group.kind == "group":
                params = {p.name for p in group.params if p.kind != WORD}
                self.flow(group.body, frozenset(params), set(params), [])
        return self.out

    def duplicate_groups(self, sound: list[Stmt]) -> None:
        first: dict[str, Token] = {}
        for group in sound:
            if group.kind != "group":
                continue
            earlier = first.setdefault(group.name.text, group.name)
            if earlier is not group.name:
                line = self.a.position(earlier.start)[0] + 1
                self.warn("V002", group.name,
                          f"group '{group.name.text}' was already declared on line {line}; this declaration replaces it")

    def calls(self, sound: list[Stmt]) -> None:
        for stmt in _walk(sound):
            if stmt.kind == "parallel" and not stmt.calls:
                self.warn("V003", stmt.first, f"empty '{stmt.first.text}' block: it runs nothing", stmt.last)
            for call in stmt.calls:
                line = self.a.position(call.name.start)[0]
                for arg in call.args:
                    if isinstance(arg, Token) and self.a.position(arg.start)[0] > line and self.suspicious(arg.text):
                        self.warn("V001", arg,
                                  f"'{arg.text}' is read as an argument of '{call.name.text}' on an earlier line; "
                                  f"is a ';' missing before it?")
                        break

    def suspicious(self, word: str) -> bool:
        return word in self.callable_names or word.lower() in KEYWORDS or word == "xor"

    def flow(self, stmts: list[Stmt], state, declared: set[str], breaks: list) -> frozenset | None:
        """Walks statements in the order they run. `state`: the variables assigned on every path
        so far, or None where no path arrives. `declared`: the variables that have a slot (an
        assignment earlier in the text); reads of others are the compiler's error, not a lint."""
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
                    state = state | {stmt.name.name}
            elif kind == "if":
                then = self.flow(stmt.body, state, declared, breaks)
                orelse = self.flow(stmt.orelse, state, declared, breaks)
                state = _meet(then, orelse)
            elif kind == "while":
                inner: list = []
                self.flow(stmt.body, state, declared, inner)
                endless = _constant(stmt) == (stmt.first.text == "while")
                state = _meet_all(inner) if endless else state
            elif kind == "break":
                breaks.append(state)
                state = None
            elif kind == "return":
                state = None
        return state

    def reads(self, tokens: list[Token], state: frozenset, declared: set[str]) -> None:
        for t in tokens:
            name = t.name
            if name in declared and name not in state and not self.is_property(name):
                self.warn("V004", t, f"${name} may be read before it is assigned (it is nil then)")

    def is_property(self, name: str) -> bool:
        return name in self.a.uses or name in self.properties


def _walk(stmts: list[Stmt]):
    for stmt in stmts:
        yield stmt
        yield from _walk(stmt.body)
        yield from _walk(stmt.orelse)


def _meet(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return a & b


def _meet_all(states: list):
    out = None
    for s in states:
        out = _meet(out, s)
    return out


def _constant(stmt: Stmt) -> bool | None:
    """The value of a loop condition that is the literal true or false alone, else None."""
    cond = stmt.cond
    if cond is not None and cond.first is cond.last and cond.first is not None and cond.first.text in ("true", "false"):
        return cond.first.text == "true"
    return None

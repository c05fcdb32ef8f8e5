"""Where the names of a Vesk script are, as the compiler's own lexer and parser read it.

`raviru.Compiler.read_source` hands over every token with its place and every top-level
declaration, with its tree when it parses and its syntax error when it does not. This module turns
that into what editors and lints ask for: tokens, comments, statements, and every group, parameter,
variable, property and call with its position. It never raises on any text: half-typed scripts are
the normal case.

Top-level declarations are the units of work. A new text is first split into declarations by the
core (which is cheap: no trees cross into Python), and only the declarations whose text is new are
read again, alone; the others are taken over from the previous analysis, wherever they moved. A
declaration read alone gives the tree it has inside the whole text, since the parser starts every
declaration afresh.

Positions are 0-based lines and 0-based columns counting code points (Python string indexes).
"""

from __future__ import annotations

import bisect
import re
from dataclasses import dataclass, field

from vesk.words import KEYWORDS  # noqa: F401 - re-exported for the server and the lints

# Token kinds.
WORD, IDENT, STRING, NUMBER, OPERATOR, PUNCT, KEYWORD, COMMENT = (
    "word", "ident", "string", "number", "operator", "punct", "keyword", "comment")

# The core's token kinds (its TokenType values) by what editors make of them.
_WORD, _IDENT, _STR, _NUM, _FIRST_KEYWORD = 25, 26, 27, 28, 30
_PUNCT = frozenset((0, 1, 2, 3, 4, 17))  # { } | ( ) ;
_ASSIGNMENT = frozenset((11, 12, 13, 14, 15, 16, 19))  # -= += /= *= %= ^= =


def _kind(ty: int) -> str:
    if ty == _WORD:
        return WORD
    if ty == _IDENT:
        return IDENT
    if ty == _STR:
        return STRING
    if ty == _NUM:
        return NUMBER
    if ty >= _FIRST_KEYWORD:
        return KEYWORD
    return PUNCT if ty in _PUNCT else OPERATOR


_KINDS = [_kind(ty) for ty in range(51)]


class Token:
    """One token: its kind, its text, and its place as code-point offsets (end exclusive), kept
    relative to its declaration so that a declaration moves without touching its tokens. Tokens
    compare by identity: two tokens are the same only when they are the same place."""

    __slots__ = ("kind", "ty", "text", "rel_start", "rel_end", "unit")

    def __init__(self, kind: str, ty: int, text: str, rel_start: int, rel_end: int, unit: Unit):
        self.kind, self.ty, self.text, self.rel_start, self.rel_end, self.unit = kind, ty, text, rel_start, rel_end, unit

    @property
    def start(self) -> int:
        return self.unit.offset + self.rel_start

    @property
    def end(self) -> int:
        return self.unit.offset + self.rel_end

    @property
    def name(self) -> str:
        """A `$` name without its sigil; any other token's text."""
        return self.text[1:] if self.kind == IDENT else self.text

    def __repr__(self) -> str:
        return f"Token({self.kind}, {self.text!r}, {self.start})"


@dataclass(frozen=True, slots=True)
class Span:
    line: int
    column: int
    end_line: int
    end_column: int


@dataclass(eq=False)
class Expr:
    """An expression: its first and last token and the `$` names it reads."""

    first: Token | None
    last: Token | None
    reads: list[Token] = field(default_factory=list)


@dataclass(eq=False)
class Call:
    name: Token
    args: list[Token | Expr] = field(default_factory=list)  # a Token is a word argument
    end: Token | None = None  # the `;`


@dataclass(eq=False)
class Stmt:
    """One statement. `kind`: group, use, if, while, call, parallel, assign, return, yield, break."""

    kind: str
    first: Token
    last: Token | None = None
    name: Token | None = None  # group, use, assign: the name; call: the callee
    params: list[Token] = field(default_factory=list)
    body: list[Stmt] = field(default_factory=list)  # group, if (then), while
    orelse: list[Stmt] = field(default_factory=list)
    cond: Expr | None = None  # if, while; assign: the value
    calls: list[Call] = field(default_factory=list)  # call (one), parallel
    broken: bool = False  # a group whose declaration has a syntax error: only its header is known


class Unit:
    """One top-level declaration: its text, where it is, its tokens and comments, and its
    statement (None when it has a syntax error)."""

    __slots__ = ("text", "offset", "tokens", "comments", "statement", "broken", "starts")

    def __init__(self, text: str):
        self.text = text
        self.offset = 0
        self.tokens: list[Token] = []
        self.comments: list[Token] = []
        self.statement: Stmt | None = None
        self.broken = False
        self.starts: list[int] = []  # the tokens' relative starts, for lookups


_COMMENT = re.compile(r"#[^\n]*")
_SURROGATE = re.compile("[\ud800-\udfff]")


def readable(source: str) -> tuple[str, list[int]]:
    """The text with each lone surrogate (which no UTF-8 text can hold) replaced by U+FFFD, one
    code point for one, so that every position stays; and where they were."""
    places = [m.start() for m in _SURROGATE.finditer(source)]
    return (_SURROGATE.sub("\ufffd", source), places) if places else (source, [])


def _read(source: str, trees: bool):
    import raviru

    return raviru.Compiler.read_source(source, trees=trees)


def _line_starts(source: str) -> list[int]:
    starts = [0]
    starts.extend(m.end() for m in re.finditer("\n", source))
    return starts


def _comments_in(text: str, base: int, unit: Unit, out: list[Token]) -> None:
    """The comments of a stretch of text that holds no token (only white space and comments)."""
    if "#" in text:
        for m in _COMMENT.finditer(text):
            out.append(Token(COMMENT, 29, m[0], base + m.start(), base + m.end(), unit))


def _build_unit(text: str) -> Unit:
    """A declaration read alone: its tokens, comments and tree."""
    unit = Unit(text)
    tokens_raw, units_raw, _ = _read(text, True)
    starts = _line_starts(text)
    tokens = unit.tokens
    comments = unit.comments
    at = 0
    for ty, line, column, end_line, end_column in tokens_raw:
        start = starts[line - 1] + column - 1
        end = starts[end_line - 1] + end_column - 1
        if start > at:
            _comments_in(text[at:start], at, unit, comments)
        tokens.append(Token(_KINDS[ty], ty, text[start:end], start, end, unit))
        at = end
    _comments_in(text[at:], at, unit, comments)
    unit.starts = [t.rel_start for t in tokens]
    trees = [tree for *_, tree in units_raw if not isinstance(tree, int)]
    if len(trees) == 1 and len(units_raw) == 1:
        unit.statement = _Builder(tokens).statement(trees[0])
    else:
        unit.broken = True
        unit.statement = _broken_group(tokens)
    return unit


def _broken_group(tokens: list[Token]) -> Stmt | None:
    """What is known of a group whose declaration has a syntax error: its name and parameters, as
    far as they were written, so that its variables keep their scope while the body is typed."""
    if len(tokens) < 2 or tokens[0].text != "group" or tokens[0].kind != KEYWORD or tokens[1].kind != WORD:
        return None
    stmt = Stmt("group", tokens[0], tokens[-1], name=tokens[1], broken=True)
    for t in tokens[2:]:
        if t.kind not in (WORD, IDENT):
            break
        stmt.params.append(t)
    return stmt


class _Builder:
    """The core's tree (tuples of token indices, see `raviru.Compiler.read_source`) as `Stmt`s."""

    def __init__(self, tokens: list[Token]):
        self.tokens = tokens

    def token(self, i: int) -> Token | None:
        return self.tokens[i] if 0 <= i < len(self.tokens) else None

    def expr(self, node) -> Expr:
        first, end = node
        return Expr(self.token(first), self.token(end - 1), [t for t in self.tokens[first:end] if t.kind == IDENT])

    def block(self, nodes) -> list[Stmt]:
        return [self.statement(n) for n in nodes]

    def call(self, node) -> Call:
        _, first, end, name, args = node
        return Call(self.token(name), [self.token(a) if isinstance(a, int) else self.expr(a) for a in args],
                    self.token(end - 1))

    def statement(self, node) -> Stmt:
        kind, first, end = node[0], node[1], node[2]
        stmt = Stmt("", self.tokens[first], self.token(end - 1))
        if kind == 0:
            stmt.kind, stmt.name = "group", self.token(node[3])
            stmt.params = [self.tokens[i] for i in node[4]]
            stmt.body = self.block(node[5])
        elif kind == 1:
            stmt.kind, stmt.name = "use", self.token(node[3])
        elif kind == 2:
            # An else-if chain arrives as links; it becomes nested `if`s, as it runs.
            links, orelse = node[3], self.block(node[4])
            for i in range(len(links) - 1, -1, -1):
                cond, _, body = links[i]
                link = stmt if i == 0 else Stmt("if", self.tokens[cond[0] - 1], stmt.last)
                link.kind, link.cond, link.body, link.orelse = "if", self.expr(cond), self.block(body), orelse
                orelse = [link]
        elif kind == 3:
            stmt.kind, stmt.cond, stmt.body = "while", self.expr(node[3]), self.block(node[5])
        elif kind == 4:
            call = self.call(node)
            stmt.kind, stmt.name, stmt.calls = "call", call.name, [call]
        elif kind == 5:
            stmt.kind, stmt.calls = "parallel", [self.call(c) for c in node[4]]
        elif kind == 6:
            stmt.kind, stmt.name, stmt.cond = "assign", self.token(node[3]), self.expr(node[4])
        else:
            stmt.kind = ("return", "yield", "break")[kind - 7]
        return stmt


# Names and their places.


@dataclass(eq=False)
class Scope:
    """The main program or one group body: variables are visible only inside their own scope."""

    group: Stmt | None  # None: the main program
    start: int  # code-point offsets covered (the main program covers everything else)
    end: int
    variables: dict[str, list[Token]] = field(default_factory=dict)  # every occurrence, in order
    assigned: dict[str, Token] = field(default_factory=dict)  # first assignment or parameter


@dataclass(frozen=True)
class SyntaxProblem:
    error: object  # the core's VeskError
    message: str


class Analysis:
    def __init__(self, source: str, units: list[Unit], errors, surrogates: list[int]):
        self.source = source
        self.units = units
        self.unit_starts = [u.offset for u in units]
        self.errors = errors  # the core's syntax errors, placed in the whole text
        self.problems = [SyntaxProblem(e, _message(e)) for e in errors]
        self.surrogates = surrogates
        self.line_starts = _line_starts(source)
        self.statements = [u.statement for u in units if u.statement is not None]
        self._indexed = False
        self._comments: list[Token] | None = None
        self.loose: list[Token] = []  # comments outside every declaration
        self.loose_starts: list[int] = []

    # The whole token stream, made on demand: most requests look at one place only.
    @property
    def tokens(self) -> list[Token]:
        return [t for u in self.units for t in u.tokens]

    @property
    def comments(self) -> list[Token]:
        if self._comments is None:
            self._comments = [c for u in self.units for c in u.comments]
        return self._comments

    def last_token(self) -> Token | None:
        for u in reversed(self.units):
            if u.tokens:
                return u.tokens[-1]
        return None

    def token_before(self, offset: int) -> Token | None:
        """The last token that ends at or before `offset`."""
        i = bisect.bisect_right(self.unit_starts, offset) - 1
        while i >= 0:
            u = self.units[i]
            found = [t for t in u.tokens if t.end <= offset]
            if found:
                return found[-1]
            i -= 1
        return None

    # Positions.
    def position(self, offset: int) -> tuple[int, int]:
        line = bisect.bisect_right(self.line_starts, offset) - 1
        return line, offset - self.line_starts[line]

    def offset(self, line: int, column: int) -> int:
        """The offset of a position, clamped into the text."""
        if line < 0:
            return 0
        if line >= len(self.line_starts):
            return len(self.source)
        start = self.line_starts[line]
        end = self.line_starts[line + 1] - 1 if line + 1 < len(self.line_starts) else len(self.source)
        return start + max(0, min(column, end - start))

    def span(self, token: Token) -> Span:
        return Span(*self.position(token.start), *self.position(token.end))

    def line_text(self, line: int) -> str:
        if not 0 <= line < len(self.line_starts):
            return ""
        end = self.line_starts[line + 1] - 1 if line + 1 < len(self.line_starts) else len(self.source)
        return self.source[self.line_starts[line]:end]

    def token_at(self, offset: int) -> Token | None:
        """The token (or comment) that covers the offset, or ends right at it."""
        i = bisect.bisect_right(self.unit_starts, offset) - 1
        for u in self.units[max(i, 0):i + 2] if i >= 0 else self.units[:1]:
            rel = offset - u.offset
            for tokens, starts in ((u.tokens, u.starts), (u.comments, None)):
                if starts is None:
                    starts = [t.rel_start for t in tokens]
                k = bisect.bisect_right(starts, rel) - 1
                if k >= 0 and tokens[k].rel_start <= rel <= tokens[k].rel_end:
                    return tokens[k]
        k = bisect.bisect_right(self.loose_starts, offset) - 1
        if k >= 0 and self.loose[k].start <= offset <= self.loose[k].end:
            return self.loose[k]
        return None

    # The index of names, made on first use.
    def _ensure_index(self) -> None:
        if not self._indexed:
            self._indexed = True
            _index(self)

    def __getattr__(self, name):
        if name in ("groups", "properties", "uses", "calls", "scopes", "parameters"):
            self._ensure_index()
            return self.__dict__[name]
        raise AttributeError(name)

    def scope_at(self, offset: int) -> Scope:
        for scope in self.scopes[1:]:
            if scope.start <= offset <= scope.end:
                return scope
        return self.scopes[0]

    def is_property(self, name: str, host_properties=()) -> bool:
        return name in self.uses or name in host_properties

    def groups_before(self, offset: int) -> list[Stmt]:
        return [g for g in self.groups if g.name is not None and g.name.end <= offset]

    def group_for(self, call_name: Token) -> Stmt | None:
        """The declaration a call refers to: the latest one before it, else the first after it."""
        named = [g for g in self.groups if g.name is not None and g.name.text == call_name.text]
        before = [g for g in named if g.name.start < call_name.start]
        return before[-1] if before else (named[0] if named else None)

    def references(self, token: Token, host_properties=()) -> list[Token]:
        """Every occurrence of what `token` names: a group (its declarations and calls), a
        property, or a variable of one scope. Empty when the token names none of these."""
        if token.kind == IDENT:
            name = token.name
            if self.is_property(name, host_properties):
                found = [t for scope in self.scopes for t in scope.variables.get(name, ())] + self.properties.get(name, [])
                return sorted(set(found), key=lambda t: t.start)
            scope = self.scope_at(token.start)
            return list(scope.variables.get(name, ()))
        if token.kind == WORD:
            named = any(g.name is token for g in self.groups) or any(c.name is token for c in self.calls)
            if named and any(g.name is not None and g.name.text == token.text for g in self.groups):
                found = [g.name for g in self.groups if g.name is not None and g.name.text == token.text]
                found += [c.name for c in self.calls if c.name.text == token.text]
                return sorted(found, key=lambda t: t.start)
        return []


def _message(error) -> str:
    text = str(error)
    return re.sub(r"^\[(?:line \d+|end)\] ", "", text)


def analyze(source: str, previous: Analysis | None = None) -> Analysis:
    """The analysis of `source`; declarations whose text `previous` already read are reused."""
    text, surrogates = readable(source)
    _, raw, errors = _read(text, False)
    starts = _line_starts(text)
    pool: dict[str, list[Unit]] = {}
    if previous is not None:
        for u in previous.units:
            pool.setdefault(u.text, []).append(u)
    units = []
    for _, _, line, column, end_line, end_column, _ in raw:
        start = starts[line - 1] + column - 1
        key = text[start:starts[end_line - 1] + end_column - 1]
        kept = pool.get(key)
        unit = kept.pop() if kept else _build_unit(key)
        unit.offset = start
        units.append(unit)
    a = Analysis(source, units, errors, surrogates)
    # Comments outside every declaration: before the first, between two, after the last (up to
    # an unterminated string, whose text is no comment).
    tail = len(text)
    for e in errors:
        if getattr(e, "kind", None) == "Lex" and getattr(e, "line", None):
            tail = min(tail, starts[e.line - 1] + e.column - 1)
    loose = Unit("")
    at = 0
    for u in units:
        _comments_in(text[at:u.offset], at, loose, loose.comments)
        at = u.offset + len(u.text)
    _comments_in(text[at:tail], at, loose, loose.comments)
    if loose.comments:
        a.loose = loose.comments
        a.loose_starts = [c.start for c in a.loose]
        a._comments = sorted(a.comments + a.loose, key=lambda c: c.start)
    return a


def tokenize(source: str) -> tuple[list[Token], list[Token], bool]:
    """(tokens, comments, whether an unterminated string ended the text), as the core lexes them."""
    a = analyze(source)
    unterminated = any(getattr(e, "kind", None) == "Lex" for e in a.errors)
    return a.tokens, a.comments, unterminated


def _index(a: Analysis) -> None:
    a.groups, a.properties, a.uses, a.calls, a.scopes, a.parameters = [], {}, {}, [], [], set()
    main = Scope(None, 0, len(a.source))
    a.scopes.append(main)
    for stmt in a.statements:
        if stmt.kind == "use" and stmt.name is not None:
            a.uses.setdefault(stmt.name.name, stmt.name)
            a.properties.setdefault(stmt.name.name, []).append(stmt.name)

    def walk(stmts: list[Stmt], scope: Scope) -> None:
        for stmt in stmts:
            if stmt.kind == "group":
                a.groups.append(stmt)
                inner = Scope(stmt, stmt.first.start, (stmt.last or stmt.first).end)
                a.scopes.append(inner)
                for p in stmt.params:
                    if p.kind == IDENT:
                        a.parameters.add(p)
                        note(inner, p, write=True)
                if stmt.broken:
                    broken_body(stmt, inner)
                walk(stmt.body, inner)
                continue
            if stmt.cond is not None:
                for t in stmt.cond.reads:
                    note(scope, t, write=stmt.kind == "assign" and t is stmt.name)
            for call in stmt.calls:
                a.calls.append(call)
                for arg in call.args:
                    if isinstance(arg, Expr):
                        for t in arg.reads:
                            note(scope, t, write=False)
            if stmt.kind == "assign":
                note(scope, stmt.name, write=True)
            walk(stmt.body, scope)
            walk(stmt.orelse, scope)

    def broken_body(group: Stmt, scope: Scope) -> None:
        # Only tokens are known: a `$` name followed by an assignment operator is written there.
        tokens = group.first.unit.tokens
        start = tokens.index(group.params[-1]) + 1 if group.params else 2
        for i in range(start, len(tokens)):
            t = tokens[i]
            if t.kind == IDENT:
                after = tokens[i + 1] if i + 1 < len(tokens) else None
                note(scope, t, write=after is not None and after.ty in _ASSIGNMENT)

    def note(scope: Scope, token: Token, write: bool) -> None:
        if token.name in a.uses:
            if a.properties[token.name][-1] is not token:
                a.properties[token.name].append(token)
            return
        occurrences = scope.variables.setdefault(token.name, [])
        if not occurrences or occurrences[-1] is not token:  # `$x += 1` reads and writes one token
            occurrences.append(token)
        if write:
            scope.assigned.setdefault(token.name, token)

    walk([u.statement for u in a.units if u.statement is not None], main)
    for occurrences in a.properties.values():
        occurrences.sort(key=lambda t: t.start)


def signature(group: Stmt) -> str:
    """A group's header as written: `group drive to $x`."""
    return " ".join(["group", group.name.text if group.name else "", *(p.text for p in group.params)]).strip()

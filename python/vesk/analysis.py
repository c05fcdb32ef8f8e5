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
from itertools import accumulate, chain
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
    """One top-level declaration with the white space and comments before it (the units tile the
    text; the last may hold only what follows the last declaration): its text, where it is, its
    tokens and comments, its statement (None when it has a syntax error), and what it declares,
    calls and reads, found once for as long as its text stays."""

    __slots__ = ("text", "final", "offset", "tokens", "comments", "statement", "broken", "starts", "calls",
                 "parameters", "occurrences", "cache", "errors", "group", "use")

    def __init__(self, text: str, final: bool = True):
        self.text = text
        self.final = final  # it ends the text
        self.offset = 0
        self.tokens: list[Token] = []
        self.comments: list[Token] = []
        self.statement: Stmt | None = None
        self.broken = False
        self.starts: list[int] = []  # the tokens' relative starts, for lookups
        self.calls: list[Call] = []
        self.parameters: list[Token] = []
        # Every `$` name of the statement, in order, with whether it is assigned there.
        self.occurrences: list[tuple[Token, bool]] = []
        self.cache: dict = {}  # what the server derives from the unit alone (semantic tokens)
        # Its syntax errors: (kind, message, start, end), relative code-point offsets.
        self.errors: list[tuple[str, str, int, int]] = []
        # Its statement when that is a group; the name a `use` declares: found once, since every
        # analysis of the text looks for them in every declaration.
        self.group: Stmt | None = None
        self.use: Token | None = None

    def find_names(self) -> None:
        stmt = self.statement
        if stmt is None:
            return
        if stmt.kind == "group":
            self.parameters = [p for p in stmt.params if p.kind == IDENT]
            self.occurrences = [(p, True) for p in self.parameters]
            if stmt.broken:
                # Only tokens are known: a `$` name followed by an assignment operator is written.
                tokens = self.tokens
                start = tokens.index(stmt.params[-1]) + 1 if stmt.params else 2
                for i in range(start, len(tokens)):
                    t = tokens[i]
                    if t.kind == IDENT:
                        after = tokens[i + 1] if i + 1 < len(tokens) else None
                        self.occurrences.append((t, after is not None and after.ty in _ASSIGNMENT))
                return
            self._walk(stmt.body)
        else:
            self._walk([stmt])

    def _walk(self, stmts: list[Stmt]) -> None:
        occurrences, calls = self.occurrences, self.calls
        for stmt in stmts:
            if stmt.cond is not None:
                for t in stmt.cond.reads:
                    occurrences.append((t, stmt.kind == "assign" and t is stmt.name))
            for call in stmt.calls:
                calls.append(call)
                for arg in call.args:
                    if isinstance(arg, Expr):
                        occurrences.extend((t, False) for t in arg.reads)
            if stmt.kind == "assign" and (stmt.cond is None or stmt.name not in stmt.cond.reads):
                occurrences.append((stmt.name, True))
            if stmt.body:
                self._walk(stmt.body)
            if stmt.orelse:
                self._walk(stmt.orelse)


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


def find_line_starts(source: str) -> list[int]:
    """The code-point offset where each line of `source` starts."""
    lengths = map(len, source.split("\n"))
    return [0, *accumulate(map((1).__add__, lengths))][:-1] if source else [0]


def _comments_in(text: str, base: int, unit: Unit, out: list[Token]) -> None:
    """The comments of a stretch of text that holds no token (only white space and comments)."""
    if "#" in text:
        for m in _COMMENT.finditer(text):
            out.append(Token(COMMENT, 29, m[0], base + m.start(), base + m.end(), unit))


def _build_unit(text: str, final: bool = True) -> Unit:
    """A declaration read alone (with what comes before it): its tokens, comments and tree. One
    that does not end the text is read with a line break after it, as the lexer sees it there:
    a minus sign that ends the text is no token, one that ends a declaration is."""
    unit = Unit(text, final)
    tokens_raw, units_raw, errors = _read(text if final else text + "\n", True)
    tokens = unit.tokens
    comments = unit.comments
    at = 0
    for ty, start, end in tokens_raw:
        if start > at:
            _comments_in(text[at:start], at, unit, comments)
        tokens.append(Token(_KINDS[ty], ty, text[start:end], start, end, unit))
        at = end
    # After the last token: white space and comments, up to a string left open, if any.
    stop = len(text)
    if errors:
        starts = find_line_starts(text)

        def place(line, column, default):
            if not (line and column):
                return default
            return len(text) if line > len(starts) else min(starts[line - 1] + column - 1, len(text))

        for e in errors:
            kind = getattr(e, "kind", "Parse")
            start = place(getattr(e, "line", None), getattr(e, "column", None), len(text))
            end = max(start, place(getattr(e, "end_line", None), getattr(e, "end_column", None), start))
            unit.errors.append((kind, _message(e), start, end))
            if kind == "Lex":
                stop = min(stop, start)
    _comments_in(text[at:stop], at, unit, comments)
    unit.starts = [t.rel_start for t in tokens]
    if units_raw:
        trees = [tree for *_, tree in units_raw if not isinstance(tree, int)]
        if len(trees) == 1 and len(units_raw) == 1:
            unit.statement = _Builder(tokens).statement(trees[0])
        else:
            unit.broken = True
            unit.statement = _broken_group(tokens)
    stmt = unit.statement
    if stmt is not None and stmt.kind == "group":
        unit.group = stmt
    elif not unit.errors and tokens and tokens[0].ty == 50 and stmt is not None and stmt.name is not None:
        unit.use = stmt.name
    unit.find_names()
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


class SourceError:
    """A syntax error of the whole text: what the core said, placed there (1-based lines and
    columns counting code points, as the core's errors carry them)."""

    def __init__(self, kind: str, message: str, line: int, column: int, end_line: int, end_column: int):
        self.kind, self.message = kind, message
        self.line, self.column, self.end_line, self.end_column = line, column, end_line, end_column

    def __str__(self) -> str:
        return f"[line {self.line}] {self.message}"


class Analysis:
    def __init__(self, source: str, text: str, units: list[Unit], surrogates: list[int], line_starts: list[int]):
        self.source = source
        self.text = text  # the source as the core reads it (see `readable`)
        self.units = units
        self.unit_starts = [u.offset for u in units]
        self.surrogates = surrogates
        self.line_starts = line_starts
        self.groups = groups = []
        self.uses: dict[str, Token] = {}  # property name: its `use` token
        self._statements: list[Stmt] | None = None
        self._calls: list[Call] | None = None
        self._parameters: set[Token] | None = None
        groups += [u.group for u in units if u.group is not None]
        for u in [u for u in units if u.use is not None]:
            self.uses.setdefault(u.use.name, u.use)
        found = [(kind, message, u.offset + start, u.offset + end)
                 for u in [u for u in units if u.errors] for kind, message, start, end in u.errors]
        self._scopes: list[Scope] | None = None
        self._properties: dict[str, list[Token]] = {}
        # For the lints: the names that declarations assigned, or stopped assigning, since the last
        # lint run (None: any), and that run.
        self.changed: set[str] | None = None
        self.since_run: int | None = None
        self.lint_run: int | None = None
        # The syntax errors in the order the core reports them: the parser's, then the lexer's.
        found.sort(key=lambda e: e[0] == "Lex")
        self.errors = []
        for kind, message, start, end in found:
            line, column = self.position(start)
            end_line, end_column = self.position(end)
            self.errors.append(SourceError(kind, message, line + 1, column + 1, end_line + 1, end_column + 1))
        self.problems = [SyntaxProblem(e, e.message) for e in self.errors]

    # What most requests need not: made on demand.
    @property
    def statements(self) -> list[Stmt]:
        if self._statements is None:
            self._statements = [u.statement for u in self.units if u.statement is not None]
        return self._statements

    @property
    def calls(self) -> list[Call]:
        if self._calls is None:
            self._calls = list(chain.from_iterable(u.calls for u in self.units))
        return self._calls

    @property
    def parameters(self) -> set[Token]:
        if self._parameters is None:
            self._parameters = set(chain.from_iterable(u.parameters for u in self.units))
        return self._parameters

    # The whole token stream, made on demand: most requests look at one place only.
    @property
    def tokens(self) -> list[Token]:
        return [t for u in self.units for t in u.tokens]

    @property
    def comments(self) -> list[Token]:
        return [c for u in self.units for c in u.comments]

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
            k = bisect.bisect_right(u.starts, offset - u.offset) - 1
            while k >= 0 and u.tokens[k].end > offset:
                k -= 1
            if k >= 0:
                return u.tokens[k]
            i -= 1
        return None

    def unit_at(self, offset: int) -> Unit | None:
        i = bisect.bisect_right(self.unit_starts, offset) - 1
        return self.units[i] if i >= 0 else None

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
        """The token (or comment) that covers the offset, or ends right at it (a token that
        starts there comes first)."""
        i = bisect.bisect_right(self.unit_starts, offset) - 1
        # A token that ends right at the start of the next unit is in the one before.
        for u in self.units[max(i - 1, 0):i + 1][::-1]:
            rel = offset - u.offset
            for tokens in (u.tokens, u.comments):
                starts = u.starts if tokens is u.tokens else [t.rel_start for t in tokens]
                k = bisect.bisect_right(starts, rel) - 1
                if k >= 0 and tokens[k].rel_start <= rel <= tokens[k].rel_end:
                    return tokens[k]
        return None

    # Scopes and properties, found on first use.
    @property
    def scopes(self) -> list[Scope]:
        if self._scopes is None:
            self._scopes = _scopes(self)
        return self._scopes

    @property
    def properties(self) -> dict[str, list[Token]]:
        """Every occurrence of each `use`d name."""
        self.scopes
        return self._properties

    def scope_at(self, offset: int) -> Scope:
        u = self.unit_at(offset)
        if u is not None and u.group is not None and u.group.first.start <= offset:
            if self._scopes is not None:
                return next(s for s in self._scopes if s.group is u.group)
            # A group's scope alone, kept with its unit: a request inside a group reads no other.
            uses = frozenset(self.uses)
            cached = u.cache.get("scope")
            if cached is None or cached[0] != uses:
                scope = _scope_of(u, uses, {})
                cached = u.cache["scope"] = (uses, scope)
            return cached[1]
        return self.scopes[0]

    def main_assigned(self, offset: int) -> dict[str, Token]:
        """The main program's variables first assigned before `offset`, each with that assignment,
        in the order `scopes` finds them (but for `use`d names, which callers tell apart), from
        what each declaration writes, kept with it: no scope of the whole text is made."""
        out: dict[str, Token] = {}
        for u in self.units:
            if u.offset >= offset:
                break
            stmt = u.statement
            if stmt is None or stmt.kind == "group":
                continue
            writes = u.cache.get("writes")
            if writes is None:
                first: dict[str, Token] = {}
                for t, write in u.occurrences:
                    if write:
                        first.setdefault(t.text[1:], t)
                writes = u.cache["writes"] = tuple(first.items())
            for name, t in writes:
                if name not in out and t.start < offset:
                    out[name] = t
        return out

    def in_group(self, offset: int) -> bool:
        """Whether `offset` is inside a group's declaration (so in that group's scope)."""
        u = self.unit_at(offset)
        return u is not None and u.group is not None and u.group.first.start <= offset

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
            named = is_group_name(token) or is_call_name(token)
            if named and any(g.name is not None and g.name.text == token.text for g in self.groups):
                found = [g.name for g in self.groups if g.name is not None and g.name.text == token.text]
                found += [c.name for c in self.calls if c.name.text == token.text]
                return sorted(found, key=lambda t: t.start)
        return []


def _message(error) -> str:
    text = str(error)
    return re.sub(r"^\[(?:line \d+|end)\] ", "", text)


def analyze(source: str, previous: Analysis | None = None, line_starts: list[int] | None = None) -> Analysis:
    """The analysis of `source`; declarations whose text `previous` already read are reused, and
    when only a stretch of the text changed, only the declarations around it are read again.
    `line_starts`, when the caller keeps them up to date already, are those of `source`."""
    text, surrogates = readable(source)
    changed: set[str] | None = set()
    units = _reread(text, previous, changed) if previous is not None else None
    if units is None:
        _, raw, _ = _read(text, False)
        units = _units(text, 0, [stop for _, _, _, stop, _ in raw], previous.units if previous else (), len(text))
        changed = None
    a = Analysis(source, text, units, surrogates, line_starts if line_starts is not None else find_line_starts(text))
    if previous is not None:
        if previous.lint_run is not None:
            a.since_run = previous.lint_run
        else:
            a.since_run = previous.since_run
            changed = None if changed is None or previous.changed is None else changed | previous.changed
        a.changed = changed
    return a


def _units(text: str, base: int, ends: list[int], old, whole: int) -> list[Unit]:
    """The units of `text` (which starts at `base` in the whole) that end at `ends`, and one for
    what follows the last; those with the text of one in `old` are taken over."""
    pool: dict[tuple[str, bool], list[Unit]] = {}
    for u in old:
        pool.setdefault((u.text, u.final), []).append(u)
    if text and (not ends or ends[-1] < len(text)):
        ends = [*ends, len(text)]
    units, at = [], 0
    for stop in ends:
        key = text[at:stop]
        final = base + stop == whole
        kept = pool.get((key, final))
        unit = kept.pop() if kept else _build_unit(key, final)
        unit.offset = base + at
        units.append(unit)
        at = stop
    return units


def _common_prefix(a: str, b: str) -> int:
    low, high = 0, min(len(a), len(b))
    while low < high:  # halving, each step one comparison of whole stretches
        mid = (low + high + 1) // 2
        if a[low:mid] == b[low:mid]:
            low = mid
        else:
            high = mid - 1
    return low


def _common_suffix(a: str, b: str, limit: int) -> int:
    low, high = 0, limit
    while low < high:
        mid = (low + high + 1) // 2
        if a[len(a) - mid:len(a) - low] == b[len(b) - mid:len(b) - low]:
            low = mid
        else:
            high = mid - 1
    return low


def _sealed(u: Unit) -> bool:
    """Whether a declaration ends where it does whatever follows it (but an `else`)."""
    return bool(u.tokens) and (u.tokens[-1].text == ";" or (u.tokens[-1].text == "}" and not u.broken))


def _written(units) -> set[str]:
    """The names the declarations assign. What a declaration only reads changes nothing that the
    lints know of the declarations after it; what it assigns (or stops assigning) may."""
    return {t.text[1:] for u in units for t, write in u.occurrences if write}


def _reread(text: str, previous: Analysis, changed: set[str]) -> list[Unit] | None:
    """The units of `text`, reading again only the declarations that the change from
    `previous.text` touched; None when that cannot be told apart from the rest (a block left open,
    a declaration that may run on), and the whole text must be read."""
    old, units = previous.text, previous.units
    if old == text:
        return list(units)
    if not units:
        return None
    d = _common_prefix(old, text)
    suffix = _common_suffix(old, text, min(len(old), len(text)) - d)
    shift = len(text) - len(old)
    e_old = len(old) - suffix
    # From the unit holding the character before the change (so that nothing typed joins a token
    # of the unit before) to the one holding the first unchanged character after it.
    i = max(bisect.bisect_right(previous.unit_starts, max(d - 1, 0)) - 1, 0)
    # The declaration before must be complete whatever follows it; one that failed, or ended
    # without its `;` or `}`, reached as far as it did because of what came after it.
    while i > 0 and not _sealed(units[i - 1]):
        i -= 1
    j = len(units) - 1 if e_old >= len(old) else max(bisect.bisect_right(previous.unit_starts, e_old) - 1, i)
    start = units[i].offset
    end = units[j].offset + len(units[j].text) + shift
    region = text[start:end]
    _, raw, errors = _read(region, False)
    if i > 0 and raw and re.match(r"else(?![^\s(){}|\-+*/%^!=<>#$\"';])", region[raw[0][2]:]):
        return None  # it may belong to the `if` before
    if end < len(text):
        # What follows is read as before only if the region ends where a declaration is complete
        # whatever comes next: at a `;`, or at a `}` that no `else` follows.
        if any(getattr(e, "kind", None) in ("EndOfStream", "Lex") for e in errors):
            return None
        if not raw or raw[-1][3] != len(region) or region[-1] not in ";}":
            return None
        if isinstance(raw[-1][4], int) and region[-1] != ";":
            return None
        following = next((u.tokens[0] for u in units[j + 1:] if u.tokens), None)
        if following is not None and following.text == "else":
            return None
    middle = _units(region, start, [stop for _, _, _, stop, _ in raw], units[i:j + 1], len(text))
    changed |= _written(units[i:j + 1]) | _written(middle)
    for u in middle:
        u.cache.pop("flow_run", None)  # it may have moved among its neighbours
    for u in units[j + 1:]:
        u.offset += shift
    return units[:i] + middle + units[j + 1:]


def tokenize(source: str) -> tuple[list[Token], list[Token], bool]:
    """(tokens, comments, whether an unterminated string ended the text), as the core lexes them."""
    a = analyze(source)
    unterminated = any(e.kind == "Lex" for e in a.errors)
    return a.tokens, a.comments, unterminated


def _scope_of(u: Unit, uses, properties: dict) -> Scope:
    """The scope of a group's unit; occurrences of `use`d names go to `properties` instead."""
    group = u.group
    scope = Scope(group, group.first.start, (group.last or group.first).end)
    variables, assigned = scope.variables, scope.assigned
    for token, write in u.occurrences:
        name = token.text[1:]
        if name in uses:
            properties.setdefault(name, []).append(token)
            continue
        found = variables.get(name)
        if found is None:
            variables[name] = [token]
        elif found[-1] is not token:
            found.append(token)
        if write and name not in assigned:
            assigned[name] = token
    return scope


def _scopes(a: Analysis) -> list[Scope]:
    main = Scope(None, 0, len(a.source))
    scopes = [main]
    properties = a._properties
    for name, token in a.uses.items():
        properties[name] = []
    for u in a.units:
        if u.statement is None:
            continue
        group = u.group
        if group is not None:
            scope = Scope(group, group.first.start, (group.last or group.first).end)
            scopes.append(scope)
        else:
            scope = main
        variables, assigned = scope.variables, scope.assigned
        for token, write in u.occurrences:
            name = token.text[1:]
            if name in properties:
                properties[name].append(token)
                continue
            found = variables.get(name)
            if found is None:
                variables[name] = [token]
            elif found[-1] is not token:
                found.append(token)
            if write and name not in assigned:
                assigned[name] = token
    for s in a.statements:
        if s.kind == "use" and s.name is not None:
            properties[s.name.name].append(s.name)
    for occurrences in properties.values():
        occurrences.sort(key=lambda t: t.start)
    return scopes


def is_group_name(token: Token) -> bool:
    """Whether the token names the group its declaration declares."""
    group = token.unit.group if token.kind != COMMENT else None
    return group is not None and group.name is token


def is_call_name(token: Token) -> bool:
    return any(c.name is token for c in token.unit.calls) if token.kind != COMMENT else False


def signature(group: Stmt) -> str:
    """A group's header as written: `group drive to $x`."""
    return " ".join(["group", group.name.text if group.name else "", *(p.text for p in group.params)]).strip()

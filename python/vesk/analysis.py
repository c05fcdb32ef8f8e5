"""Where the names of a Vesk script are: a small, forgiving reader of the source for editors and lints.

The compiler in `raviru` decides what is an error; this module only finds places. It reads text
the way the language's lexer does (comments, strings, numbers, `$` names, operators, bare words),
parses the statement grammar with the same recovery (a failed top-level declaration is skipped up
to the next `;` or starting keyword), and records every group, parameter, variable, property and
call with its position. It never raises on any text: half-typed scripts are the normal case.

Positions are 0-based lines and 0-based columns counting code points (Python string indexes).
The language's lexer walks grapheme clusters. A white-space character that a combining mark joins
is no white space there but part of a word, and so it is here; the one place where the clusters
still differ (a reserved character followed by a combining mark) only shifts a token boundary
inside that cluster.
"""

from __future__ import annotations

import bisect
import re
import unicodedata
from dataclasses import dataclass, field

KEYWORDS = frozenset((
    "and", "break", "deadline", "else", "false", "group", "if", "nil", "not", "or", "parallel",
    "race", "return", "sequence", "true", "until", "unless", "use", "while", "yield",
))

# Token kinds.
WORD, IDENT, STRING, NUMBER, OPERATOR, PUNCT, KEYWORD, COMMENT = (
    "word", "ident", "string", "number", "operator", "punct", "keyword", "comment")

_RESERVED = r"(){}|\-+*/%^!=<>#$\"';"
# One token and the white space before it. The most frequent tokens come first: the first
# alternative that matches wins, and only a `!` can start two of them (`!=` and the word `!x`).
# The kind is then told by the first character, which is cheaper than a group per kind.
_SCAN = re.compile(
    rf"""(\s*)
    ([^\s0-9{_RESERVED}][^\s{_RESERVED}]*
    |\$\w*
    |[{{}}();|]
    |-?[0-9]+(?:\.[0-9]*)?
    |[-+*/%^]=|==|!=|<=|>=|[-+*/%^=<>]
    |![^\s{_RESERVED}]*
    |"[^"]*"|'[^']*'
    |\#[^\n]*
    |["'])
    """,
    re.X,
)
_FIRST = {
    "$": IDENT, "#": COMMENT, '"': STRING, "'": STRING,
    **dict.fromkeys("{}();|", PUNCT), **dict.fromkeys("+*/%^=<>", OPERATOR), **dict.fromkeys("0123456789", NUMBER),
}

# Statements that a failed declaration's recovery stops before.
_SYNC = frozenset(("group", "parallel", "race", "sequence", "while", "until", "if", "unless", "use"))
_ASSIGN = frozenset(("=", "+=", "-=", "*=", "/=", "%=", "^="))
_BINARY = frozenset(("or", "and", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%", "^"))


class Token:
    """One token: its kind, its text, and its place as code-point offsets (end exclusive). Tokens
    compare by identity: two tokens are the same only when they are the same place."""

    __slots__ = ("kind", "text", "start", "end")

    def __init__(self, kind: str, text: str, start: int, end: int):
        self.kind, self.text, self.start, self.end = kind, text, start, end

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


# White space that is not a control character, followed by something that is not ASCII: the
# candidates for a cluster that a combining mark extends (controls always end a cluster).
_JOINABLE = re.compile(r"[^\S\t\n\r\x0b\x0c\x1c-\x1f\x85\u2028\u2029](?=[^\x00-\x7f])")


def _extends_cluster(c: str) -> bool:
    return unicodedata.category(c) in ("Mn", "Mc", "Me") or c in "\u200c\u200d" or "\U0001f3fb" <= c <= "\U0001f3ff"


def _joined_spaces(source: str) -> str:
    """The text with each white-space character that a combining mark joins replaced by a word
    character, so that the scan below reads it as part of a word, as the language does."""
    if source.isascii():
        return source
    chars = None
    for m in _JOINABLE.finditer(source):
        if _extends_cluster(source[m.end()]):
            chars = chars or list(source)
            chars[m.start()] = "\u00b7"
    return "".join(chars) if chars else source


def tokenize(source: str) -> tuple[list[Token], list[Token], bool]:
    """(tokens, comments, whether an unterminated string ended the text)."""
    tokens: list[Token] = []
    comments: list[Token] = []
    at = 0
    first = _FIRST.get
    scanned = _joined_spaces(source)
    for space, text in _SCAN.findall(scanned):
        start = at + len(space)
        at = start + len(text)
        if scanned is not source:
            text = source[start:at]
        kind = first(text[0], WORD)
        if kind is WORD:
            if text[0] == "-":
                kind = NUMBER if len(text) > 1 and text[1] != "=" else OPERATOR
                if text == "-" and at == len(source):
                    break  # a minus that is the last character ends the stream with no token
            elif text == "!=":
                kind = OPERATOR
            elif text in KEYWORDS:
                kind = KEYWORD
        elif kind is STRING:
            if len(text) == 1 or text[-1] != text[0]:
                return tokens, comments, True  # a string that runs to the end of the text
        elif kind is COMMENT:
            comments.append(Token(COMMENT, text, start, at))
            continue
        tokens.append(Token(kind, text, start, at))
    return tokens, comments, False


# The parsed script: only what editors and lints need.


@dataclass(eq=False)
class Expr:
    """An expression, kept as its first and last token and the `$` names it reads."""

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
    broken: bool = False  # a syntax error cut this top-level declaration short


@dataclass(frozen=True)
class SyntaxProblem:
    token: Token | None  # None: the end of the text
    message: str


class _Fail(Exception):
    def __init__(self, token, message):
        self.token, self.message = token, message


class _Parser:
    def __init__(self, tokens: list[Token]):
        self.tokens = [*tokens, None]  # None: the end of the text
        # What `check` compares: the text of keywords, operators and punctuation, else nothing.
        self.symbols = [t.text if t.kind in (KEYWORD, OPERATOR, PUNCT) else None for t in tokens] + [None]
        self.at = 0
        self.in_loop = False
        self.problems: list[SyntaxProblem] = []

    # Primitives.
    def peek(self) -> Token | None:
        return self.tokens[self.at]

    def check(self, text: str) -> bool:
        return self.symbols[self.at] == text

    def advance(self) -> Token:
        t = self.tokens[self.at]
        self.at += 1
        return t

    def previous(self) -> Token | None:
        return self.tokens[self.at - 1] if self.at else None

    def take(self, kinds: tuple[str, ...], message: str) -> Token:
        """The next token if it is of one of the kinds; else the failure `message`."""
        t = self.peek()
        if t is None or t.kind not in kinds:
            raise _Fail(t, message)
        return self.advance()

    def expect(self, text: str, message: str) -> Token:
        if self.check(text):
            return self.advance()
        raise _Fail(self.peek(), message)

    # Declarations, with recovery.
    def program(self) -> list[Stmt]:
        out: list[Stmt] = []
        while self.peek() is not None:
            holder: list[Stmt] = []
            try:
                self.declaration(holder)
            except _Fail as fail:
                self.problems.append(SyntaxProblem(fail.token, fail.message))
                for stmt in holder:
                    stmt.broken = True
                    stmt.last = stmt.last or self.previous()
                self.synchronize()
            except RecursionError:  # absurdly deep nesting: give up on the rest
                self.problems.append(SyntaxProblem(self.peek(), "nesting too deep"))
                break
            out.extend(holder)
        return out

    def synchronize(self) -> None:
        if self.peek() is None:
            return
        last = self.advance()
        while (t := self.peek()) is not None:
            if last.text == ";" and last.kind == PUNCT:
                return
            if t.kind == KEYWORD and t.text in _SYNC:
                return
            last = self.advance()

    def declaration(self, holder: list[Stmt]) -> None:
        t = self.peek()
        if t.kind == KEYWORD and t.text == "group":
            self.group(holder)
        elif t.kind == KEYWORD and t.text == "use":
            stmt = Stmt("use", self.advance())
            holder.append(stmt)
            stmt.name = self.take((IDENT,), "Expect identifier after 'use'")
            stmt.last = self.expect(";", "Expect ';' after 'use' statement")
        else:
            self.statement(holder)

    def group(self, holder: list[Stmt]) -> None:
        stmt = Stmt("group", self.advance())
        holder.append(stmt)
        stmt.name = self.take((WORD,), "Expect group name after keyword 'group'")
        while not self.check("{"):
            stmt.params.append(self.take((WORD, IDENT), "Group parameters can only be identifiers or words"))
        self.expect("{", "Expect '{' after argument list")
        stmt.last = self.block(stmt.body)

    def block(self, into: list[Stmt]) -> Token:
        """Statements up to and including the closing brace, which it returns."""
        while not self.check("}"):
            self.statement(into)
        return self.advance()

    def statement(self, into: list[Stmt]) -> None:
        t = self.peek()
        if t is None:
            raise _Fail(None, "Statements must be conditionals, loops, assignments, or calls")
        if t.kind == KEYWORD:
            if t.text in ("if", "unless"):
                return self.conditional(into)
            if t.text in ("while", "until"):
                return self.loop(into)
            if t.text in ("parallel", "race"):
                return self.parallel(into)
            if t.text in ("yield", "return", "break"):
                if t.text == "break" and not self.in_loop:
                    raise _Fail(t, "'break' is not allowed outside of loops")
                stmt = Stmt(t.text, self.advance())
                into.append(stmt)
                stmt.last = self.expect(";", f"Expect ';' after '{t.text}'")
                return None
        elif t.kind == IDENT:
            return self.assignment(into)
        elif t.kind == WORD:
            stmt = Stmt("call", t, name=t)
            into.append(stmt)
            stmt.last = self.call(stmt.calls).end
            return None
        raise _Fail(t, "Statements must be conditionals, loops, assignments, or calls")

    def conditional(self, into: list[Stmt]) -> None:
        stmt = Stmt("if", self.advance(), cond=Expr(self.peek(), None))
        into.append(stmt)
        self.expression(stmt.cond)
        self.expect("{", "Expect '{' after condition")
        stmt.last = self.block(stmt.body)
        if self.check("else"):
            self.advance()
            if self.check("if") or self.check("unless"):
                self.conditional(stmt.orelse)
                stmt.last = stmt.orelse[-1].last
            else:
                self.expect("{", "Expect '{' or another 'if' statement after 'else'")
                stmt.last = self.block(stmt.orelse)

    def loop(self, into: list[Stmt]) -> None:
        stmt = Stmt("while", self.advance(), cond=Expr(self.peek(), None))
        into.append(stmt)
        outer = self.in_loop
        try:
            self.expression(stmt.cond)
            self.expect("{", "Expect '{' after condition")
            self.in_loop = True
            stmt.last = self.block(stmt.body)
        finally:
            self.in_loop = outer

    def parallel(self, into: list[Stmt]) -> None:
        stmt = Stmt("parallel", self.advance())
        into.append(stmt)
        self.expect("{", f"Expect '{{' after 'parallel' keyword")
        while not self.check("}"):
            if self.peek() is None:
                raise _Fail(None, "Expect '}' after parallel statement")
            self.call(stmt.calls)
        stmt.last = self.advance()

    def call(self, into: list[Call]) -> Call:
        call = Call(self.advance())
        into.append(call)
        while not self.check(";"):
            t = self.peek()
            if t is None:
                raise _Fail(None, "Expect expression")
            if t.kind == WORD:
                call.args.append(self.advance())
            else:
                call.args.append(Expr(t, None))
                self.expression(call.args[-1])
        call.end = self.advance()
        return call

    def assignment(self, into: list[Stmt]) -> None:
        stmt = Stmt("assign", self.advance())
        stmt.name = stmt.first
        into.append(stmt)
        op = self.peek()
        if op is None:
            raise _Fail(None, "Expected assignment operator")
        self.advance()
        if op.kind != OPERATOR or op.text not in _ASSIGN:
            raise _Fail(op, "Expected assignment operator")
        stmt.cond = Expr(self.peek(), None)
        if op.text != "=":
            stmt.cond.reads.append(stmt.name)  # $x += 1 reads $x first
        self.expression(stmt.cond)
        stmt.last = self.expect(";", "Expect ';' after assignment")

    # Expressions: only their extent and the names they read matter here, so the precedence
    # levels collapse into operand (operator operand)*, which accepts exactly the same texts.
    def expression(self, expr: Expr) -> Expr:
        self.operand(expr)
        while (t := self.peek()) is not None and t.kind in (KEYWORD, OPERATOR) and t.text in _BINARY:
            self.advance()
            self.operand(expr)
        expr.last = self.previous()
        return expr

    def operand(self, expr: Expr) -> None:
        while (t := self.peek()) is not None and (t.text == "not" and t.kind == KEYWORD or t.text == "-" and t.kind == OPERATOR):
            self.advance()
        t = self.peek()
        if t is None:
            raise _Fail(None, "Expect expression")
        if t.kind in (NUMBER, STRING) or t.kind == KEYWORD and t.text in ("true", "false", "nil"):
            self.advance()
        elif t.kind == IDENT:
            expr.reads.append(self.advance())
        elif t.kind == PUNCT and t.text in "(|":
            self.advance()
            self.expression(expr)
            if t.text == "(":
                self.expect(")", "Expect ')' after expression")
            else:
                self.expect("|", "Expect closing '|' in absolute value expression")
        else:
            raise _Fail(t, "Expect expression")


# Names and their places.


@dataclass(eq=False)
class Scope:
    """The main program or one group body: variables are visible only inside their own scope."""

    group: Stmt | None  # None: the main program
    start: int  # code-point offsets covered (the main program covers everything else)
    end: int
    variables: dict[str, list[Token]] = field(default_factory=dict)  # every occurrence, in order
    assigned: dict[str, Token] = field(default_factory=dict)  # first assignment or parameter


@dataclass(eq=False)
class Analysis:
    source: str
    tokens: list[Token]
    comments: list[Token]
    statements: list[Stmt]
    problems: list[SyntaxProblem]
    line_starts: list[int]
    groups: list[Stmt] = field(default_factory=list)  # every declaration, in order
    properties: dict[str, list[Token]] = field(default_factory=dict)  # `use`d names: every occurrence
    uses: dict[str, Token] = field(default_factory=dict)  # property name: its `use` token
    calls: list[Call] = field(default_factory=list)  # every call, in source order
    scopes: list[Scope] = field(default_factory=list)  # main program first
    parameters: set[Token] = field(default_factory=set)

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
        for tokens in (self.tokens, self.comments):
            i = bisect.bisect_right([t.start for t in tokens], offset) - 1 if tokens else -1
            if i >= 0 and tokens[i].start <= offset <= tokens[i].end:
                return tokens[i]
        return None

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
                return [t for scope in self.scopes for t in scope.variables.get(name, ())] + self.properties.get(name, [])
            scope = self.scope_at(token.start)
            return list(scope.variables.get(name, ()))
        if token.kind == WORD:
            named = any(g.name is token for g in self.groups) or any(c.name is token for c in self.calls)
            if named and any(g.name is not None and g.name.text == token.text for g in self.groups):
                found = [g.name for g in self.groups if g.name is not None and g.name.text == token.text]
                found += [c.name for c in self.calls if c.name.text == token.text]
                return sorted(found, key=lambda t: t.start)
        return []


def _line_starts(source: str) -> list[int]:
    starts = [0]
    starts.extend(m.end() for m in re.finditer("\n", source))
    return starts


def analyze(source: str) -> Analysis:
    tokens, comments, unterminated = tokenize(source)
    parser = _Parser(tokens)
    statements = parser.program()
    problems = parser.problems
    if unterminated:
        problems.append(SyntaxProblem(None, "Unterminated string"))
    result = Analysis(source, tokens, comments, statements, problems, _line_starts(source))
    _index(result)
    return result


def _index(a: Analysis) -> None:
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
                if stmt.name is None:
                    continue
                last = stmt.last or a.tokens[-1]
                inner = Scope(stmt, stmt.first.start, last.end)
                a.scopes.append(inner)
                for p in stmt.params:
                    if p.kind == IDENT:
                        a.parameters.add(p)
                        note(inner, p, write=True)
                walk(stmt.body, inner)
                continue
            if stmt.cond is not None:
                for t in stmt.cond.reads:
                    note(scope, t, write=False)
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

    walk(a.statements, main)
    for occurrences in a.properties.values():
        occurrences.sort(key=lambda t: t.start)


def signature(group: Stmt) -> str:
    """A group's header as written: `group drive to $x`."""
    return " ".join(["group", group.name.text if group.name else "", *(p.text for p in group.params)]).strip()

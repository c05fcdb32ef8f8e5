"""`vesk lsp`: a Language Server Protocol server for Vesk scripts, on standard input and output.

It answers with what the compiler of `raviru` says (errors, with their ranges) and with what
`vesk.analysis` finds in the text (symbols, definitions, references, completion, hover, semantic
tokens), plus the warnings of `vesk.lints`. The host modules come from the script's project
settings (`vesk.config`); without any, only syntax errors are reported, since every action would
be unknown.

The protocol side is pygls, imported only when the server starts, so that the rest of the `vesk`
package works without it (`pip install raviru[lsp]` brings it). Everything above `create_server`
is plain Python that the tests use directly.

Columns inside the server count code points; the client counts in the position encoding agreed
at initialisation (UTF-16 unless the client offers UTF-8 or UTF-32), and every position is
converted on the way in and out.
"""

from __future__ import annotations

import contextlib
import gc
import logging
import os
import re
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from vesk.analysis import IDENT, KEYWORD, KEYWORDS, NUMBER, OPERATOR, STRING, WORD, Analysis, Token, analyze, signature
from vesk.config import ConfigError, find_config, load_config_hosts
from vesk.errors import error_text
from vesk.hosts import HostError, Registrations, register_hosts, registrations
from vesk.lints import lint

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
        if place[1] is None and a.tokens:  # at the end of the text: its last token
            t = a.tokens[-1]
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
        if start < len(a.source) and a.source[start] != "\n":
            end = start + 1
        elif a.tokens and a.tokens[0].start < start:  # at the end of a line or of the text: the token before
            before = max((t for t in a.tokens if t.end <= start), key=lambda t: t.end)
            start, end = before.start, before.end
    return Problem(*a.position(start), *a.position(end), ERROR, message)


def is_syntax_error(error) -> bool:
    return getattr(error, "kind", None) in SYNTAX_KINDS


def compile_errors(source: str, modules) -> list[tuple[object, str]]:
    """(error, text) for every error of compiling `source` with the hosts registered. Raises
    HostError when a host's `register` fails."""
    import raviru

    compiler = raviru.Compiler()
    register_hosts(modules, compiler)
    if compiler.compile(source):
        return []
    return [(e, error_text(e, located=True)) for e in compiler.errors]


@dataclass
class HostInfo:
    """The host modules that apply to a document, what they register, or why they could not load."""

    modules: list
    registered: Registrations | None
    problem: str | None = None
    config: Path | None = None


class Hosts:
    """Loads host modules once per settings file, again when the file or a host file changes."""

    def __init__(self):
        self._cache: dict[Path, tuple[tuple, HostInfo]] = {}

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
            info = HostInfo(modules, registrations(modules), config=config.path)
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


def problems(a: Analysis, hosts: HostInfo) -> list[Problem]:
    """Every error and warning of the document, errors first."""
    out: list[Problem] = []
    modules = hosts.modules
    if hosts.problem:
        out.append(Problem(0, 0, 0, len(a.line_text(0)), ERROR, hosts.problem))
    try:
        errors = compile_errors(a.source, modules)
    except HostError as exc:
        out.append(Problem(0, 0, 0, len(a.line_text(0)), ERROR, str(exc)))
        errors = compile_errors(a.source, [])
        modules = []
    for error, text in errors:
        if modules or is_syntax_error(error):
            out.append(error_problem(error, text, a))
    registered = hosts.registered or Registrations()
    for w in lint(a, registered.callables, registered.properties):
        s = w.span
        out.append(Problem(s.line, s.column, s.end_line, s.end_column, WARNING, w.message, w.code))
    return out


@contextlib.contextmanager
def collector_paused():
    """Analysing a long script makes hundreds of thousands of objects, none of them in a cycle:
    the cyclic garbage collector, run every few hundred of them, would only slow it down."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


# Hover and completion texts.


def documentation(obj) -> str | None:
    """The docstring of a host object's class (or its own, when it has one)."""
    import inspect

    try:
        doc = inspect.getdoc(obj) if getattr(obj, "__doc__", None) else None
        return doc or inspect.getdoc(type(obj))
    except Exception:  # noqa: BLE001 - a host object may raise from anything
        return None


def _comment_above(a: Analysis, token: Token) -> str | None:
    """The comment lines written right above a declaration, without their `#`."""
    line = a.position(token.start)[0] - 1
    lines = []
    while line >= 0 and a.line_text(line).lstrip().startswith("#"):
        lines.append(a.line_text(line).lstrip()[1:].strip())
        line -= 1
    return "\n".join(reversed(lines)) or None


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
    if any(g.name is token for g in a.groups):
        group = next(g for g in a.groups if g.name is token)
    elif any(c.name is token for c in a.calls):
        group = a.group_for(token)
    if group is not None:
        doc = _comment_above(a, group.first)
        return f"```vesk\n{signature(group)}\n```" + (f"\n\n{doc}" if doc else "")
    if token.text in registered.callables:
        doc = documentation(registered.callables[token.text])
        return f"```vesk\n{token.text}\n```\naction" + (f"\n\n{doc}" if doc else "")
    return None


@dataclass(frozen=True)
class Completion:
    label: str
    kind: str  # keyword, action, group, variable, property
    detail: str | None = None
    doc: str | None = None


def completions(a: Analysis, offset: int, registered: Registrations) -> list[Completion]:
    """What may be written at `offset`: keywords, the host's actions and properties, the groups
    declared before it (not the one being written: a group cannot call itself), and the variables
    of its scope assigned before it."""
    token = a.token_at(offset)
    dollar = token is not None and token.kind == IDENT and token.start < offset
    out: list[Completion] = []
    scope = a.scope_at(offset)
    seen = set()
    for name, first in scope.assigned.items():
        if first.start < offset and name not in a.uses and name not in registered.properties:
            out.append(Completion(f"${name}", "variable", "parameter" if first in a.parameters else "variable"))
            seen.add(name)
    for name in sorted(set(a.uses) | set(registered.properties)):
        prop = registered.properties.get(name)
        out.append(Completion(f"${name}", "property", "property", documentation(prop) if prop is not None else None))
    if dollar:
        return out
    out.extend(Completion(k, "keyword") for k in sorted(KEYWORDS))
    for name, gen in sorted(registered.callables.items()):
        out.append(Completion(name, "action", "action", documentation(gen)))
    known = {}
    for group in a.groups_before(offset):
        if scope.group is not group and group.name.text not in registered.callables:
            known[group.name.text] = group
    for name, group in known.items():
        out.append(Completion(name, "group", signature(group), _comment_above(a, group.first)))
    return out


# Semantic tokens.

TOKEN_TYPES = ["keyword", "string", "number", "variable", "property", "function", "parameter", "comment", "operator"]
TOKEN_MODIFIERS = ["declaration"]


def semantic_tokens(a: Analysis, registered: Registrations) -> list[tuple[int, int, int, str, int]]:
    """(line, column, end column, type, modifiers) of every token to colour, in order, one piece per
    line (a string may span lines)."""
    functions = {id(c.name) for c in a.calls}
    declared = {id(g.name) for g in a.groups if g.name is not None}
    params = {id(p) for p in a.parameters}
    kinds = []
    for t in a.tokens:
        modifiers = 0
        if t.kind == KEYWORD:
            kind = "keyword"
        elif t.kind == STRING:
            kind = "string"
        elif t.kind == NUMBER:
            kind = "number"
        elif t.kind == OPERATOR:
            kind = "operator"
        elif t.kind == IDENT:
            if a.is_property(t.name, registered.properties):
                kind = "property"
            elif id(t) in params:
                kind, modifiers = "parameter", 1
            else:
                kind = "variable"
        elif t.kind == WORD and (id(t) in functions or id(t) in declared):
            kind = "function"
            modifiers = 1 if id(t) in declared else 0
        else:
            continue
        kinds.append((t, kind, modifiers))
    kinds.extend((c, "comment", 0) for c in a.comments)
    kinds.sort(key=lambda k: k[0].start)
    out = []
    for t, kind, modifiers in kinds:
        line, column = a.position(t.start)
        end_line, end_column = a.position(t.end)
        while line < end_line:
            text = a.line_text(line)
            if column < len(text):
                out.append((line, column, len(text), kind, modifiers))
            line, column = line + 1, 0
        if end_column > column:
            out.append((line, column, end_column, kind, modifiers))
    return out


# The server.


def create_server():
    """The pygls server with every feature registered."""
    from lsprotocol import types as lsp
    from pygls.lsp.server import LanguageServer
    from pygls.uris import to_fs_path

    from vesk import __version__

    server = LanguageServer("vesk", __version__, text_document_sync_kind=lsp.TextDocumentSyncKind.Incremental)
    hosts = Hosts()
    cache: dict[str, tuple[int | None, str, Analysis, HostInfo]] = {}

    def encoding() -> str:
        chosen = server.workspace.position_encoding
        return {lsp.PositionEncodingKind.Utf8: UTF8, lsp.PositionEncodingKind.Utf32: UTF32}.get(chosen, UTF16)

    def state(uri: str):
        document = server.workspace.get_text_document(uri)
        source = document.source
        found = cache.get(uri)
        if found is not None and found[0] == document.version and found[1] == source:
            return found[2], found[3]
        path = to_fs_path(uri) if uri.startswith("file:") else None
        with collector_paused():
            result = (analyze(source), hosts.for_script(path))
        cache[uri] = (document.version, source, *result)
        return result

    def to_position(a: Analysis, line: int, column: int):
        return lsp.Position(line, units(a.line_text(line)[:column], encoding()))

    def to_range(a: Analysis, line, column, end_line, end_column):
        return lsp.Range(to_position(a, line, column), to_position(a, end_line, end_column))

    def token_range(a: Analysis, t: Token):
        s = a.span(t)
        return to_range(a, s.line, s.column, s.end_line, s.end_column)

    def offset_of(a: Analysis, position) -> int:
        line = max(0, min(position.line, len(a.line_starts) - 1))
        if position.line >= len(a.line_starts):
            return len(a.source)
        return a.offset(line, column_of(a.line_text(line), position.character, encoding()))

    def guarded(default):
        """Runs a handler; any failure is logged to the client and answered with `default`."""

        def wrap(handler):
            def run(params):
                try:
                    return handler(params)
                except Exception as exc:  # noqa: BLE001 - the server must go on
                    log.exception("%s failed", handler.__name__)
                    try:
                        server.window_log_message(lsp.LogMessageParams(
                            lsp.MessageType.Error, f"vesk: {handler.__name__} failed: {type(exc).__name__}: {exc}"))
                    except Exception:  # noqa: BLE001
                        pass
                    return default

            run.__name__ = handler.__name__
            return run

        return wrap

    def publish(uri: str) -> None:
        started = time.perf_counter()
        a, info = state(uri)
        diagnostics = []
        with collector_paused():
            found = problems(a, info)
        for p in found:
            diagnostics.append(lsp.Diagnostic(
                range=to_range(a, p.line, p.column, p.end_line, p.end_column),
                message=p.message,
                severity=lsp.DiagnosticSeverity(p.severity),
                code=p.code,
                source="vesk",
            ))
        version = server.workspace.get_text_document(uri).version
        server.text_document_publish_diagnostics(lsp.PublishDiagnosticsParams(uri, diagnostics, version))
        log.debug("diagnostics of %s in %.1f ms", uri, (time.perf_counter() - started) * 1000)

    @guarded(None)
    def text_changed(params):
        publish(params.text_document.uri)

    for method in (lsp.TEXT_DOCUMENT_DID_OPEN, lsp.TEXT_DOCUMENT_DID_CHANGE, lsp.TEXT_DOCUMENT_DID_SAVE):
        server.feature(method)(text_changed)

    @server.feature(lsp.WORKSPACE_DID_CHANGE_WATCHED_FILES)
    @guarded(None)
    def files_changed(params):
        # A settings file or a host module changed: check every open script again.
        cache.clear()
        for uri in list(server.workspace.text_documents):
            publish(uri)

    @server.feature(lsp.TEXT_DOCUMENT_DID_CLOSE)
    @guarded(None)
    def did_close(params):
        cache.pop(params.text_document.uri, None)
        server.text_document_publish_diagnostics(lsp.PublishDiagnosticsParams(params.text_document.uri, []))

    @server.feature(lsp.TEXT_DOCUMENT_DOCUMENT_SYMBOL)
    @guarded([])
    def document_symbol(params):
        a, _ = state(params.text_document.uri)
        symbols = []
        for g in a.groups:
            if g.name is None:
                continue
            end = g.last or a.tokens[-1]
            whole = to_range(a, *a.position(g.first.start), *a.position(end.end))
            children = [
                lsp.DocumentSymbol(
                    name=p.text,
                    kind=lsp.SymbolKind.Variable if p.kind == IDENT else lsp.SymbolKind.Constant,
                    range=token_range(a, p),
                    selection_range=token_range(a, p),
                    detail="value parameter" if p.kind == IDENT else "word parameter",
                )
                for p in g.params
            ]
            symbols.append(lsp.DocumentSymbol(
                name=g.name.text, kind=lsp.SymbolKind.Function, range=whole,
                selection_range=token_range(a, g.name), detail=signature(g), children=children))
        return symbols

    def definition_token(a: Analysis, token: Token, registered) -> Token | None:
        if token.kind == IDENT:
            if token.name in a.uses:
                return a.uses[token.name]
            if token.name in registered.properties:
                return None
            return a.scope_at(token.start).assigned.get(token.name)
        if token.kind == WORD:
            if any(g.name is token for g in a.groups):
                return token
            if any(c.name is token for c in a.calls):
                group = a.group_for(token)
                return group.name if group is not None else None
        return None

    @server.feature(lsp.TEXT_DOCUMENT_DEFINITION)
    @guarded(None)
    def definition(params):
        uri = params.text_document.uri
        a, info = state(uri)
        token = a.token_at(offset_of(a, params.position))
        target = definition_token(a, token, info.registered or Registrations()) if token else None
        return lsp.Location(uri, token_range(a, target)) if target is not None else None

    @server.feature(lsp.TEXT_DOCUMENT_REFERENCES)
    @guarded([])
    def references(params):
        uri = params.text_document.uri
        a, info = state(uri)
        registered = info.registered or Registrations()
        token = a.token_at(offset_of(a, params.position))
        if token is None:
            return []
        found = a.references(token, registered.properties)
        if not params.context.include_declaration:
            declarations = {id(g.name) for g in a.groups}
            first = definition_token(a, token, registered)
            found = [t for t in found if id(t) not in declarations and t is not first]
        return [lsp.Location(uri, token_range(a, t)) for t in found]

    @server.feature(lsp.TEXT_DOCUMENT_HOVER)
    @guarded(None)
    def hover(params):
        a, info = state(params.text_document.uri)
        offset = offset_of(a, params.position)
        text = hover_text(a, offset, info.registered or Registrations())
        if text is None:
            return None
        token = a.token_at(offset)
        return lsp.Hover(lsp.MarkupContent(lsp.MarkupKind.Markdown, text), token_range(a, token))

    kinds = {
        "keyword": lsp.CompletionItemKind.Keyword,
        "action": lsp.CompletionItemKind.Function,
        "group": lsp.CompletionItemKind.Method,
        "variable": lsp.CompletionItemKind.Variable,
        "property": lsp.CompletionItemKind.Property,
    }

    @server.feature(lsp.TEXT_DOCUMENT_COMPLETION, lsp.CompletionOptions(trigger_characters=["$"]))
    @guarded(None)
    def completion(params):
        a, info = state(params.text_document.uri)
        offset = offset_of(a, params.position)
        token = a.token_at(offset)
        # The item replaces the word or `$` name being typed, up to the cursor.
        start = token.start if token is not None and token.kind in (WORD, IDENT, KEYWORD) else offset
        edit_range = to_range(a, *a.position(start), *a.position(offset))
        items = [
            lsp.CompletionItem(
                label=c.label, kind=kinds[c.kind], detail=c.detail,
                documentation=lsp.MarkupContent(lsp.MarkupKind.Markdown, c.doc) if c.doc else None,
                text_edit=lsp.TextEdit(edit_range, c.label))
            for c in completions(a, offset, info.registered or Registrations())
        ]
        return lsp.CompletionList(is_incomplete=False, items=items)

    @server.feature(lsp.TEXT_DOCUMENT_SEMANTIC_TOKENS_FULL,
                    lsp.SemanticTokensLegend(token_types=TOKEN_TYPES, token_modifiers=TOKEN_MODIFIERS))
    @guarded(None)
    def semantic_tokens_full(params):
        a, info = state(params.text_document.uri)
        data: list[int] = []
        previous_line = previous_start = 0
        for line, column, end_column, kind, modifiers in semantic_tokens(a, info.registered or Registrations()):
            text = a.line_text(line)
            start = units(text[:column], encoding())
            length = units(text[column:end_column], encoding())
            delta_start = start - previous_start if line == previous_line else start
            data += [line - previous_line, delta_start, length, TOKEN_TYPES.index(kind), modifiers]
            previous_line, previous_start = line, start
        return lsp.SemanticTokens(data=data)

    return server


def serve() -> int:
    """Runs the server on standard input and output until the client ends it."""
    try:
        server = create_server()
    except ImportError as exc:
        print(f"vesk: the language server needs pygls and lsprotocol ({exc}); "
              "install them with: pip install 'raviru[lsp]'", file=sys.stderr)
        return 2
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    # The protocol owns standard output: anything else written there (a host module's print, the
    # module's error listing) goes to standard error instead.
    gc.freeze()  # what is loaded by now lives as long as the server: no need to scan it again
    channel = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    server.start_io(sys.stdin.buffer, channel)
    return 0

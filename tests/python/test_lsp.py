"""`vesk lsp` end to end: a server subprocess driven by pytest-lsp's client over stdio, with a project
whose pyproject.toml names the example rover host."""

import asyncio
import json
import os
from pathlib import Path
import threading

import pytest
import pytest_lsp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from lsprotocol import types as lsp
from pytest_lsp import ClientServerConfig, LanguageClient

from lspclient import COMMAND, ENV, ROVER, capabilities, change_document, open_document, project, start
from test_robustness import source_text

aio = pytest.mark.asyncio(loop_scope="module")
# The clients keep every message the servers sent them, for the whole module.
pytestmark = pytest.mark.allocates("language server clients and what they received")


SCRIPT = """\
use $position;
# Drive to a place on the line.
group drive to $x {
    move $x - $position;
}
$n = 1;
drive to $n;
say "é😀" $n;
"""


@pytest_lsp.fixture(config=ClientServerConfig(server_command=COMMAND, server_env=ENV), scope="module")
async def client(lsp_client: LanguageClient, tmp_path_factory):
    result = await lsp_client.initialize_session(lsp.InitializeParams(capabilities=capabilities()))
    lsp_client.server_capabilities = result.capabilities
    yield
    await lsp_client.shutdown_session()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return project(tmp_path_factory.mktemp("project"))


async def settle(client, uri):
    """Waits until the server has handled everything sent so far (it answers in order), and
    returns the diagnostics it published for `uri`."""
    await client.text_document_document_symbol_async(lsp.DocumentSymbolParams(lsp.TextDocumentIdentifier(uri)))
    return client.diagnostics.get(uri, [])


def at(line, character):
    return lsp.Position(line, character)


def span(diagnostic):
    r = diagnostic.range
    return (r.start.line, r.start.character, r.end.line, r.end.character)


@aio
async def test_diagnostics_errors_and_warnings_with_their_ranges(client, folder):
    text = SCRIPT + 'say "é😀" $n; jump;\nrace { }\n'
    uri = open_document(client, folder / "errors.vsk", text)
    diagnostics = await settle(client, uri)
    errors = [d for d in diagnostics if d.severity == lsp.DiagnosticSeverity.Error]
    assert [d.message for d in errors] == ["No callable named 'jump' was registered"]
    # Line 9 (index 8): say "é😀" $n; jump;  -- the emoji is two UTF-16 units.
    assert span(errors[0]) == (8, 14, 8, 18)  # `jump`, after the emoji's two UTF-16 units
    warnings = [(d.code, span(d)) for d in diagnostics if d.severity == lsp.DiagnosticSeverity.Warning]
    assert warnings == [("V003", (9, 0, 9, 8))]

    # Syntax errors, after a change: in the middle of the text, and at its end (where the last
    # token is marked, since the end itself is an empty place on an empty line).
    change_document(client, uri, SCRIPT + "if {\n", 2)
    (error,) = await settle(client, uri)
    assert (error.message, span(error)) == ("Expect expression", (8, 3, 8, 4))
    change_document(client, uri, SCRIPT + "$m = 1 +\n", 3)
    (error,) = await settle(client, uri)
    assert (error.message, span(error)) == ("Expect expression", (8, 7, 8, 8))


@aio
@pytest.mark.parametrize("encoding, end", [("utf-16", 15), ("utf-8", 18), ("utf-32", 14)])
async def test_ranges_are_counted_in_the_negotiated_encoding(tmp_path, encoding, end):
    root = project(tmp_path)
    client, result = await start(root, encoding)
    try:
        assert result.capabilities.position_encoding == encoding
        # The unknown action `hop` after 'é😀' (é: 1/2/1 units, 😀: 2/4/1 units).
        uri = open_document(client, root / "a.vsk", 'say "é😀"; hop;\n')
        (error,) = await settle(client, uri)
        assert span(error) == (0, end - 4, 0, end - 1)
        hover = await client.text_document_hover_async(lsp.HoverParams(lsp.TextDocumentIdentifier(uri), at(0, end - 3)))
        assert hover is None  # not an action the host has
        # References count the same units: the second `$a` on a line of wide characters.
        change_document(client, uri, '$a = "é😀"; say $a;\n', 2)
        await settle(client, uri)
        refs = await client.text_document_references_async(lsp.ReferenceParams(
            context=lsp.ReferenceContext(include_declaration=True), text_document=lsp.TextDocumentIdentifier(uri),
            position=at(0, 0)))
        wide = {"utf-16": 1, "utf-8": 4, "utf-32": 0}[encoding]  # units beyond one per code point
        assert [(r.range.start.character, r.range.end.character) for r in refs] == [(0, 2), (15 + wide, 17 + wide)]
    finally:
        await client.shutdown_session()
        await client.stop()


@aio
async def test_symbols_definition_and_references(client, folder):
    uri = open_document(client, folder / "symbols.vsk", SCRIPT + "group drive to $x { say $x; }\ndrive to 2;\n")
    symbols = await client.text_document_document_symbol_async(lsp.DocumentSymbolParams(lsp.TextDocumentIdentifier(uri)))
    assert [(s.name, s.detail, [c.name for c in s.children]) for s in symbols] == [
        ("drive", "group drive to $x", ["to", "$x"]), ("drive", "group drive to $x", ["to", "$x"])]
    assert (symbols[0].range.start.line, symbols[0].range.end.line) == (2, 4)

    async def definition(line, character):
        found = await client.text_document_definition_async(
            lsp.DefinitionParams(lsp.TextDocumentIdentifier(uri), at(line, character)))
        return None if found is None else (found.range.start.line, found.range.start.character)

    assert await definition(6, 2) == (2, 6)  # drive to $n: the declaration before the call
    assert await definition(9, 1) == (8, 6)  # the second call: the second declaration
    assert await definition(6, 10) == (5, 0)  # $n: its first assignment
    assert await definition(3, 15) == (0, 4)  # $position: its `use`
    assert await definition(3, 10) == (2, 15)  # $x in the body: the parameter
    assert await definition(3, 5) is None  # move: an action of the host

    async def references(line, character, declarations=True):
        found = await client.text_document_references_async(lsp.ReferenceParams(
            context=lsp.ReferenceContext(include_declaration=declarations), text_document=lsp.TextDocumentIdentifier(uri),
            position=at(line, character)))
        return [(r.range.start.line, r.range.start.character) for r in found]

    assert await references(2, 7) == [(2, 6), (6, 0), (8, 6), (9, 0)]
    assert await references(2, 7, declarations=False) == [(6, 0), (9, 0)]
    assert await references(5, 1) == [(5, 0), (6, 9), (7, 10)]  # $n of the main program only
    assert await references(8, 16) == [(8, 15), (8, 24)]  # $x of the second group only


@aio
async def test_hover_shows_host_documentation_and_group_signatures(client, folder):
    uri = open_document(client, folder / "hover.vsk", SCRIPT + "left;\n$found = false;\n")

    async def hover(line, character):
        found = await client.text_document_hover_async(lsp.HoverParams(lsp.TextDocumentIdentifier(uri), at(line, character)))
        return found.contents.value if found else None

    assert "Turns a quarter" in await hover(8, 1)  # the docstring of the action's class
    assert "A property that reads" in await hover(9, 2)  # of the property's class
    assert "group drive to $x" in await hover(6, 3)
    assert "Drive to a place on the line." in await hover(6, 3)  # the comment above the group
    assert "parameter of group drive" in await hover(3, 11)
    assert await hover(6, 7) is None  # a word argument
    assert await hover(7, 5) is None  # inside a string


@aio
async def test_completion_offers_what_is_known_at_the_cursor(client, folder):
    text = SCRIPT + "group later { $inner = 1;  }\n\n"
    uri = open_document(client, folder / "complete.vsk", text)

    async def labels(line, character):
        found = await client.text_document_completion_async(
            lsp.CompletionParams(lsp.TextDocumentIdentifier(uri), at(line, character)))
        return {item.label: item for item in found.items}

    main = await labels(9, 0)
    assert {"while", "race", "move", "say", "drive", "later", "$n", "$position", "$speed"} <= main.keys()
    assert "$inner" not in main and "$x" not in main
    assert main["drive"].detail == "group drive to $x"
    assert "Turns a quarter" in main["left"].documentation.value
    inside = await labels(8, 26)
    assert {"$inner", "drive"} <= inside.keys() and "later" not in inside and "$n" not in inside
    # After a `$`, only names; the item replaces what is typed.
    change_document(client, uri, text + "say $po", 2)
    await settle(client, uri)
    dollar = await labels(10, 7)
    assert "while" not in dollar and dollar["$position"].text_edit.range.start == at(10, 4)


@aio
async def test_semantic_tokens(client, folder):
    uri = open_document(client, folder / "tokens.vsk", "group g $a { say $a 1; } # note\ng 2;\n")
    result = await client.text_document_semantic_tokens_full_async(
        lsp.SemanticTokensParams(lsp.TextDocumentIdentifier(uri)))
    legend = client.server_capabilities.semantic_tokens_provider.legend.token_types
    line = column = 0
    decoded = []
    for i in range(0, len(result.data), 5):
        d_line, d_start, length, kind, _ = result.data[i : i + 5]
        line, column = line + d_line, (column + d_start if d_line == 0 else d_start)
        decoded.append((line, column, length, legend[kind]))
    assert decoded == [
        (0, 0, 5, "keyword"), (0, 6, 1, "function"), (0, 8, 2, "parameter"), (0, 13, 3, "function"),
        (0, 17, 2, "variable"), (0, 20, 1, "number"), (0, 25, 6, "comment"), (1, 0, 1, "function"), (1, 2, 1, "number"),
    ]


@aio
async def test_without_settings_only_syntax_errors_are_shown(client, tmp_path):
    uri = open_document(client, tmp_path / "alone.vsk", "move 1;\nif {\n")
    (error,) = await settle(client, uri)
    assert (error.message, span(error)) == ("Expect expression", (1, 3, 1, 4))


@aio
async def test_a_failing_host_is_reported_and_the_server_goes_on(client, tmp_path):
    host = tmp_path / "broken.py"
    # It also writes to standard output, which must not reach the protocol's channel.
    host.write_text("print('noise')\ndef register(target):\n    raise RuntimeError('no machine today')\n",
                    encoding="utf-8")
    root = project(tmp_path / "p", host)
    uri = open_document(client, root / "a.vsk", "move 1;\n")
    (problem,) = await settle(client, uri)
    assert "no machine today" in problem.message and problem.range.start.line == 0
    # The server still answers, and mends once the host does.
    host.write_text(ROVER.read_text(encoding="utf-8"), encoding="utf-8")
    os.utime(host, (1, 1))  # a change the server sees even within the same clock tick
    client.workspace_did_change_watched_files(lsp.DidChangeWatchedFilesParams(
        [lsp.FileEvent(host.as_uri(), lsp.FileChangeType.Changed)]))
    assert not await settle(client, uri)


# Random text through the server: every request at any position gets an answer.


@pytest.fixture(scope="module")
def threaded(tmp_path_factory):
    """A client on an event loop of its own thread, for Hypothesis, which drives tests synchronously."""
    root = project(tmp_path_factory.mktemp("random"))
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()

    def call(coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, loop).result(timeout=30)

    client, _ = call(start(root))
    yield client, root, call
    call(client.shutdown_session())
    call(client.stop())
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)


@settings(max_examples=80, deadline=None, database=None, suppress_health_check=list(HealthCheck))
@given(texts=st.lists(source_text, min_size=1, max_size=3), data=st.data())
def test_random_text_and_positions_never_break_the_server(threaded, texts, data):
    client, root, call = threaded
    client.log_messages.clear()
    lines = texts[-1].split("\n")
    # Places in and around the text: past the ends of lines and of the text, inside characters.
    places = data.draw(st.lists(st.integers(0, len(lines) + 1).flatmap(lambda line: st.tuples(
        st.just(line), st.integers(0, len(lines[line]) * 2 + 2 if line < len(lines) else 3))), min_size=1, max_size=4))

    async def session():
        uri = open_document(client, root / "r.vsk", texts[0])
        for version, text in enumerate(texts[1:], start=2):
            change_document(client, uri, text, version)
        doc = lsp.TextDocumentIdentifier(uri)
        await client.text_document_document_symbol_async(lsp.DocumentSymbolParams(doc))
        await client.text_document_semantic_tokens_full_async(lsp.SemanticTokensParams(doc))
        for line, character in places:
            where = lsp.Position(line, character)
            await client.text_document_hover_async(lsp.HoverParams(doc, where))
            await client.text_document_definition_async(lsp.DefinitionParams(doc, where))
            await client.text_document_references_async(
                lsp.ReferenceParams(context=lsp.ReferenceContext(include_declaration=True), text_document=doc, position=where))
            await client.text_document_completion_async(lsp.CompletionParams(doc, where))
        client.text_document_did_close(lsp.DidCloseTextDocumentParams(doc))

    call(session())
    assert client.error is None
    assert not [m for m in client.log_messages if m.type == lsp.MessageType.Error]


@pytest.mark.parametrize("line, count, encoding, column", [
    ("a😀b", 2, "utf-16", 1),  # inside the surrogate pair: the emoji's start
    ("a😀b", 3, "utf-16", 2),
    ("é😀b", 1, "utf-8", 0),  # inside é's two bytes
    ("é😀b", 6, "utf-8", 2),
    ("é😀b", 4, "utf-8", 1),
    ("é😀b", 99, "utf-32", 3),  # past the end: the end
    ("abc", 99, "utf-16", 3),
    ("", 5, "utf-8", 0),
    ("ab", -1, "utf-16", 0),
])
def test_client_positions_become_code_point_columns(line, count, encoding, column):
    from vesk.lsp import column_of, units

    assert column_of(line, count, encoding) == column
    assert units(line[:column], encoding) <= max(count, 0)


@pytest.mark.parametrize("place, text, span", [
    ((2, 3, 2, 7), "[line 2] Wrong", (1, 2, 1, 6)),  # exact
    ((2, 3, None, None), "[line 2] Wrong", (1, 2, 1, 3)),  # no end: one character
    ((2, None, None, None), "[line 2] Wrong", (1, 0, 1, 9)),  # no column: the whole line
    ((None, None, None, None), "[line 0] Wrong", (0, 0, 0, 6)),  # no place: the first line
    ((None, None, None, None), "[end] Wrong", (1, 7, 1, 9)),  # at the end: the last token
    ((3, 1, 3, 1), "[end] Wrong", (1, 7, 1, 9)),  # an empty place on the empty last line
])
def test_error_ranges_from_what_an_error_knows(place, text, span):
    from types import SimpleNamespace

    from vesk.analysis import analyze
    from vesk.lsp import error_problem

    error = SimpleNamespace(**dict(zip(("line", "column", "end_line", "end_column"), place)))
    p = error_problem(error, text, analyze("say 1;\nmove 2 to\n"))
    assert (p.line, p.column, p.end_line, p.end_column) == span and p.message == "Wrong"


# The handlers alone: a server in this process, its messages collected.


class Session:
    def __init__(self, root, text: str | None = None):
        from vesk.lsp import Server

        self.sent = []
        self.server = Server(self.sent.append)
        self.ids = 0
        self.request("initialize", {"capabilities": {}})
        self.uri = (root / "a.vsk").as_uri()
        if text is not None:
            self.server.handle({"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {
                "textDocument": {"uri": self.uri, "languageId": "vesk", "version": 1, "text": text}}})

    def request(self, method, params):
        self.ids += 1
        self.server.handle({"jsonrpc": "2.0", "id": self.ids, "method": method, "params": params})
        (reply,) = [m for m in self.sent if m.get("id") == self.ids]
        return reply

    def at(self, method, line, character):
        return self.request(method, {"textDocument": {"uri": self.uri}, "position": {"line": line, "character": character}})["result"]

    def diagnostics(self):
        self.server.flush()
        published = [m["params"] for m in self.sent if m.get("method") == "textDocument/publishDiagnostics"]
        return [(d["message"], (d["range"]["start"]["line"], d["range"]["start"]["character"])) for d in published[-1]["diagnostics"]]


@pytest.mark.parametrize("line, cursor, typed", [
    ("say $la;", 7, "$la"),  # a `;` right behind the name
    ("say ($la);", 8, "$la"),  # a `)`
    ("say $la", 7, "$la"),  # the end of the text
    ("mo 1;", 1, "m"),  # inside a word: what is typed up to the cursor
    ("say ;", 4, ""),  # nothing typed: an empty range at the cursor
])
def test_completion_replaces_exactly_what_is_typed(tmp_path, line, cursor, typed):
    s = Session(project(tmp_path), "$late = 1;\n" + line + "\n")
    items = {i["label"]: i for i in s.at("textDocument/completion", 1, cursor)["items"]}
    label = "$late" if typed.startswith("$") else "move"
    edit = items[label]["textEdit"]
    assert (edit["range"]["start"]["character"], edit["range"]["end"]["character"]) == (cursor - len(typed), cursor)


def test_completion_and_hover_say_only_what_holds_here(tmp_path):
    s = Session(project(tmp_path), "move 1;\nbeep;\n\n")
    items = {i["label"]: i for i in s.at("textDocument/completion", 2, 0)["items"]}
    assert not {"sequence", "deadline"} & items.keys() and {"while", "race"} <= items.keys()
    # A host property not declared yet is offered with its `use`, which accepting it adds.
    assert items["$heading"]["additionalTextEdits"][0]["newText"] == "use $heading;\n"
    # Documentation is the action's own: nothing for an action whose class has no docstring,
    # and not the docstring of the class it derives from.
    hover_move, hover_beep = (s.at("textDocument/hover", line, 1)["contents"]["value"] for line in (0, 1))
    assert "superclass" not in hover_move and "\n\n" not in hover_move and "documentation" not in items["move"]
    assert "saying takes one pass" not in hover_beep


def test_compile_errors_are_shown_beside_a_syntax_error(tmp_path):
    s = Session(project(tmp_path), 'jump;\ngroup g { say 1 }\ng;\nif {\nsay "open\n\n')
    assert s.diagnostics() == [
        ("No callable named 'jump' was registered", (0, 0)),  # a statement that parses
        ("Expect expression", (1, 16)),
        ("Expect expression", (3, 3)),
        ("Unterminated string", (4, 4)),  # where the string starts
    ]  # and no error for the call of g, whose declaration is broken


def test_a_cancelled_request_is_answered_as_cancelled(tmp_path):
    s = Session(project(tmp_path), "move 1;\n")
    s.server.cancelled.add(s.ids + 1)
    assert s.request("textDocument/documentSymbol", {"textDocument": {"uri": s.uri}})["error"]["code"] == -32800


def test_long_texts_take_linear_time(tmp_path):
    import time

    for text in ("move 1;" + "\n" * 100_000, "say " + " 1" * 100_000 + ";\n"):
        started = time.perf_counter()
        s = Session(project(tmp_path), text)
        assert not [m for m, _ in s.diagnostics()]
        tokens = s.request("textDocument/semanticTokens/full", {"textDocument": {"uri": s.uri}})["result"]["data"]
        assert len(tokens) >= 10 and time.perf_counter() - started < 20, time.perf_counter() - started


# The server over a real pipe: every bad request answered, bad framing survived.


def frame(message) -> bytes:
    import json

    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def req(ident, method, params=None):
    return frame({"jsonrpc": "2.0", "id": ident, "method": method, "params": params or {}})


def note(method, params=None):
    return frame({"jsonrpc": "2.0", "method": method, "params": params or {}})


INIT = req(0, "initialize", {"capabilities": {}})
HOVER = {"textDocument": {"uri": "file:///a.vsk"}, "position": {"line": 0, "character": 0}}
OPEN = note("textDocument/didOpen", {"textDocument": {"uri": "file:///a.vsk", "languageId": "vesk", "version": 1,
                                                     "text": "say 1;\n"}})

# (what the client writes, the answers expected as (id, error code or None), the exit code or None
# for a server still running)
PROTOCOL = {
    "a request before initialize": (req(1, "textDocument/hover", HOVER) + INIT, [(1, -32002), (0, None)], None),
    "malformed params": (INIT + OPEN + req(1, "textDocument/hover", {"textDocument": {}}) + req(2, "textDocument/hover", [])
                         + req(3, "textDocument/hover", {**HOVER, "position": {"line": "x", "character": 0}}),
                         [(0, None), (1, -32602), (2, -32602), (3, -32602)], None),
    "an unknown method": (INIT + req(1, "textDocument/foldingRange", HOVER), [(0, None), (1, -32601)], None),
    "requests after shutdown": (INIT + req(1, "shutdown") + req(2, "textDocument/hover", HOVER) + note("exit"),
                                [(0, None), (1, None), (2, -32600)], 0),
    "exit without shutdown": (INIT + note("exit"), [(0, None)], 1),
    "a bad Content-Length": (b"Content-Length: many\r\n\r\n{}" + INIT, [(None, -32700), (0, None)], None),
    "no Content-Length": (b"Content-Type: x\r\n\r\n" + INIT, [(None, -32700), (0, None)], None),
    "a body longer than said": (frame(b'{"jsonrpc": "2.0"}')[:-1] + b"garbage\r\n" + INIT, [(None, -32700), (0, None)], None),
    "a body that is no JSON": (frame(b"{oops") + INIT, [(None, -32700), (0, None)], None),
    "a body cut short by the end": (INIT + b"Content-Length: 100\r\n\r\n{}", [(0, None)], 1),
}


@pytest.mark.parametrize("name", list(PROTOCOL))
def test_the_server_answers_every_request_and_survives_bad_framing(name):
    import json
    import subprocess

    written, expected, code = PROTOCOL[name]
    process = subprocess.Popen(COMMAND, env=ENV, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        process.stdin.write(written)
        process.stdin.flush()
        if code is not None:
            process.stdin.close()
        answers = []
        while len(answers) < len(expected):
            header = b""
            while not header.endswith(b"\r\n\r\n"):
                byte = process.stdout.read(1)
                assert byte, f"the server stopped after {answers}"
                header += byte
            message = json.loads(process.stdout.read(int(header.split(b":")[1].split(b"\r\n")[0])))
            if "id" in message:
                answers.append((message["id"], message["error"]["code"] if "error" in message else None))
        assert answers == expected
        if code is not None:
            assert process.wait(timeout=30) == code
    finally:
        process.kill()
        process.wait()


def test_a_lone_surrogate_is_reported_and_the_rest_checked(tmp_path):
    s = Session(tmp_path, "say \ud800;\nif {\n")
    assert [m for m, _ in s.diagnostics()] == [
        "A lone surrogate: this character cannot be written as UTF-8, and reads as U+FFFD", "Expect expression"]


# A real editor's client: headless Neovim.


def test_neovim_drives_the_server(tmp_path):
    import json
    import shutil
    import subprocess

    nvim = shutil.which("nvim")
    if nvim is None:
        if os.environ.get("VESK_REQUIRE_NEOVIM"):
            pytest.fail("nvim is missing")
        pytest.skip("Neovim is not installed (scripts/test.sh installs it)")
    root = project(tmp_path)
    script = root / "trip.vsk"
    script.write_text('say "é😀"; hop;\nleft;\n', encoding="utf-8")
    out = tmp_path / "seen.json"
    # A preloaded sanitizer runtime (the sanitized test run) is for the server, not for the editor.
    env, command = dict(ENV), list(COMMAND)
    if "LD_PRELOAD" in env:
        command = ["env", f"LD_PRELOAD={env.pop('LD_PRELOAD')}", *command]
    env.update(VESK_SCRIPT=str(script), VESK_OUT=str(out), VESK_LSP_COMMAND=json.dumps(command))
    lua = Path(__file__).with_name("nvim_client.lua")
    subprocess.run([nvim, "--headless", "-u", "NONE", "-i", "NONE", "-c", f"luafile {lua}"], env=env, cwd=root,
                   timeout=120, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    seen = json.loads(out.read_text(encoding="utf-8"))
    assert "error" not in seen, seen.get("error")
    assert seen["filetype"] == "vesk"
    # Neovim counts bytes where the server counted UTF-16 units: é is 2 bytes, the emoji 4.
    assert seen["opened"] == [{"message": "No callable named 'hop' was registered", "line": 0, "col": 14}]
    assert seen["edited"] == []
    assert "Turns a quarter" in seen["hover"]
    assert {"label": "move", "start": 0} in seen["completion"]


def test_the_host_is_asked_only_about_calls_it_has_not_judged(tmp_path):
    from vesk.analysis import analyze
    from vesk.hosts import load_host, registrations
    from vesk.lsp import HostChecks, HostInfo, problems

    host = tmp_path / "asking.py"
    host.write_text(
        "import raviru\nasked = []\n"
        "class Go(raviru.CallableGenerator):\n"
        "    def generate(self, args): ...\n"
        "    def check_syntax(self, args):\n"
        "        asked.append(len(args))\n"
        "        if args and args[0].is_word() and args[0].matches_word('bad'):\n"
        "            raise ValueError('no bad words')\n"
        "def register(target):\n    target.register_callable('go', Go())\n", encoding="utf-8")
    module = load_host(str(host))
    info = HostInfo([module], registrations([module]), checks=HostChecks())
    module.asked.clear()  # what registrations() asked

    def errors(text):
        return [(p.line, p.message) for p in problems(analyze(text), info) if p.severity == 1]

    text = "go 1;\ngo bad;\ngo x 2;\ngo 3;\n"
    assert errors(text) == [(1, "ValueError('no bad words')")]
    assert sorted(module.asked) == [1, 1, 2]  # `go 1` and `go 3` are one question
    assert errors("go y;\n" + text + "go bad;\n") == [(2, "ValueError('no bad words')"), (5, "ValueError('no bad words')")]
    assert sorted(module.asked) == [1, 1, 1, 2]  # only `go y` was new


def test_work_on_a_text_out_of_date_stops_at_the_next_look(tmp_path):
    from vesk.analysis import analyze
    from vesk.lsp import Hosts, Stale, problems

    root = project(tmp_path)
    text = "use $position;\n" + "".join(f"$v{i} = {i}; move $v{i};\n" for i in range(3000)) + "move;\n"
    looks = []

    def never():
        looks.append(None)
        return False

    expected = problems(analyze(text), Hosts().for_script(str(root / "a.vsk")), never)
    total = len(looks)
    assert any(p.severity == 1 for p in expected) and total > 3  # it looks within the compilation and the lints
    for when in (1, 2, total // 2, total):  # before the compilation, early in it, further on, last
        a, info = analyze(text), Hosts().for_script(str(root / "a.vsk"))
        looks.clear()
        with pytest.raises(Stale):
            problems(a, info, lambda: never() or len(looks) >= when)
        assert len(looks) == when  # no work went on past a look that found it stale
        assert problems(a, info) == expected  # and what was stopped left nothing behind


def test_a_burst_of_changes_is_checked_once(tmp_path):
    import queue

    from vesk.lsp import END, Server, run

    sent = []
    inbox = queue.Queue()
    uri = (project(tmp_path) / "a.vsk").as_uri()
    inbox.put({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"capabilities": {}}})
    inbox.put({"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {
        "textDocument": {"uri": uri, "languageId": "vesk", "version": 1, "text": "move 1;\n"}}})
    for version in (2, 3, 4):
        inbox.put({"jsonrpc": "2.0", "method": "textDocument/didChange", "params": {
            "textDocument": {"uri": uri, "version": version}, "contentChanges": [{"text": f"move {version}\n"}]}})
    inbox.put({"jsonrpc": "2.0", "id": 1, "method": "textDocument/documentSymbol", "params": {"textDocument": {"uri": uri}}})
    inbox.put(END)
    assert run(Server(sent.append), inbox) == 1  # the input ended without shutdown
    published = [m["params"] for m in sent if m.get("method") == "textDocument/publishDiagnostics"]
    assert [(p["version"], [d["message"] for d in p["diagnostics"]]) for p in published] == [(4, ["Expect expression"])]


EDITED = """\
use $position;
# Drive to a place.
group drive to $x {
    move $x - $position;
}
$n = 1; $m = 2;
drive to $n;
say "é😀" $n;
group back { move 0 - 1; }
while $n > 0 { back; $n -= 1; }
"""


@pytest.mark.parametrize("edits", [
    [((7, 12), (7, 12), "7"), ((7, 13), (7, 13), "8")],  # typing in a call, after wide characters
    [((1, 0), (1, 0), "\n\n")],  # lines added above the groups
    [((5, 0), (5, 0), "é😀 = 1; ")],  # text of another width before two declarations on one line
    [((5, 6), (5, 7), "")],  # a `;` taken out: two declarations become one
    [((8, 0), (8, 0), "# Back.\n"), ((2, 15), (2, 17), "$where")],  # a comment above, a parameter renamed
    [((9, 30), (10, 0), "")],  # the last line break removed
])
def test_answers_after_edits_are_those_of_the_text_read_afresh(tmp_path, edits):
    from vesk.lsp import Encoded, _writer

    root = project(tmp_path)
    edited = Session(root, EDITED)
    for method in ("textDocument/semanticTokens/full", "textDocument/documentSymbol"):
        edited.request(method, {"textDocument": {"uri": edited.uri}})  # kept, then edited
    text = EDITED
    for version, (start, end, new) in enumerate(edits, start=2):
        edited.server.handle({"jsonrpc": "2.0", "method": "textDocument/didChange", "params": {
            "textDocument": {"uri": edited.uri, "version": version}, "contentChanges": [{"range": {
                "start": {"line": start[0], "character": start[1]}, "end": {"line": end[0], "character": end[1]}},
                "text": new}]}})
        lines = text.split("\n")

        def offset(line, units):  # the client counts UTF-16 units
            column = 0
            while column < len(lines[line]) and units > 0:
                units -= 2 if ord(lines[line][column]) > 0xFFFF else 1
                column += 1
            return sum(len(x) + 1 for x in lines[:line]) + column

        text = text[:offset(*start)] + new + text[offset(*end):]
    fresh = Session(root, text)
    assert edited.server.documents[edited.uri].text == text
    for method, params in [("textDocument/semanticTokens/full", {}), ("textDocument/documentSymbol", {}),
                           *[("textDocument/completion", {"position": {"line": line, "character": 3}}) for line in (3, 7, 9)]]:
        params = {"textDocument": {"uri": edited.uri}, **params}
        assert edited.request(method, params)["result"] == fresh.request(method, params)["result"], method
    # What the transport writes of a result put together as JSON is that result.
    written = []
    channel = type("Channel", (), {"write": lambda self, data: written.append(data), "flush": lambda self: None})()
    _writer(channel)({"jsonrpc": "2.0", "id": 7, "result": Encoded('{"data":[1,2]}')})
    assert json.loads(written[0].split(b"\r\n\r\n", 1)[1]) == {"jsonrpc": "2.0", "id": 7, "result": {"data": [1, 2]}}

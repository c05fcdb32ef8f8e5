"""The VS Code extension in editors/vscode: its TextMate grammar parts every script of the repository
and every example of the guide where the Pygments lexer does, and its manifest starts `vesk lsp`."""

import json
import sys
from pathlib import Path

import pytest
from pygments.token import Comment, Keyword, Name, Number, Operator, String

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

from test_guide import blocks  # noqa: E402
from textmate import Grammar  # noqa: E402
from vesk.lexer import VeskLexer  # noqa: E402

EXTENSION = ROOT / "editors" / "vscode"
GRAMMAR = Grammar(EXTENSION / "syntaxes" / "vesk.tmLanguage.json")
SKIP = {".venv", ".git", "node_modules"}


def corpus():
    """(name, text) of every .vsk file in the repository and every Vesk example of the guide."""
    files = [p for p in sorted(ROOT.rglob("*.vsk")) if not SKIP & set(p.relative_to(ROOT).parts)
             and not p.relative_to(ROOT).parts[0].startswith("build")]
    found = [(str(p.relative_to(ROOT)), p.read_text(encoding="utf-8")) for p in files]
    found += [(f"guide.md:{line}", text) for tag, text, line in blocks() if tag in ("vesk", "vesk error")]
    return found


def pygments_kinds(text):
    out = set()
    for start, token, value in VeskLexer().get_tokens_unprocessed(text):
        for kind, types in KINDS.items():
            if any(token in t for t in types):
                out.add((start, start + len(value), kind))
    return out


KINDS = {
    "keyword": (Keyword, Operator.Word),
    "string": (String,),
    "number": (Number,),
    "variable": (Name.Variable,),
    "comment": (Comment,),
}
SCOPES = {
    "keyword": ("keyword.control", "keyword.operator.word", "storage.type", "constant.language"),
    "string": ("string.quoted",),
    "number": ("constant.numeric",),
    "variable": ("variable.other",),
    "comment": ("comment",),
}


def grammar_kinds(text):
    out = set()
    for start, end, scope in GRAMMAR.tokenize(text):
        for kind, prefixes in SCOPES.items():
            if scope.startswith(prefixes):
                out.add((start, end, kind))
    return out


CORPUS = corpus()


@pytest.mark.parametrize("name, text", CORPUS, ids=[name for name, _ in CORPUS])
def test_grammar_and_lexer_agree_on_token_boundaries(name, text):
    assert grammar_kinds(text) == pygments_kinds(text)


def test_the_corpus_has_every_kind_of_token():
    assert len(CORPUS) > 10
    seen = {kind for _, text in CORPUS for _, _, kind in pygments_kinds(text)}
    assert seen == set(KINDS)


@pytest.mark.parametrize("text", [
    "if.x 3if xif !if $if if",  # keywords only as whole words
    "say 'it''s' \"a\nb\" -5 - 5 5. 1.2.3 $é # $x 'no'",
    "group g to $a { $a += 1; }",
])
def test_grammar_and_lexer_agree_on_tricky_text(text):
    assert grammar_kinds(text) == pygments_kinds(text)


def test_grammar_names_functions_and_words():
    scopes = {(text[s:e], scope) for text in ["group drive to $x {\n  move $x; } say 1 left;"]
              for s, e, scope in GRAMMAR.tokenize(text)}
    assert {("drive", "entity.name.function.vesk"), ("move", "entity.name.function.call.vesk"),
            ("say", "entity.name.function.call.vesk"), ("left", "constant.other.word.vesk"),
            ("to", "constant.other.word.vesk")} <= scopes


def test_manifest_starts_the_language_server():
    manifest = json.loads((EXTENSION / "package.json").read_text(encoding="utf-8"))
    contributes = manifest["contributes"]
    (language,) = contributes["languages"]
    assert language["id"] == "vesk" and language["extensions"] == [".vsk"]
    (grammar,) = contributes["grammars"]
    assert (EXTENSION / grammar["path"]).is_file() and grammar["scopeName"] == "source.vesk"
    configuration = json.loads((EXTENSION / language["configuration"]).read_text(encoding="utf-8"))
    assert configuration["comments"]["lineComment"] == "#" and ["{", "}"] in configuration["brackets"]
    assert contributes["configuration"]["properties"]["vesk.server.command"]["default"] == ["vesk", "lsp"]
    assert "vscode-languageclient/node" in (EXTENSION / manifest["main"]).read_text(encoding="utf-8")


def test_the_grammar_takes_its_words_from_the_one_list():
    from vesk.words import textmate_grammar

    committed = json.loads((EXTENSION / "syntaxes" / "vesk.tmLanguage.json").read_text(encoding="utf-8"))
    assert textmate_grammar(committed) == committed, "run: python -m vesk.words editors/vscode/syntaxes/vesk.tmLanguage.json"


def test_manifest_declares_the_debugger():
    from vesk.dap import LAUNCH_ATTRIBUTES

    manifest = json.loads((EXTENSION / "package.json").read_text(encoding="utf-8"))
    contributes = manifest["contributes"]
    (debugger,) = contributes["debuggers"]
    assert debugger["type"] == "vesk" and debugger["languages"] == ["vesk"]
    assert sorted(debugger["configurationAttributes"]["launch"]["properties"]) == sorted(LAUNCH_ATTRIBUTES)
    for config in debugger["initialConfigurations"] + [s["body"] for s in debugger["configurationSnippets"]]:
        assert config["type"] == "vesk" and config["request"] == "launch"
        assert ("program" in config) != ("tape" in config)
    assert {"language": "vesk"} in contributes["breakpoints"]
    assert contributes["configuration"]["properties"]["vesk.debug.command"]["default"] == ["vesk", "debug"]
    assert 'registerDebugAdapterDescriptorFactory("vesk"' in (EXTENSION / manifest["main"]).read_text(encoding="utf-8")

"""Starting `vesk lsp` for the tests and the latency benchmark, as an editor would: a subprocess
on stdio, driven by pytest-lsp's client."""

import os
import sys
from pathlib import Path

from lsprotocol import types as lsp

ROOT = Path(__file__).resolve().parents[2]
SOURCE = str(ROOT / "python")
if SOURCE not in sys.path:
    sys.path.insert(0, SOURCE)  # the vesk package of this source tree
ROVER = ROOT / "examples" / "hosts" / "rover.py"
COMMAND = [sys.executable, "-m", "vesk", "lsp"]
# The server runs from the source tree with whichever raviru this Python imports.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [SOURCE, os.environ.get("PYTHONPATH")]))}


def capabilities(*encodings: str) -> lsp.ClientCapabilities:
    return lsp.ClientCapabilities(
        general=lsp.GeneralClientCapabilities(position_encodings=list(encodings)) if encodings else None,
        text_document=lsp.TextDocumentClientCapabilities(
            hover=lsp.HoverClientCapabilities(content_format=[lsp.MarkupKind.Markdown]),
            completion=lsp.CompletionClientCapabilities(completion_item=lsp.ClientCompletionItemOptions(
                documentation_format=[lsp.MarkupKind.Markdown])),
            document_symbol=lsp.DocumentSymbolClientCapabilities(hierarchical_document_symbol_support=True),
            publish_diagnostics=lsp.PublishDiagnosticsClientCapabilities(version_support=True),
        ),
    )


async def start(root: Path, *encodings: str):
    """A client connected to a new server whose workspace is `root`."""
    from pytest_lsp import make_test_lsp_client

    client = make_test_lsp_client()
    await client.start_io(*COMMAND, env=ENV, cwd=str(root))
    result = await client.initialize_session(
        lsp.InitializeParams(capabilities=capabilities(*encodings), root_uri=root.as_uri()))
    return client, result


def project(root: Path, host: Path | str = ROVER) -> Path:
    """A folder whose pyproject.toml names the host module."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text(f'[tool.vesk]\nhost = "{Path(host).as_posix()}"\n', encoding="utf-8")
    return root


def open_document(client, path: Path, text: str, version: int = 1) -> str:
    uri = path.as_uri()
    client.text_document_did_open(lsp.DidOpenTextDocumentParams(lsp.TextDocumentItem(uri, "vesk", version, text)))
    return uri


def change_document(client, uri: str, text: str, version: int) -> None:
    client.text_document_did_change(lsp.DidChangeTextDocumentParams(
        lsp.VersionedTextDocumentIdentifier(version, uri),
        [lsp.TextDocumentContentChangeWholeDocument(text)]))

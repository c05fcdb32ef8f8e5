"""How fast `vesk lsp` answers on long scripts, measured through the server over stdio, beside the
server of an earlier revision (by default the last one before the server read scripts through the
core) in the same run.

Usage: python bench/lsp.py [--lines 5000,20000] [--baseline REV | --no-baseline]
(needs raviru importable, and for the baseline its own dependencies: pygls and lsprotocol)

For each size, a script of groups, loops, races and calls of the example rover host is opened in
a project that configures the rover. Then:
- a burst: ten keystrokes 50 ms apart, each an incremental change typing into one line; the time
  from the last keystroke to the diagnostics of its version, the median of three bursts;
- `semanticTokens/full`, `documentSymbol`, completion and hover: each the median of five requests,
  each one made right after another keystroke's diagnostics have arrived (so that no answer is
  one the server kept from the request before).
The baseline is the `python/vesk` package of `--baseline` taken out of git into a temporary folder
and run with the same Python and raviru.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ROVER = ROOT / "examples" / "hosts" / "rover.py"
BASELINE = "42ccc70"  # the server with its own parser of the language
KEYSTROKES, GAP, BURSTS, REPEAT = 10, 0.05, 3, 5


def script(lines: int) -> str:
    """A script of about `lines` lines: groups, loops, races and calls of the rover's actions."""
    out = ["use $position;", "use $battery;", "$speed = 2;"]
    i = 0
    while len(out) < lines:
        out += [
            f"# Leg {i}.",
            f"group leg{i} to $x {{",
            "    $d = $x - $position;",
            "    if $d > 0 { move $d; } else { move 0 - $d; }",
            "}",
            f"$n{i} = {i % 7};",
            f"while $n{i} > 0 {{ leg{i} to $n{i}; $n{i} -= 1; }}",
            "race { scan 2; wait 3 passes; }",
            f'say "leg" {i} $battery;',
        ]
        i += 1
    return "\n".join(out) + "\n"


class Client:
    """A minimal client of the protocol over a subprocess's stdio."""

    def __init__(self, process):
        self.process = process
        self.next_id = 0
        self.waiting: dict[int, asyncio.Future] = {}
        self.diagnostics: dict[int, float] = {}  # version: when its diagnostics arrived
        self.published = asyncio.Event()
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        stream = self.process.stdout
        while True:
            header = await stream.readuntil(b"\r\n\r\n")
            length = int(next(line.split(b":")[1] for line in header.split(b"\r\n") if line.lower().startswith(b"content-length")))
            message = json.loads(await stream.readexactly(length))
            if "id" in message and "method" not in message:
                self.waiting.pop(message["id"]).set_result(message)
            elif message.get("method") == "textDocument/publishDiagnostics":
                self.diagnostics[message["params"].get("version")] = time.perf_counter()
                self.published.set()
            elif "id" in message:  # a request of the server's (pygls registers capabilities)
                self.send({"jsonrpc": "2.0", "id": message["id"], "result": None})

    def send(self, message: dict) -> None:
        body = json.dumps(message).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def notify(self, method: str, params: dict) -> None:
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    async def request(self, method: str, params: dict):
        self.next_id += 1
        future = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = future
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return await future

    async def diagnostics_of(self, version: int, timeout: float = 120) -> float:
        deadline = time.perf_counter() + timeout
        while version not in self.diagnostics:
            self.published.clear()
            await asyncio.wait_for(self.published.wait(), max(0.01, deadline - time.perf_counter()))
        return self.diagnostics[version]


async def measure(package: Path, root: Path, text: str) -> dict[str, float]:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(package), os.environ.get("PYTHONPATH")]))}
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "vesk", "lsp", cwd=root, env=env, limit=1 << 26,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    client = Client(process)
    try:
        await client.request("initialize", {"processId": None, "rootUri": root.as_uri(), "capabilities": {}})
        client.notify("initialized", {})
        uri = (root / "big.vsk").as_uri()
        client.notify("textDocument/didOpen", {"textDocument": {"uri": uri, "languageId": "vesk", "version": 1, "text": text}})
        await client.diagnostics_of(1)
        lines = text.split("\n")
        line = len(lines) // 2
        while not lines[line].startswith("say "):
            line += 1
        column = len(lines[line]) - 1  # before the `;`
        version = 1
        typed = 0

        def keystroke() -> float:
            nonlocal version, typed
            version += 1
            client.notify("textDocument/didChange", {
                "textDocument": {"uri": uri, "version": version},
                "contentChanges": [{"range": {"start": {"line": line, "character": column + typed},
                                              "end": {"line": line, "character": column + typed}}, "text": "7"}]})
            typed += 1
            return time.perf_counter()

        bursts = []
        for _ in range(BURSTS):
            for _ in range(KEYSTROKES):
                sent = keystroke()
                await asyncio.sleep(GAP)
            bursts.append((await client.diagnostics_of(version) - sent) * 1000)
        burst = statistics.median(bursts)
        document = {"uri": uri}
        at = {"line": line, "character": 1}  # on the action's name
        requests = {
            "semanticTokens/full": ("textDocument/semanticTokens/full", {"textDocument": document}),
            "documentSymbol": ("textDocument/documentSymbol", {"textDocument": document}),
            "completion": ("textDocument/completion", {"textDocument": document, "position": at}),
            "hover": ("textDocument/hover", {"textDocument": document, "position": at}),
        }
        out = {"diagnostics after a burst": burst}
        for name, (method, params) in requests.items():
            times = []
            for _ in range(REPEAT):
                keystroke()
                await client.diagnostics_of(version)
                started = time.perf_counter()
                await client.request(method, params)
                times.append((time.perf_counter() - started) * 1000)
            out[name] = statistics.median(times)
        await client.request("shutdown", None)
        client.notify("exit", None)
        return out
    finally:
        client.reader.cancel()
        if process.returncode is None:
            process.kill()
        await process.wait()


def baseline_package(revision: str, into: Path) -> Path:
    """The `vesk` package of `revision`, out of git."""
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", revision, "python/vesk"], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(into)], input=archive, check=True)
    return into / "python"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", default="5000,20000")
    parser.add_argument("--baseline", default=BASELINE)
    parser.add_argument("--no-baseline", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "project"
        root.mkdir()
        (root / "pyproject.toml").write_text(f'[tool.vesk]\nhost = "{ROVER.as_posix()}"\n', encoding="utf-8")
        servers = {"this": ROOT / "python"}
        if not args.no_baseline:
            old = Path(folder) / "baseline"
            old.mkdir()
            servers[f"baseline {args.baseline}"] = baseline_package(args.baseline, old)
        for lines in (int(n) for n in args.lines.split(",")):
            text = script(lines)
            print(f"{text.count(chr(10))} lines, milliseconds:")
            results = {name: asyncio.run(measure(package, root, text)) for name, package in servers.items()}
            names = list(results)
            print(f"  {'':28}" + "".join(f"{name:>22}" for name in names))
            for what in results[names[0]]:
                print(f"  {what:28}" + "".join(f"{results[name][what]:22.1f}" for name in names))


if __name__ == "__main__":
    main()

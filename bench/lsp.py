"""How long `vesk lsp` takes to publish the diagnostics of a 5,000-line script after a change.

Usage: python bench/lsp.py [LINES]   (needs raviru installed, and pygls, lsprotocol, pytest-lsp)

The server runs as an editor would start it, a subprocess on stdio with the example rover host
configured; each change edits one line of the script, and the time is from sending the change to
receiving the diagnostics of that version. Also prints the processor time of the server's own
steps, measured in this process (less sensitive to a loaded machine than the latency): the
analysis, the lints and the compilation.
"""
import asyncio
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests" / "python")]

from lsprotocol import types as lsp  # noqa: E402

from lspclient import ROVER, change_document, open_document, project, start  # noqa: E402

CHANGES = 30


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
            f"race {{ scan 2; wait 3 passes; }}",
            f'say "leg" {i} $battery;',
        ]
        i += 1
    return "\n".join(out) + "\n"


async def measure(text: str) -> list[float]:
    with tempfile.TemporaryDirectory() as folder:
        root = project(Path(folder))
        client, _ = await start(root)
        try:
            received = {}
            done = asyncio.Event()

            def diagnostics(params):
                received[params.version] = time.perf_counter()
                done.set()

            client.protocol.fm.features[lsp.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS] = diagnostics

            uri = open_document(client, root / "big.vsk", text)
            await asyncio.wait_for(done.wait(), 60)
            times = []
            lines = text.split("\n")
            for version in range(2, CHANGES + 2):
                lines[5] = f"$n0 = {version};"
                done.clear()
                sent = time.perf_counter()
                change_document(client, uri, "\n".join(lines), version)
                while version not in received:
                    await asyncio.wait_for(done.wait(), 60)
                    done.clear()
                times.append((received[version] - sent) * 1000)
            return times
        finally:
            await client.shutdown_session()
            await client.stop()


def steps(text: str) -> dict[str, float]:
    from vesk.analysis import analyze
    from vesk.hosts import load_host
    from vesk.lints import lint
    from vesk.lsp import compile_errors

    rover = load_host(str(ROVER))

    def best(f):
        return min(timed(f) for _ in range(5))

    def timed(f):
        t = time.process_time()
        f()
        return (time.process_time() - t) * 1000

    a = analyze(text)
    return {
        "analysis": best(lambda: analyze(text)),
        "lints": best(lambda: lint(a, ["move", "scan", "wait", "say"], ["speed"])),
        "compile with the host": best(lambda: compile_errors(text, [rover])),
    }


def main():
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    text = script(lines)
    count = text.count("\n")
    times = asyncio.run(measure(text))
    print(f"diagnostics of a {count}-line script after a change, {CHANGES} changes: "
          f"median {statistics.median(times):.1f} ms, max {max(times):.1f} ms")
    for name, ms in steps(text).items():
        print(f"  {name:24} {ms:8.1f} ms of processor time")


if __name__ == "__main__":
    main()

"""Replays tapes in a process of its own, with no host module: `python tape_child.py DIR` replays
every DIR/*.tape and writes the replayed trace to DIR/*.replayed (JSON). The trace events are
those `test_tape` records from the live run, so the two compare as they are."""
import json
import sys
from pathlib import Path

from vesk import tape


def events_hook(out):
    def hook(event, strand, detail):
        if event == "fail":
            detail = [detail.kind, str(detail), detail.line]
        elif event == "branch":
            detail = [detail[0], list(detail[1])]
        elif isinstance(detail, tuple):
            detail = [detail[0], list(detail[1]) if isinstance(detail[1], tuple) else detail[1]]
        out.append([event, strand.id, strand.line, detail])
    return hook


if __name__ == "__main__":
    for path in sorted(Path(sys.argv[1]).glob("*.tape")):
        seen = []
        tape.replay(path, trace=events_hook(seen))
        path.with_suffix(".replayed").write_text(json.dumps(seen))
    assert "durable_host" not in sys.modules and "rover" not in sys.modules

"""Saving a running interpreter and restoring it in another process."""
import json
from collections import Counter
import random
import subprocess
import sys
from pathlib import Path

import pytest

import raviru
from durable_host import World, attach, compile_script, run

HERE = Path(__file__).parent


class ScriptMaker:
    """Random scripts of loops, groups, nested parallel and race blocks and property writes."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.tags = 0
        self.loops = 0

    def tag(self):
        self.tags += 1
        return f'"t{self.tags}"'

    def call(self, groups):
        if groups and self.rng.random() < 0.5:
            return f"{self.rng.choice(groups)} {self.rng.randint(1, 3)};"
        return f"act {self.rng.randint(1, 3)} {self.tag()};"

    def statements(self, groups, depth, value):
        out = []
        for _ in range(self.rng.randint(1, 3)):
            pick = self.rng.random()
            if pick < 0.3:
                out.append(f"act {self.rng.randint(1, 3)} {self.tag()} {value};")
            elif pick < 0.5:
                out.append(f"$out = {value} + {self.rng.randint(0, 9)};")
            elif pick < 0.6:
                out.append("yield;")
            elif pick < 0.75 and depth < 2:
                self.loops += 1
                i = f"$i{self.loops}"
                body = " ".join(self.statements(groups, depth + 1, i))
                out.append(f"{i} = 0; while {i} < {self.rng.randint(1, 3)} {{ {body} {i} += 1; }}")
            else:
                kind = self.rng.choice(["parallel", "race"])
                calls = " ".join(self.call(groups) for _ in range(self.rng.randint(1, 3)))
                out.append(f"{kind} {{ {calls} }}")
        return out

    def script(self):
        lines, groups = ["use $out;"], []
        for g in range(self.rng.randint(1, 3)):
            lines.append(f"group g{g} $n {{ {' '.join(self.statements(groups, 0, '$n'))} }}")
            groups.append(f"g{g}")
        if self.rng.random() < 0.5:
            lines.append(f"group __end {{ act 1 {self.tag()}; $out = -1; }}")
        lines += self.statements(groups, 0, "0") + self.statements(groups, 0, "1")
        return "\n".join(lines)


def restore_elsewhere(hooks, folder):
    subprocess.run([sys.executable, str(HERE / "durable_host.py"), "hooks" if hooks else "plain", str(folder)],
                   check=True, timeout=300)


@pytest.mark.parametrize("hooks", [True, False], ids=["resumed", "restarted"])
def test_restored_runs_match_the_uninterrupted_run(tmp_path, hooks):
    cases = []
    for seed in range(12):
        source = ScriptMaker(seed).script()
        whole = World()
        interpreter = compile_script(source, whole, hooks)
        run(interpreter, whole)
        passes = whole.clock
        folder = tmp_path / str(seed)
        folder.mkdir()
        before = {}
        for k in range(passes + 1):
            world = World()
            interpreter = compile_script(source, world, hooks)
            run(interpreter, world, k)
            (folder / f"{k}.state").write_bytes(interpreter.save())
            before[k] = world.log
        cases.append((source, whole.log, folder, before))
    for _, _, folder, _ in cases:
        restore_elsewhere(hooks, folder)
    restarts = 0
    for source, expected, folder, before in cases:
        for k, log in before.items():
            after = json.loads((folder / f"{k}.events").read_text())
            if not hooks:
                # The actions running at the save are started once more, first thing, and
                # nothing else changes.
                running = Counter()
                for event in log:
                    running[tuple(event[1:])] += 1 if event[0] == "start" else -1 if event[0] != "set" else 0
                running = +running
                n = sum(running.values())
                assert all(e[0] == "start" for e in after[:n]), (source, k)
                assert Counter(tuple(e[1:]) for e in after[:n]) == running, (source, k)
                restarts += n
                after = after[n:]
            assert log + after == expected, (source, k)
    assert hooks or restarts > 0

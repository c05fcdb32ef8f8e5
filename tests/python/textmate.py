"""A small TextMate grammar engine: enough of the format to tokenize with a grammar's own regexes
(`match` rules with captures, `begin`/`end` rules that may span lines, `include`s of the
repository) as an editor does, one line at a time, the earliest match winning and the first
listed rule winning a tie. The grammar's regexes are written in the syntax that Python's `re`
and the editors' Oniguruma share."""

import json
import re
from pathlib import Path


class Grammar:
    def __init__(self, path: Path):
        data = json.loads(path.read_text(encoding="utf-8"))
        self.repository = data.get("repository", {})
        self.rules = list(self._flatten(data["patterns"]))

    def _flatten(self, patterns):
        for rule in patterns:
            if "include" in rule:
                yield from self._flatten([self.repository[rule["include"].removeprefix("#")]])
            elif "patterns" in rule and "match" not in rule and "begin" not in rule:
                yield from self._flatten(rule["patterns"])
            else:
                compiled = dict(rule)
                compiled["regex"] = re.compile(rule.get("match") or rule["begin"])
                if "end" in rule:
                    compiled["end_regex"] = re.compile(rule["end"])
                yield compiled

    def tokenize(self, text: str) -> list[tuple[int, int, str]]:
        """(start, end, scope) of every named match and capture, as offsets into `text`; a
        begin/end rule gives one token from its begin to its end."""
        out = []
        inside, began = None, 0
        offset = 0
        for line in text.split("\n"):
            line += "\n"  # as editors feed lines
            pos = 0
            while pos < len(line):
                if inside is not None:
                    m = inside["end_regex"].search(line, pos)
                    if m is None:
                        break
                    out.append((began, offset + m.end(), inside["name"]))
                    inside, pos = None, m.end()
                    continue
                best = None
                for rule in self.rules:
                    m = rule["regex"].search(line, pos)
                    if m is not None and (best is None or m.start() < best[1].start()):
                        best = (rule, m)
                if best is None:
                    break
                rule, m = best
                if "begin" in rule:
                    inside, began = rule, offset + m.start()
                elif "captures" in rule:
                    for group, capture in rule["captures"].items():
                        if m.group(int(group)) is not None:
                            out.append((offset + m.start(int(group)), offset + m.end(int(group)), capture["name"]))
                elif "name" in rule:
                    out.append((offset + m.start(), offset + m.end(), rule["name"]))
                pos = max(m.end(), pos + 1 if m.end() == m.start() else m.end())
            offset += len(line)
        if inside is not None:
            out.append((began, len(text), inside["name"]))
        return out

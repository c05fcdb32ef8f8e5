"""Project settings for scripts: the host modules named in `vesk.toml` or in `pyproject.toml`.

From a script's folder upwards, the first folder with either file decides:

    # vesk.toml                          # pyproject.toml
    host = "hosts/rover.py"              [tool.vesk]
                                         host = ["hosts/rover.py", "lights"]

`host` is one host module or a list of them, each an importable name or a path to a .py file;
a relative path is taken from the folder of the file that names it. A `vesk.toml` wins over a
`pyproject.toml` in the same folder; a `pyproject.toml` without a `[tool.vesk]` table is passed over.
"""

from __future__ import annotations

import os
import tomllib
from dataclasses import dataclass
from pathlib import Path

FILES = ("vesk.toml", "pyproject.toml")


class ConfigError(Exception):
    """A settings file that cannot be read or says something unexpected."""


@dataclass(frozen=True)
class Config:
    path: Path  # the file the settings came from
    hosts: tuple[str, ...]  # as `load_host` takes them


def find_config(start: str | os.PathLike) -> Config | None:
    """The settings that apply to a script (or folder) at `start`, or None when no file names any.
    Raises `ConfigError` for a file that is not valid TOML or whose `host` is not text."""
    here = Path(start).resolve()
    if not here.is_dir():
        here = here.parent
    for folder in (here, *here.parents):
        for name in FILES:
            path = folder / name
            if path.is_file():
                table = _table(path)
                if table is not None:
                    return Config(path, _hosts(path, table))
    return None


def _table(path: Path) -> dict | None:
    try:
        data = tomllib.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError) as exc:
        raise ConfigError(f"cannot read '{path}': {exc}") from None
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(f"'{path}' is not valid TOML: {exc}") from None
    if path.name == "vesk.toml":
        return data
    table = data.get("tool", {}).get("vesk")
    return table if isinstance(table, dict) else None


def _hosts(path: Path, table: dict) -> tuple[str, ...]:
    given = table.get("host", [])
    if isinstance(given, str):
        given = [given]
    if not isinstance(given, list) or not all(isinstance(h, str) and h for h in given):
        raise ConfigError(f"'{path}': host must be a module name or path, or a list of them")
    return tuple(_resolve(path.parent, h) for h in given)


def _resolve(folder: Path, host: str) -> str:
    if host.endswith(".py") or "/" in host or os.sep in host:
        return str((folder / host).resolve())
    return host


def load_config_hosts(config: Config) -> list:
    """Imports the host modules a settings file names; an importable name is looked for in the
    settings file's folder first. Raises `HostError` as `load_host` does."""
    import sys

    from vesk.hosts import load_host

    folder = str(config.path.parent)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return [load_host(given) for given in config.hosts]

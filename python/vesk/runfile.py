"""The file `vesk run --save` writes and `--resume` reads: a saved run, whole.

The interpreter's saved state (docs/saved-state.md) is the script's side of a run. A run the
command resumes needs more: the script's text, to show where the run stands (`--watch`, `--trace`,
an error's place); the numbers of its passes and actions, so that the resumed log and timeline
go on from the saved ones; and the state each host module keeps outside the interpreter. The file
holds them all:

    offset  size  field
    0       8     magic number: 89 56 52 55 4E 0D 0A 1A ("\\x89VRUN\\r\\n\\x1a")
    8       4     format version (u32, little-endian), currently 1
    12      8     length of the header (u64, little-endian): h
    20      8     length of the interpreter's state (u64, little-endian): n
    28      32    SHA-256 of the header and the state, as they follow
    60      h     the header: a JSON object in UTF-8
    60+h    n     the interpreter's state, as `Interpreter.save()` wrote it

and nothing after. The header's members: `script` (the path the run was started with), `source`
(its text), `numbering` (what `Recorder.carry()` gave), `hosts` (by host module name, what its
`save_state` returned), `dry` (whether the run was dry) and `dry_properties` (a dry run's
property values, by name). A reader ignores members it does not know.

A file that does not begin with this magic number is read as an interpreter's saved state alone:
that is what the command wrote before it wrote this container, and `Interpreter.restore` says
what is wrong with anything else.
"""

from __future__ import annotations

import hashlib
import json
import struct
from dataclasses import dataclass, field

MAGIC = b"\x89VRUN\r\n\x1a"
VERSION = 1
_HEADER = struct.Struct("<8sIQQ32s")


class RunFileError(Exception):
    """A file that claims to be a saved run and is not a whole, readable one."""


@dataclass
class SavedRun:
    state: bytes  # the interpreter's saved state
    script: str | None = None
    source: str | None = None
    numbering: dict = field(default_factory=dict)
    hosts: dict = field(default_factory=dict)
    dry: bool = False
    dry_properties: dict = field(default_factory=dict)
    legacy: bool = False  # an interpreter's state alone, as older versions of the command wrote it

    def to_bytes(self) -> bytes:
        header = json.dumps(
            {
                "script": self.script,
                "source": self.source,
                "numbering": self.numbering,
                "hosts": self.hosts,
                "dry": self.dry,
                "dry_properties": self.dry_properties,
            },
            ensure_ascii=False,
            separators=(",", ":"),
        ).encode("utf-8")
        digest = hashlib.sha256(header + self.state).digest()
        return _HEADER.pack(MAGIC, VERSION, len(header), len(self.state), digest) + header + self.state


def is_saved_run(data: bytes) -> bool:
    return data[: len(MAGIC)] == MAGIC


def parse(data: bytes) -> SavedRun:
    """The saved run in `data`: the container above, or an interpreter's saved state alone."""
    if not is_saved_run(data):
        return SavedRun(data, legacy=True)
    if len(data) < _HEADER.size:
        raise RunFileError("the saved run is truncated")
    _, version, header_length, state_length, digest = _HEADER.unpack_from(data)
    if version > VERSION:
        raise RunFileError(f"the saved run is of a newer format (version {version}; this vesk reads version "
                           f"{VERSION} and older)")
    if version < 1:
        raise RunFileError(f"the saved run is damaged (version {version})")
    end = _HEADER.size + header_length + state_length
    if len(data) < end:
        raise RunFileError("the saved run is truncated")
    if len(data) > end:
        raise RunFileError("the saved run is damaged (length)")
    body = data[_HEADER.size:]
    if hashlib.sha256(body).digest() != digest:
        raise RunFileError("the saved run is damaged (checksum)")
    try:
        header = json.loads(body[:header_length].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        header = None
    if not isinstance(header, dict):
        raise RunFileError("the saved run is damaged (header)")
    run = SavedRun(bytes(body[header_length:]))
    for name, kind in (("script", str), ("source", str), ("numbering", dict), ("hosts", dict), ("dry", bool),
                       ("dry_properties", dict)):
        value = header.get(name)
        if value is None:
            continue
        if not isinstance(value, kind):
            raise RunFileError(f"the saved run is damaged (header: {name})")
        setattr(run, name, value)
    return run

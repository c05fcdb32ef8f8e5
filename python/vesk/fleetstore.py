"""Where a fleet keeps its runs: records that say whose they are, checked on every read, written
in one transaction per shard checkpoint by the one incarnation of the shard that holds the epoch.

A store holds one run at a time: its id, its scripts (each key with its type, its source, the
fingerprint of that source and the shard it is dealt to), one record per key (the last checkpoint
of a running script, or the outcome of one that ended) and one row per shard with its epoch.

- `SQLiteStore(path)`: one file, the default (a temporary one when a fleet is given none). Right on
  one machine: every actor must see the same file.
- `PostgresStore(dsn, name="default")`: a PostgreSQL database, for a cluster. Several stores
  (several fleets) share a database under different names.

Each record is `MAGIC`, the SHA-256 of the rest, and the rest: a JSON header (the run id, the key's
id, the script's fingerprint, the shard and epoch that wrote it, what kind of record it is) followed
by the interpreter's saved state and the host's saved value. The host's value is JSON by
default, which cannot run code when it is read: plain JSON when it has only JSON's types (encoded
by the json module alone), else tagged JSON (`encode`: tuples, bytes and dictionaries with keys
other than strings kept); pickle only when the fleet is given `host_format="pickle"` (a record
that says pickle is refused by a shard that was not given it).

Keys are compared by value and type: a key is a `str` or an `int` (not a `bool`), and the key `1`
and the key `"1"` are two scripts with two records.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import pickle
import sqlite3
import struct
import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

MAGIC = b"vesk-fleet-record-1\n"
_DIGEST = 32
NEW, RESUME, FRESH = "new", "resume", "fresh"


class FleetError(Exception):
    """A fleet that cannot go on as asked, with a message that says why and what to do."""


class RunRefused(FleetError):
    """The store holds another run, or the scripts of this run changed since it was begun."""


class Fenced(FleetError):
    """A write from a shard incarnation that a newer one of the same shard has replaced."""


class DamagedRecord(FleetError):
    """A record that fails its checksum, or that does not belong where it was found."""


class StoreFailure(FleetError):
    """The store could not be read or written (read-only, full, unreachable)."""


# --- keys and scripts ---------------------------------------------------------------------------


def key_id(key: Any) -> str:
    """The identity of a key in the store: its type and its value ("s:robot-1", "i:1")."""
    if isinstance(key, str):
        return "s:" + key
    if isinstance(key, int) and not isinstance(key, bool):
        return f"i:{key}"
    raise TypeError(f"a fleet's keys are strings or integers, not {type(key).__name__} ({key!r})")


def key_of(kid: str) -> Any:
    kind, _, text = kid.partition(":")
    return text if kind == "s" else int(text)


def fingerprint(source: str) -> str:
    """The fingerprint of a script: the SHA-256 of its source text."""
    return hashlib.sha256(source.encode("utf-8", "surrogatepass")).hexdigest()


@dataclass(frozen=True)
class Script:
    kid: str
    key: Any
    source: str
    fingerprint: str
    shard: str


# --- the host's value as JSON --------------------------------------------------------------------

_SCALARS = frozenset({str, int, float, bool, type(None)})
_STRINGS = frozenset({str})


def _tag(value: Any) -> Any:
    """`value` with what plain JSON would lose tagged: tuples, bytes, dictionaries with keys other
    than strings (or a key "~"). The exact types are tested first, so that the usual contents
    (strings and numbers in lists and dictionaries) cost no call of their own."""
    kind = type(value)
    if kind in _SCALARS:
        return value
    if kind is list:
        return [v if type(v) in _SCALARS else _tag(v) for v in value]
    if kind is tuple:
        return {"~": "t", "v": [v if type(v) in _SCALARS else _tag(v) for v in value]}
    if kind is dict and "~" not in value and {*map(type, value)} <= _STRINGS:
        return {k: v if type(v) in _SCALARS else _tag(v) for k, v in value.items()}
    # Subclasses of the types above, bytes, and dictionaries that need their keys tagged.
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, list):
        return [_tag(v) for v in value]
    if isinstance(value, tuple):
        return {"~": "t", "v": [_tag(v) for v in value]}
    if isinstance(value, (bytes, bytearray)):
        return {"~": "b", "v": base64.b64encode(value).decode("ascii")}
    if isinstance(value, dict):
        if all(isinstance(k, str) for k in value) and "~" not in value:
            return {k: _tag(v) for k, v in value.items()}
        return {"~": "d", "v": [[_tag(k), _tag(v)] for k, v in value.items()]}
    raise TypeError(f"{type(value).__name__} cannot be stored as JSON ({value!r:.80})")


def _untag(value: Any) -> Any:
    if isinstance(value, list):
        return [_untag(v) for v in value]
    if isinstance(value, dict):
        tag = value.get("~")
        if tag is None:
            return {k: _untag(v) for k, v in value.items()}
        if tag == "t":
            return tuple(_untag(v) for v in value["v"])
        if tag == "b":
            return base64.b64decode(value["v"])
        if tag == "d":
            return {_hashable(_untag(k)): _untag(v) for k, v in value["v"]}
        raise ValueError(f"unknown tag {tag!r}")
    return value


def _hashable(value: Any) -> Any:
    return tuple(value) if isinstance(value, list) else value


def _refuse(value: Any) -> Any:
    raise TypeError(f"{type(value).__name__} cannot be stored as JSON ({value!r:.80})")


def _make_dumps():
    """Compact JSON text, by the json module's C encoder made once: `json.dumps` makes one for
    every call, which costs more than encoding a host's usual value."""
    import json.encoder as encoder

    if encoder.c_make_encoder is None:
        return json.JSONEncoder(separators=(",", ":"), default=_refuse).encode
    # No check for cycles (a cycle ends in RecursionError), ASCII out, NaN allowed as json.dumps does.
    make = encoder.c_make_encoder(None, _refuse, encoder.encode_basestring_ascii, None, ":", ",", False, False, True)

    def dumps(value: Any) -> str:
        return "".join(make(value, 0))

    return dumps


_dumps = _make_dumps()


def encode(value: Any) -> bytes:
    """`value` as tagged JSON: None, booleans, numbers, strings, lists, tuples, bytes and
    dictionaries (of any of these as keys), nested. Anything else raises TypeError."""
    return _dumps(_tag(value)).encode()


def decode(data: bytes) -> Any:
    return _untag(json.loads(data))


# How a record holds the host's value: "plain" JSON (read back as it is), "tagged" JSON, "pickle".
PLAIN, TAGGED, PICKLE = "plain", "tagged", "pickle"


def encode_host(value: Any, host_format: str = "json", tagged_before: bool = False) -> tuple[str, bytes]:
    """The encoding of a host's saved value and its bytes. With host_format "json", a value of
    plain JSON types only (dictionaries with string keys, lists, strings, numbers, booleans,
    None) is encoded by the json module alone, all in C: it is plain when it reads back equal
    (a tuple read back as a list, or a key 1 as "1", is not equal, and bytes or another object do
    not encode). Else it is tagged, in Python; `tagged_before` (the last value of the same host
    was) goes to the tags at once, and finds out when they were not needed. Raises TypeError (or
    pickle's error) for what cannot be stored."""
    if host_format == "pickle":
        return PICKLE, pickle.dumps(value)
    if host_format != "json":
        raise ValueError(f"unknown host format {host_format!r}")
    if not tagged_before:
        try:
            text = _dumps(value)
        except (TypeError, ValueError, RecursionError):
            pass
        else:
            if json.loads(text) == value:
                return PLAIN, text.encode()
    text = _dumps(_tag(value))
    # No tag in it (a '"~":' inside a string is escaped): the value was plain after all, and its
    # text is the plain one, so that the next value of this host is tried as plain again.
    return (TAGGED if '"~":' in text else PLAIN), text.encode()


def decode_host(encoding: str, data: bytes, allow_pickle: bool) -> Any:
    if encoding == PLAIN:
        return json.loads(data)
    if encoding in (TAGGED, "json"):
        return decode(data)
    if encoding == PICKLE:
        if not allow_pickle:
            raise DamagedRecord('its host state is pickled, and the fleet was not given host_format="pickle"')
        return pickle.loads(data)
    raise DamagedRecord(f"unknown host format {encoding!r}")


def _error_to_json(error: BaseException | None) -> Any:
    from vesk import VeskError

    if not isinstance(error, VeskError):
        return None
    try:
        state = {k: v for k, v in vars(error).items()}
        return _tag({"args": list(error.args), "state": state})
    except TypeError:
        return None


def _error_from_json(data: Any) -> BaseException | None:
    from vesk import VeskError

    if data is None:
        return None
    data = _untag(data)
    error = VeskError(*data["args"])
    vars(error).update(data["state"])
    return error


# --- records ------------------------------------------------------------------------------------


@dataclass
class Record:
    """What a record says. `kind` is "checkpoint" (state, host, passes, seconds) or "outcome"
    (outcome: a dict of the outcome's fields)."""

    run: str
    kid: str
    fingerprint: str
    shard: str
    epoch: int
    kind: str
    passes: int = 0
    seconds: float = 0.0
    state: bytes = b""
    host: Any = None
    host_format: str = "json"
    outcome: dict | None = None


def pack(record: Record) -> bytes:
    """The bytes of a record; raises TypeError (or pickle's error) when the host's value cannot
    be stored in its format."""
    encoding, host = encode_host(record.host, record.host_format)
    header = {
        "run": record.run,
        "key": record.kid,
        "fingerprint": record.fingerprint,
        "shard": record.shard,
        "epoch": record.epoch,
        "kind": record.kind,
        "outcome": record.outcome,
        "passes": record.passes,
        "seconds": record.seconds,
        "host_format": encoding,
        "state_bytes": len(record.state),
        "host_bytes": len(host),
    }
    return _seal_parts(_dumps(header).encode(), record.state, host)


def checkpoint_prefix(run: str, kid: str, fingerprint: str, shard: str, epoch: int) -> bytes:
    """The part of a checkpoint's header that stays the same for one script in one shard
    incarnation (see `pack_checkpoint`)."""
    fixed = {"run": run, "key": kid, "fingerprint": fingerprint, "shard": shard, "epoch": epoch,
             "kind": "checkpoint", "outcome": None}
    return _dumps(fixed)[:-1].encode() + b","


def pack_checkpoint(prefix: bytes, passes: int, seconds: float, state: bytes, encoding: str, host: bytes) -> bytes:
    """What `pack` makes of a checkpoint, with the header's fixed part encoded once for all
    (`checkpoint_prefix`): a checkpoint is written for every running script every few passes."""
    head = prefix + (
        f'"passes":{int(passes)},"seconds":{float(seconds)!r},"host_format":"{encoding}",'
        f'"state_bytes":{len(state)},"host_bytes":{len(host)}}}'
    ).encode()
    return _seal_parts(head, state, host)


def _seal_parts(head: bytes, state: bytes, host: bytes) -> bytes:
    body = b"".join((struct.pack(">I", len(head)), head, state, host))
    return MAGIC + hashlib.sha256(body).digest() + body


def unpack(data: bytes, *, run: str, kid: str, fingerprint: str, allow_pickle: bool = False) -> Record:
    """The record in `data`, checked: its checksum, and that it is the record of this run, key and
    script. Raises DamagedRecord saying what is wrong."""
    if not data.startswith(MAGIC) or len(data) < len(MAGIC) + _DIGEST + 4:
        raise DamagedRecord("not a fleet record (its beginning is wrong, or it is truncated)")
    digest, body = data[len(MAGIC) : len(MAGIC) + _DIGEST], data[len(MAGIC) + _DIGEST :]
    if hashlib.sha256(body).digest() != digest:
        raise DamagedRecord("its checksum does not match its contents (the record was damaged)")
    (size,) = struct.unpack(">I", body[:4])
    try:
        header = json.loads(body[4 : 4 + size])
        state_end = 4 + size + header["state_bytes"]
        state, host_data = body[4 + size : state_end], body[state_end : state_end + header["host_bytes"]]
    except (ValueError, KeyError, TypeError) as exc:
        raise DamagedRecord(f"its header cannot be read: {exc!r}") from None
    for name, want in (("run", run), ("key", kid), ("fingerprint", fingerprint)):
        if header.get(name) != want:
            raise DamagedRecord(f"it is the record of {name} {header.get(name)!r}, not {want!r}")
    host_format = header["host_format"]
    host = decode_host(host_format, host_data, allow_pickle)
    return Record(
        header["run"], kid, fingerprint, header["shard"], header["epoch"], header["kind"], header["passes"],
        header["seconds"], state, host, "pickle" if host_format == PICKLE else "json", header["outcome"],
    )


# --- stores -------------------------------------------------------------------------------------


class _Base:
    """What the SQL stores share; the SQL itself differs in its placeholders and locks."""

    location: str
    _local: threading.local  # this thread's connection, and the process that opened it

    def close(self) -> None:
        """Closes this thread's connection (the next use opens another)."""
        connection = getattr(self._local, "connection", None)
        if connection is not None:
            connection.close()
            self._local.connection = None

    def begin(self, run: str, scripts: Sequence[Script], mode: str) -> None:
        """Binds the store to `run`: NEW (the store must hold no run), FRESH (whatever it holds is
        discarded) or RESUME (it must hold `run`, with the same scripts). Raises RunRefused."""
        with self._transaction() as cur:
            self._create(cur)
            self._lock_run(cur)
            held = self._one(cur, "SELECT run FROM {runs} WHERE name = ?")
            if mode == RESUME:
                if held is None:
                    raise RunRefused(f"{self.location} holds no run: there is no run {run} to resume")
                if held[0] != run:
                    raise RunRefused(
                        f"{self.location} holds run {held[0]}, not {run}: resume={held[0]!r} goes on with it, "
                        "fresh=True discards it"
                    )
                self._check_scripts(cur, run, scripts)
                # Every incarnation from before the resume is fenced off; restarts count afresh.
                self._exec(cur, "UPDATE {shards} SET epoch = epoch + 1, state = '{{}}' WHERE name = ?", ())
                return
            if held is not None or self._one(cur, "SELECT 1 FROM {records} WHERE name = ? LIMIT 1"):
                if mode == NEW:
                    other = held[0] if held else "(unknown)"
                    raise RunRefused(
                        f"{self.location} holds the records of run {other}: resume={other!r} goes on with it, "
                        "fresh=True discards it (or give the fleet a store of its own)"
                    )
            for table in ("records", "scripts", "shards", "runs"):
                self._exec(cur, f"DELETE FROM {{{table}}} WHERE name = ?", ())
            self._exec(cur, "INSERT INTO {runs} (name, run) VALUES (?, ?)", (run,))
            self._many(
                cur,
                "INSERT INTO {scripts} (name, kid, source, fingerprint, shard) VALUES (?, ?, ?, ?, ?)",
                [(s.kid, s.source, s.fingerprint, s.shard) for s in scripts],
            )

    def _check_scripts(self, cur, run: str, scripts: Sequence[Script]) -> None:
        stored = {kid: fp for kid, fp in self._all(cur, "SELECT kid, fingerprint FROM {scripts} WHERE name = ?")}
        given = {s.kid: s.fingerprint for s in scripts}
        changed = sorted(k for k in given.keys() & stored.keys() if given[k] != stored[k])
        added, dropped = sorted(given.keys() - stored.keys()), sorted(stored.keys() - given.keys())
        problems = []
        for what, kids in (("changed", changed), ("new", added), ("missing", dropped)):
            if kids:
                shown = ", ".join(repr(key_of(k)) for k in kids[:5]) + (" ..." if len(kids) > 5 else "")
                problems.append(f"{len(kids)} script(s) {what} ({shown})")
        if problems:
            raise RunRefused(
                f"run {run} in {self.location} was begun with other scripts: {'; '.join(problems)}. "
                "A changed run cannot be resumed: start a new one (fresh=True discards this one)"
            )
        # A resumed run may be dealt to another number of shards.
        self._many_raw(cur, "UPDATE {scripts} SET shard = ? WHERE name = ? AND kid = ?",
                       [(s.shard, self.name, s.kid) for s in scripts])

    def run(self) -> str | None:
        """The id of the run the store holds, if any."""
        with self._transaction() as cur:
            self._create(cur)
            row = self._one(cur, "SELECT run FROM {runs} WHERE name = ?")
        return row[0] if row else None

    def claim(self, run: str, shard: str, update=lambda state: state) -> tuple[int, dict]:
        """Makes the caller the newest incarnation of `shard`, in one transaction: returns its epoch
        and its state, `update` of the state the previous incarnation left (empty for the first)."""
        with self._transaction() as cur:
            self._check_run(cur, run)
            row = self._one(cur, "SELECT epoch, state FROM {shards} WHERE name = ? AND shard = ?" + self._for_update, (shard,))
            epoch, state = (row[0] + 1, json.loads(row[1])) if row else (1, {})
            state = update(state)
            if row:
                self._exec(cur, "UPDATE {shards} SET epoch = ?, state = ? WHERE name = ? AND shard = ?", None,
                           params=(epoch, json.dumps(state), self.name, shard))
            else:
                self._exec(cur, "INSERT INTO {shards} (name, shard, epoch, state) VALUES (?, ?, ?, ?)",
                           (shard, epoch, json.dumps(state)))
        return epoch, state

    def load(self, run: str, shard: str) -> list[tuple[Script, bytes | None]]:
        """The scripts dealt to `shard`, each with its record (None: none yet)."""
        with self._transaction() as cur:
            self._check_run(cur, run)
            rows = self._all(
                cur,
                "SELECT s.kid, s.source, s.fingerprint, r.data FROM {scripts} s LEFT JOIN {records} r "
                "ON r.name = s.name AND r.kid = s.kid WHERE s.name = ? AND s.shard = ? ORDER BY s.rowid",
                (shard,),
            )
        return [(Script(kid, key_of(kid), src, fp, shard), bytes(data) if data is not None else None)
                for kid, src, fp, data in rows]

    def write(self, run: str, shard: str, epoch: int, records: Iterable[tuple[str, bytes]], state: dict | None = None) -> None:
        """Writes `records` (key ids and bytes) and the shard's state in one transaction, if
        `epoch` is still the shard's: else raises Fenced and writes nothing."""
        records = list(records)
        with self._transaction() as cur:
            row = self._one(cur, "SELECT epoch FROM {shards} WHERE name = ? AND shard = ?" + self._for_update, (shard,))
            if row is None or row[0] != epoch:
                raise Fenced(
                    f"{shard} of epoch {epoch} may not write to {self.location}: "
                    f"epoch {row[0] if row else None} has replaced it"
                )
            if records:
                self._many(
                    cur,
                    "INSERT INTO {records} (name, kid, data) VALUES (?, ?, ?) "
                    "ON CONFLICT (name, kid) DO UPDATE SET data = excluded.data",
                    [(kid, self._blob(data)) for kid, data in records],
                )
            if state is not None:
                self._exec(cur, "UPDATE {shards} SET state = ? WHERE name = ? AND shard = ?", None,
                           params=(json.dumps(state), self.name, shard))

    def note(self, run: str, shard: str, epoch: int, state: dict) -> None:
        """Writes the shard's state if `epoch` is still the shard's (else raises Fenced), without
        waiting for the disk: a note that must outlive the process that writes it, not the
        machine (what a careful shard is about to do, many times a pass)."""
        with self._transaction(durable=False) as cur:
            self._exec(cur, "UPDATE {shards} SET state = ? WHERE name = ? AND shard = ? AND epoch = ?", None,
                       params=(json.dumps(state), self.name, shard, epoch))
            if cur.rowcount != 1:
                raise Fenced(f"{shard} of epoch {epoch} may not write to {self.location}: a newer one has replaced it")

    def read(self, kid: str) -> bytes | None:
        with self._transaction() as cur:
            row = self._one(cur, "SELECT data FROM {records} WHERE name = ? AND kid = ?", (kid,))
        return bytes(row[0]) if row else None

    def overwrite(self, kid: str, data: bytes) -> None:
        """Replaces a record behind the shards' backs: for tests of damaged records."""
        with self._transaction() as cur:
            self._exec(cur, "UPDATE {records} SET data = ? WHERE name = ? AND kid = ?", None,
                       params=(self._blob(data), self.name, kid))

    def _check_run(self, cur, run: str) -> None:
        row = self._one(cur, "SELECT run FROM {runs} WHERE name = ?")
        if row is None or row[0] != run:
            raise RunRefused(
                f"{self.location} does not hold run {run} (it holds {row[0] if row else 'no run'}): "
                "is this the store the fleet was started with, and one that this node sees?"
            )

    # SQL with "{table}" names and "?" placeholders; the name of the store comes first in every
    # statement's parameters, unless `params` gives them all.
    def _sql(self, sql: str) -> str:
        return sql.format(**self._tables)

    def _exec(self, cur, sql, args, params=None):
        cur.execute(self._sql(sql), params if params is not None else (self.name, *args))

    def _many(self, cur, sql, rows):
        self._many_raw(cur, sql, [(self.name, *row) for row in rows])

    def _many_raw(self, cur, sql, params):
        if params:
            cur.executemany(self._sql(sql), params)

    def _one(self, cur, sql, args=()):
        self._exec(cur, sql, args)
        return cur.fetchone()

    def _all(self, cur, sql, args=()):
        self._exec(cur, sql, args)
        return cur.fetchall()


_SQLITE_TABLES = """
CREATE TABLE IF NOT EXISTS runs (name TEXT PRIMARY KEY, run TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS scripts (name TEXT, kid TEXT, source TEXT NOT NULL, fingerprint TEXT NOT NULL,
    shard TEXT NOT NULL, PRIMARY KEY (name, kid));
CREATE TABLE IF NOT EXISTS shards (name TEXT, shard TEXT, epoch INTEGER NOT NULL, state TEXT NOT NULL,
    PRIMARY KEY (name, shard));
CREATE TABLE IF NOT EXISTS records (name TEXT, kid TEXT, data BLOB NOT NULL, PRIMARY KEY (name, kid));
"""


class SQLiteStore(_Base):
    """A store in one SQLite file (WAL, `synchronous=FULL`: a committed checkpoint survives a power
    cut). Every shard writes a checkpoint in one transaction. `max_bytes` caps the file's size
    (SQLite then refuses writes as "database or disk is full")."""

    _for_update = ""
    _tables = {t: t for t in ("runs", "scripts", "shards", "records")}

    def __init__(self, path: str | os.PathLike, *, name: str = "default", max_bytes: int | None = None, timeout: float = 60.0):
        self.path = os.fspath(path)
        self.name, self.max_bytes, self.timeout = name, max_bytes, timeout
        self.location = f"sqlite:{self.path}"
        self._local = threading.local()

    def __getstate__(self):
        return {"path": self.path, "name": self.name, "max_bytes": self.max_bytes, "timeout": self.timeout}

    def __setstate__(self, state):
        self.__init__(state["path"], name=state["name"], max_bytes=state["max_bytes"], timeout=state["timeout"])

    def __repr__(self) -> str:
        return f"SQLiteStore({self.path!r})"

    def _connection(self) -> sqlite3.Connection:
        connection = getattr(self._local, "connection", None)
        if connection is None or self._local.pid != os.getpid():
            connection = sqlite3.connect(self.path, timeout=self.timeout, isolation_level=None)
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=FULL")
            if self.max_bytes is not None:
                page = connection.execute("PRAGMA page_size").fetchone()[0]
                connection.execute(f"PRAGMA max_page_count={max(1, self.max_bytes // page)}")
            self._local.connection, self._local.pid = connection, os.getpid()
        return connection

    def _transaction(self, durable: bool = True):
        return _SQLiteTransaction(self, durable)

    def _create(self, cur) -> None:
        for statement in filter(str.strip, _SQLITE_TABLES.split(";")):
            cur.execute(statement)

    def _lock_run(self, cur) -> None:
        pass  # BEGIN IMMEDIATE already holds the write lock

    def _blob(self, data: bytes):
        return data


class _SQLiteTransaction:
    def __init__(self, store: SQLiteStore, durable: bool = True):
        self.store, self.durable = store, durable

    def __enter__(self):
        try:
            self.connection = self.store._connection()
            self.cursor = self.connection.cursor()
            if not self.durable:
                # In WAL mode the commit is then written to the log without fsync: another
                # process sees it even when this one dies right after it.
                self.cursor.execute("PRAGMA synchronous=OFF")
            self.cursor.execute("BEGIN IMMEDIATE")
        except sqlite3.Error as exc:
            self._durable_again()
            raise StoreFailure(f"{self.store.location}: {exc}") from exc
        return self.cursor

    def __exit__(self, kind, error, tb):
        try:
            return self._end(kind, error)
        finally:
            self._durable_again()

    def _durable_again(self) -> None:
        if not self.durable:
            try:
                self.connection.execute("PRAGMA synchronous=FULL")
            except (sqlite3.Error, AttributeError):
                self.store.close()  # a connection that may not sync is not kept

    def _end(self, kind, error):
        try:
            if kind is None:
                self.cursor.execute("COMMIT")
                return False
            self.cursor.execute("ROLLBACK")
        except sqlite3.Error as exc:
            try:
                self.connection.rollback()
            except sqlite3.Error:
                pass
            if kind is None:
                raise StoreFailure(f"{self.store.location}: {exc}") from exc
        if isinstance(error, sqlite3.Error):
            raise StoreFailure(f"{self.store.location}: {error}") from error
        return False


_PG_TABLES = """
CREATE TABLE IF NOT EXISTS vesk_fleet_runs (name TEXT PRIMARY KEY, run TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS vesk_fleet_scripts (name TEXT, kid TEXT, source TEXT NOT NULL, fingerprint TEXT NOT NULL,
    shard TEXT NOT NULL, rowid BIGSERIAL, PRIMARY KEY (name, kid));
CREATE TABLE IF NOT EXISTS vesk_fleet_shards (name TEXT, shard TEXT, epoch BIGINT NOT NULL, state TEXT NOT NULL,
    PRIMARY KEY (name, shard));
CREATE TABLE IF NOT EXISTS vesk_fleet_records (name TEXT, kid TEXT, data BYTEA NOT NULL, PRIMARY KEY (name, kid));
"""


class PostgresStore(_Base):
    """A store in a PostgreSQL database (`dsn`: a connection string, "postgresql://..." or
    "host=... dbname=..."), for a cluster: every node reaches it over the network. A checkpoint is
    one transaction, which first takes the shard's row `FOR UPDATE` and checks its epoch. Needs
    psycopg 3 (in the extra raviru[fleet]). `name` separates the stores of several fleets in one
    database."""

    _for_update = " FOR UPDATE"
    _tables = {t: f"vesk_fleet_{t}" for t in ("runs", "scripts", "shards", "records")}

    def __init__(self, dsn: str, *, name: str = "default", connect_timeout: float = 10.0):
        self.dsn, self.name, self.connect_timeout = dsn, name, connect_timeout
        self.location = f"postgresql store {name!r} at {_redacted(dsn)}"
        self._local = threading.local()

    def __getstate__(self):
        return {"dsn": self.dsn, "name": self.name, "connect_timeout": self.connect_timeout}

    def __setstate__(self, state):
        self.__init__(state["dsn"], name=state["name"], connect_timeout=state["connect_timeout"])

    def __repr__(self) -> str:
        return f"PostgresStore({_redacted(self.dsn)!r}, name={self.name!r})"

    def _connection(self):
        import psycopg

        connection = getattr(self._local, "connection", None)
        if connection is None or connection.closed or self._local.pid != os.getpid():
            connection = psycopg.connect(self.dsn, connect_timeout=max(1, int(self.connect_timeout)))
            self._local.connection, self._local.pid = connection, os.getpid()
        return connection

    def _transaction(self, durable: bool = True):
        return _PostgresTransaction(self, durable)

    def _create(self, cur) -> None:
        # Two drivers creating the tables at once would collide in PostgreSQL's catalogue.
        cur.execute("SELECT pg_advisory_xact_lock(7310431)")
        for statement in filter(str.strip, _PG_TABLES.split(";")):
            cur.execute(statement)

    def _lock_run(self, cur) -> None:
        cur.execute("SELECT pg_advisory_xact_lock(hashtext(%s))", (f"vesk-fleet:{self.name}",))

    def _blob(self, data: bytes):
        return data

    def _sql(self, sql: str) -> str:
        return sql.format(**self._tables).replace("?", "%s")



class _PostgresTransaction:
    def __init__(self, store: PostgresStore, durable: bool = True):
        self.store, self.durable = store, durable

    def __enter__(self):
        import psycopg

        try:
            self.connection = self.store._connection()
            self.cursor = self.connection.cursor()
            if not self.durable:
                # The commit returns before the server flushed it (it is visible at once, and lost
                # only if the server itself crashes).
                self.cursor.execute("SET LOCAL synchronous_commit TO OFF")
        except psycopg.Error as exc:
            raise StoreFailure(f"{self.store.location}: {exc}") from exc
        return self.cursor

    def __exit__(self, kind, error, tb):
        import psycopg

        try:
            if kind is None:
                self.connection.commit()
                return False
            self.connection.rollback()
        except psycopg.Error as exc:
            try:
                self.connection.close()
            except psycopg.Error:
                pass
            if kind is None:
                raise StoreFailure(f"{self.store.location}: {exc}") from exc
        if isinstance(error, psycopg.Error):
            raise StoreFailure(f"{self.store.location}: {str(error).strip()}") from error
        return False


def _redacted(dsn: str) -> str:
    """A connection string without its password."""
    import re

    dsn = re.sub(r"(://[^:/@]*):[^@]*@", r"\1:***@", dsn)
    return re.sub(r"(password\s*=\s*)\S+", r"\1***", dsn)


def open_store(where: str):
    """A store from a command line's text: "postgresql://..." (or "postgres://"), or the path of
    an SQLite file ("sqlite:" before it is allowed)."""
    if where.startswith(("postgresql://", "postgres://")):
        return PostgresStore(where)
    return SQLiteStore(where.removeprefix("sqlite:"))

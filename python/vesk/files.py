"""The command's own files: read and written only as regular files.

A path on the command line can name anything: a device, a FIFO, a directory, a symbolic link.
Reading `/dev/zero` would never end, opening a FIFO would wait for a writer that may never come,
and replacing `/dev/full` by renaming a new file over it (as root) would destroy the device node.
So the command reads only regular files, and writes only where a regular file is or may be made:

- reading opens without blocking, then looks at what was opened (not at the path, which could
  change in between) and refuses anything but a regular file;
- writing goes to a new file in the same folder that then replaces the old one by a rename, so a
  crash never leaves half a file behind; a symbolic link is followed, so that the file it points
  to is the one replaced and the link itself stays as it is.
"""

from __future__ import annotations

import os
import stat
import tempfile


class FileError(Exception):
    """A file the command needs cannot be read or written; the text says which and why."""


_KINDS = [
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
]


def kind(mode: int) -> str:
    """What a file that is not a regular file is, in words."""
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def read_regular(path: str | os.PathLike) -> bytes:
    """The bytes of the regular file `path`. Raises `FileError` for anything else."""
    try:
        # O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise FileError(f"cannot read '{path}': no such file") from None
    except OSError as exc:
        raise FileError(f"cannot read '{path}': {exc.strerror}") from None
    try:
        found = os.fstat(fd)
        if not stat.S_ISREG(found.st_mode):
            raise FileError(f"cannot read '{path}': it is {kind(found.st_mode)}, not a regular file")
        os.set_blocking(fd, True)
        chunks = []
        while chunk := os.read(fd, max(found.st_size, 1 << 16)):
            chunks.append(chunk)
        return b"".join(chunks)
    except OSError as exc:
        raise FileError(f"cannot read '{path}': {exc.strerror}") from None
    finally:
        os.close(fd)


def _target(path: str | os.PathLike) -> str:
    """Where writing `path` writes: through every symbolic link to the file it names, which must
    be a regular file or not be there yet, in a folder that is there."""
    target = os.path.realpath(path)
    try:
        found = os.lstat(target)
    except FileNotFoundError:
        folder = os.path.dirname(target) or "."
        if not os.path.isdir(folder):
            raise FileError(f"cannot write '{path}': no such folder") from None
        return target
    except OSError as exc:
        raise FileError(f"cannot write '{path}': {exc.strerror}") from None
    if not stat.S_ISREG(found.st_mode):
        raise FileError(f"cannot write '{path}': it is {kind(found.st_mode)}, not a regular file")
    return target


def check_writable(path: str | os.PathLike) -> None:
    """Raises `FileError` now if `replace_regular(path, ...)` is bound to fail later: so that a
    long run does not find out at its end that its state has nowhere to go."""
    _target(path)


def replace_regular(path: str | os.PathLike, data: bytes) -> None:
    """Writes `data` as the whole content of the regular file `path`, at once: a reader sees the
    old content or the new one, never a part. A symbolic link is written through."""
    target = _target(path)
    folder, name = os.path.split(target)
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".tmp")
    except OSError as exc:
        raise FileError(f"cannot write '{path}': {exc.strerror}") from None
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            # mkstemp makes the file readable by its owner only; the new file keeps the old
            # one's permissions, or gets those a plain open() would have given it.
            try:
                mode = stat.S_IMODE(os.stat(target).st_mode)
            except FileNotFoundError:
                mode = 0o666 & ~_umask()
            os.fchmod(out.fileno(), mode)
            os.fsync(out.fileno())
        _target(path)  # what is there now, not what was there when the run began
        os.replace(temporary, target)
    except BaseException as exc:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise FileError(f"cannot write '{path}': {exc.strerror}") from None
        raise
    try:  # the rename itself is durable only once the folder is
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    except OSError:
        pass


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask

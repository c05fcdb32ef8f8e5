"""Errors as text, and errors across processes.

`error_text` is the one way an error becomes text: the command line, the run log, the timeline,
the language server and a fleet's outcomes all show what it returns, so the same error reads the
same everywhere.

A `VeskError` pickles with everything it says: its text, `kind`, the position attributes,
`frames`, its notes, and the host's exception that caused it when that pickles too. So it can
cross `multiprocessing`, `concurrent.futures` or Ray. Its traceback stays behind, as every
exception's does.
"""

from __future__ import annotations

import pickle
import re
from collections.abc import Callable
from typing import Any

from vesk import VeskError

# The place some error texts begin with, which says no more than the attributes do when those
# know the place (and, for errors of the code generator, says "[line 0]").
_TAG = re.compile(r"\[(?:line \d+|end|address \d+)\] ")


def error_text(error: BaseException, *, located: bool = False) -> str:
    """The text of `error`: a VeskError's own text (as `print_errors()` writes it), any other
    exception's `repr()`, which names its type.

    `located`: the caller shows the error's place itself (a FILE:LINE:COLUMN, an editor's range,
    "line L, column C:"). The bracketed place that some texts begin with ("[line 3] ",
    "[address 7] ", "[end] ") is then left out whenever the error knows its line.
    """
    if not isinstance(error, VeskError):
        return repr(error)
    text = str(error.args[0]) if len(error.args) == 1 else str(error)
    if located and getattr(error, "line", None) is not None:
        return _TAG.sub("", text, count=1)
    return text


def _reduce(error: BaseException) -> tuple[Callable[..., BaseException], tuple[Any, ...]]:
    # The cause goes as pickled bytes, so that one that cannot be pickled here, or unpickled
    # there (a class the other process cannot import), costs the cause alone, not the error.
    cause = error.__cause__
    pickled_cause = None
    if cause is not None:
        try:
            pickled_cause = pickle.dumps(cause)
        except Exception:  # noqa: BLE001 - whatever pickling a host's exception raises
            pickled_cause = None
    return _rebuild, (error.args, dict(vars(error)), pickled_cause)


def _rebuild(args: tuple[Any, ...], state: dict[str, Any], pickled_cause: bytes | None) -> BaseException:
    error = VeskError(*args)
    vars(error).update(state)
    if pickled_cause is not None:
        try:
            error.__cause__ = pickle.loads(pickled_cause)
        except Exception:  # noqa: BLE001 - the cause's class is not importable here
            pass
    return error

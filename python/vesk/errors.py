"""Errors across processes.

A `VeskError` pickles with everything it says: its text, `kind`, the position attributes,
`frames`, its notes, and the host's exception that caused it when that pickles too. So it can
cross `multiprocessing`, `concurrent.futures` or Ray. Its traceback stays behind, as every
exception's does.
"""

from __future__ import annotations

import pickle

from vesk import VeskError

def _reduce(error: BaseException):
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


def _rebuild(args: tuple, state: dict, pickled_cause: bytes | None) -> BaseException:
    error = VeskError(*args)
    vars(error).update(state)
    if pickled_cause is not None:
        try:
            error.__cause__ = pickle.loads(pickled_cause)
        except Exception:  # noqa: BLE001 - the cause's class is not importable here
            pass
    return error

"""Running out of memory anywhere in the module: the allocation-failure sweep through Python.

A child process runs with an allocator preloaded that fails the N-th C++ allocation on request
(tests/cpp/failalloc_preload.cpp, built with the C++ tests), and sweeps N over every allocation
of a small session (alloc_sweep_child.py). Python's own memory is not failed: what is swept is
the module and the core under it.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent
LIBRARY = Path(os.environ.get("VESK_FAILALLOC", HERE.parent.parent / "build" / "tests" / "cpp" / "libvesk_failalloc.so"))


@pytest.mark.skipif(not LIBRARY.is_file(), reason=f"the failing allocator is built with the C++ tests ({LIBRARY})")
def test_every_failed_allocation_is_a_memory_error_and_the_session_goes_on():
    # Under the sanitizers (their runtime already preloaded) the failing allocator goes first, so
    # that operator new is its own; it takes its memory from the sanitizer's malloc, which still
    # checks every block. The sanitizer must be told that it is not first on purpose.
    preload = " ".join(filter(None, [str(LIBRARY), os.environ.get("LD_PRELOAD")]))
    env = {**os.environ, "LD_PRELOAD": preload}
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"
    child = subprocess.run([sys.executable, str(HERE / "alloc_sweep_child.py"), str(LIBRARY)], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]  # a crash names the signal here
    summary = json.loads(child.stdout)
    assert summary["problems"] == []
    # The allocator saw the module's allocations and the failures reached Python.
    assert summary["allocations"] > 100
    assert summary["memory_errors"] > summary["allocations"]  # most of them, failing once and for good

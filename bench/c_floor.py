"""The C floor of the poll benchmarks (c_floor.c), compiled for the running Python on first use.

It is built with the C compiler and flags Python itself was built with, into a folder of the
temporary directory named after the source's digest and the Python version, so a changed source
or another Python gets a build of its own and nothing is written into the source tree.
"""
import hashlib
import importlib.util
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

SOURCE = Path(__file__).with_name("c_floor.c")
NAME = "_vesk_c_floor"


def _build(target):
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    cflags = shlex.split(sysconfig.get_config_var("CFLAGS") or "")
    include = sysconfig.get_paths()["include"]
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_suffix(".partial")
    subprocess.run([*cc, *cflags, "-fPIC", "-shared", f"-I{include}", str(SOURCE), "-o", str(partial)],
                   check=True)
    partial.replace(target)  # atomic: a concurrent run never loads half a file


def load():
    """The module _vesk_c_floor, built first if needed."""
    digest = hashlib.sha256(SOURCE.read_bytes()).hexdigest()[:16]
    tag = sys.implementation.cache_tag
    target = Path(tempfile.gettempdir()) / f"vesk-c-floor-{tag}-{digest}" / (NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists():
        _build(target)
    spec = importlib.util.spec_from_file_location(NAME, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

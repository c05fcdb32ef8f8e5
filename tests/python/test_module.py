import shutil
import subprocess
import sysconfig

import pytest

import raviru

MODULE_DOC = (
    "A Python implementation of the Vesk automation language. For a specification of the language, as\n"
    "well as an introduction to the external concepts, read the TODO docs."
)


def test_module_identity():
    assert raviru.__name__ == "raviru"
    assert raviru.__doc__ == MODULE_DOC
    # The installed extension itself, built for this interpreter.
    assert raviru.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_entry_point_is_the_only_exported_symbol():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", raviru.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == {"PyInit_raviru"}

#!/usr/bin/env bash
# Builds the demo and runs it: an interpreter made from a small IR program,
# showing what each pass did. Arguments are passed on to the demo program.
# Sets up everything it needs on the way (see scripts/env.sh).
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
vesk_setup

vesk_configure "$VESK_MAIN_BUILD" "${VESK_MAIN_CMAKE_ARGS[@]}"
vesk_build "$VESK_MAIN_BUILD" vesk_demo
vesk_step "Running the demo"
"$VESK_MAIN_BUILD/examples/vesk_demo" "$@"

# The Python host demo goes here once the module has its classes:
#   vesk_install_module
#   "$VESK_VENV_PYTHON" "$VESK_ROOT/examples/<host demo>.py"

#!/usr/bin/env bash
# The main job: installs the module raviru into .venv and runs the host demo, a warehouse robot
# driven by a Vesk script, printing which action started, finished or was terminated at which
# pass. Arguments are passed on to the demo. Sets up everything it needs on the way (see
# scripts/env.sh).
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
vesk_setup

vesk_install_module
vesk_step "Running the warehouse robot demo"
"$VESK_VENV_PYTHON" "$VESK_ROOT/examples/warehouse.py" "$@"

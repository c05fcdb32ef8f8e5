"""`python -m vesk` is the `vesk` command."""

import sys

from vesk.cli import main

sys.exit(main())

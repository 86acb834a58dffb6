"""python -m ostrel: the command line (see ostrel.cli)."""

import sys

from ostrel.cli import main

sys.exit(main())

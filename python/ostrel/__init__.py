"""ostrel: an authorization gate in front of every action of agents, users, services and schedulers."""

from ostrel import _ostrel_engine
from ostrel._ostrel_engine import *  # noqa: F401,F403
from ostrel.log_bridge import TRACE, install_logging, remove_logging  # noqa: F401

# The engine's registered names. The package's own helpers (the logging bridge above, the
# command line in ostrel.cli) are reached by name.
__all__ = list(_ostrel_engine.__all__)

"""The engine's log events as records of Python's ``logging``, on request.

Nothing is installed at import: until a host calls :func:`install_logging`, the engine's events
are discarded at the cost of one atomic load each. Once installed, each event becomes a
``logging.LogRecord`` on the logger named after its target (``ostrel_core::gate`` becomes
``ostrel_core.gate``), at the matching level (the engine's TRACE is :data:`TRACE`, below DEBUG),
with the event's fixed message as the record's message and its named fields both as attributes
of the record and together as the dict ``record.ostrel_fields``.
"""

from __future__ import annotations

import atexit
import logging
import os
import threading

from ostrel import _ostrel_engine as _engine

__all__ = ["TRACE", "install_logging", "remove_logging"]

#: The level of the engine's TRACE events, below ``logging.DEBUG``.
TRACE = 5

#: Every logger the engine emits on, by the target names of its components.
ENGINE_LOGGERS = (
    "ostrel_core.gate",
    "ostrel_core.policy",
    "ostrel_core.drift",
    "ostrel_core.invariant",
    "ostrel_core.invalidation",
    "ostrel_pq.verdict",
    "ostrel_pq.audit",
    "ostrel_redis.broadcaster",
    "ostrel_runtime",
)

#: Where the count of events lost to a full queue is reported.
DROPPED_LOGGER = "ostrel.log_bridge"

DEFAULT_QUEUE_SIZE = 10_000

_lock = threading.Lock()
_settings: tuple[int, int] | None = None  # (min_level, queue_size) while installed
_hooks_registered = False
# Attribute names a record already has (or that logging reserves); fields with these names are
# only in ostrel_fields.
_RESERVED = frozenset(logging.makeLogRecord({}).__dict__) | {"message", "asctime", "ostrel_fields"}


def _dispatch(events: list, dropped: int) -> None:
    for levelno, target, file, message, fields in events:
        logger = logging.getLogger(target.replace("::", "."))
        if not logger.isEnabledFor(levelno):
            continue
        record = logger.makeRecord(logger.name, levelno, file, 0, message, None, None)
        for name, value in fields.items():
            if name not in _RESERVED:
                setattr(record, name, value)
        record.ostrel_fields = fields
        logger.handle(record)
    if dropped:
        logger = logging.getLogger(DROPPED_LOGGER)
        logger.warning(
            "%d ostrel log events dropped: the logging bridge's queue was full",
            dropped,
            extra={"ostrel_dropped": dropped},
        )


def _lowest_enabled_level() -> int:
    """The lowest level any engine logger passes now."""
    for level in (TRACE, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR):
        if any(logging.getLogger(name).isEnabledFor(level) for name in ENGINE_LOGGERS):
            return level
    return logging.CRITICAL


def install_logging(level: int | None = None, *, queue_size: int = DEFAULT_QUEUE_SIZE) -> None:
    """Route the engine's log events into ``logging``.

    ``level`` is the lowest level handed over; events below it are dropped natively before they
    are copied. By default it is the lowest level that any of the engine's loggers
    (:data:`ENGINE_LOGGERS`) is enabled for at the time of the call, so configure ``logging``
    first, or call ``install_logging`` again after changing those levels. Records still pass the
    loggers' own level checks, filters and handlers.

    Events raised during ``Gate.evaluate`` and ``Gate.reload`` reach the handlers before the call
    returns, on the calling thread. Events raised on the engine's worker threads are queued (at
    most ``queue_size``) and handed over by a delivery thread of the bridge; when the queue is
    full, events are dropped and a later WARNING on the ``ostrel.log_bridge`` logger gives their
    number. Calling again updates the settings.
    """
    global _settings
    if level is None:
        level = _lowest_enabled_level()
    if not isinstance(level, int):
        raise TypeError(f"level must be an int, not {type(level).__name__}")
    if logging.getLevelName(TRACE) == f"Level {TRACE}":
        logging.addLevelName(TRACE, "TRACE")
    with _lock:
        _engine._log_bridge_install(_dispatch, level, queue_size)
        _settings = (level, queue_size)
        _register_hooks()


def remove_logging() -> None:
    """Stop routing events; those already queued are delivered first. Safe to call at any time."""
    global _settings
    with _lock:
        _settings = None
        _engine._log_bridge_remove()


def _register_hooks() -> None:
    global _hooks_registered
    if _hooks_registered:
        return
    # Registered after the native exit hook of the worker threads, so this one runs first (the
    # exit functions run last in, first out) and before logging's own shutdown flushes handlers.
    atexit.register(remove_logging)
    os.register_at_fork(after_in_child=_after_fork_in_child)
    _hooks_registered = True


def _after_fork_in_child() -> None:
    # The child inherits the collector but not the delivery thread; the parent's queue was left
    # behind natively. The lock may have been held by another thread of the parent at the fork.
    global _lock
    _lock = threading.Lock()
    if _settings is not None:
        _engine._log_bridge_install(_dispatch, *_settings)

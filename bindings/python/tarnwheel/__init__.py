"""Logging to Tarnwheel's size-bounded circular log files, which any number
of threads and processes may share.

    import logging, tarnwheel
    logging.getLogger().addHandler(tarnwheel.Handler("logs/app.log", 10))

log() logs one block; Handler is a logging.Handler that logs records as
lines, one call each or gathered into blocks. Both raise, or hand to
handleError, a TarnwheelError that carries the call's Windows error code
and its name. The library is found as the platform finds it, or named by
TARNWHEEL_LIBRARY or load_library(path).
"""

from ._errors import ERROR_NAMES, error_name
from ._handler import Handler
from ._library import (ENVIRONMENT, LIBRARY_NAME, LibraryNotFoundError, TarnwheelError,
                       load_library)
from . import _library

__all__ = ["ENVIRONMENT", "ERROR_NAMES", "Handler", "LIBRARY_NAME", "LibraryNotFoundError",
           "TarnwheelError", "error_name", "load_library", "log"]


def log(path, data, header=None, max_mb=10, encoding="utf-8"):
    """Appends DATA (a bytes-like object, or str in ENCODING) as one block
    to the log PATH of at most MAX_MB MiB, with HEADER (the same) at the
    start of every cycle; DATA or HEADER of any other type is a TypeError.
    Raises TarnwheelError when the call fails: .code is its Windows error
    code (87 for an empty block or a max_mb of 0), .name the code's name."""
    data = _library.encode_text(data, encoding, "data")
    _library.call(_library.load_library(), _library.encode_path(path), data,
                  _library.encode_header(header, encoding), _library.check_max_mb(max_mb))

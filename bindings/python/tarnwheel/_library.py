"""Finding the library, and the one call into it.

Linux: libtarnwheel.so.5 as the dynamic loader finds it (LD_LIBRARY_PATH,
the ld.so cache, /lib and /usr/lib). Windows: the Tarnwheel.dll of the
interpreter's bitness, first from x86\\ or x64\\ beside this package, then
by the system's search for DLLs and along PATH. TARNWHEEL_LIBRARY, or
load_library(path), names the file instead.
"""

import ctypes
import ctypes.util
import os
import struct
import sys
import threading

from ._errors import error_name

ENVIRONMENT = "TARNWHEEL_LIBRARY"
WINDOWS = sys.platform == "win32"
if WINDOWS:
    LIBRARY_NAME = "Tarnwheel.dll"
    BITS_FOLDER = "x64" if struct.calcsize("P") == 8 else "x86"
else:
    LIBRARY_NAME = "libtarnwheel.so.5"

# The sizes and offsets of the format are 32-bit.
DWORD_MAX = 0xFFFFFFFF

_loaded = None
_loading = threading.Lock()


class LibraryNotFoundError(OSError):
    """No library could be loaded; the message says where it was looked for."""


class TarnwheelError(OSError):
    """LogDataToDisk failed. code is its Windows system error code, name the
    code's name (ERROR_SHARING_VIOLATION, ...; "" for a code without one),
    path the log file, records how many records the failed block held."""

    def __init__(self, code, path, records=1):
        self.code = code
        self.name = error_name(code)
        self.path = path
        self.records = records
        if code == 0:
            what = "a fault inside the call ended it (error code 0)"
        else:
            what = f"error {code}" + (f" {self.name}" if self.name else "")
        message = f"{os.fsdecode(path)}: LogDataToDisk failed with {what}"
        if records > 1:
            message += f"; the {records} records of the block were not logged"
        super().__init__(message)


def _open(path):
    library = ctypes.WinDLL(path) if WINDOWS else ctypes.CDLL(path)
    function = library.LogDataToDisk
    function.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p,
                         ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
    function.restype = ctypes.c_int
    return function


def _candidates():
    """Where the library is looked for when nothing names it, in order."""
    if not WINDOWS:
        return [LIBRARY_NAME]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, BITS_FOLDER, LIBRARY_NAME), LIBRARY_NAME]
    on_path = ctypes.util.find_library("Tarnwheel")
    if on_path:
        found.append(on_path)
    return found


def load_library(path=None):
    """Loads the library from PATH, or from TARNWHEEL_LIBRARY when it is set,
    or from where the platform keeps it; the first load is kept for every
    later call. Raises LibraryNotFoundError, naming what was tried."""
    global _loaded
    with _loading:
        if path is None and _loaded is not None:
            return _loaded
        if path is not None:
            tries, named = [os.fspath(path)], "load_library()"
        elif os.environ.get(ENVIRONMENT):
            tries, named = [os.environ[ENVIRONMENT]], ENVIRONMENT
        else:
            tries, named = _candidates(), None
        failures = []
        for candidate in tries:
            try:
                _loaded = _open(candidate)
                return _loaded
            except (OSError, AttributeError) as error:
                failures.append((candidate, error))
        bits = f"{struct.calcsize('P') * 8}-bit"
        if named:
            candidate, error = failures[0]
            raise LibraryNotFoundError(f"tarnwheel: {candidate}, named by {named}, could not be "
                                       f"loaded: {error}")
        if WINDOWS:
            looked = (f"{bits} {LIBRARY_NAME} could be loaded from {BITS_FOLDER}\\ beside the "
                      f"package, the system's DLL search path or PATH")
        else:
            looked = f"{LIBRARY_NAME} ({bits}) could be loaded where the dynamic loader looks"
        raise LibraryNotFoundError(
            f"tarnwheel: no {looked}; set {ENVIRONMENT} to its file:\n"
            + "\n".join(f"  {candidate}: {error}" for candidate, error in failures))


def encode_path(path):
    """PATH as the call takes it: 8-bit, in the system's ANSI code page on
    Windows (strictly, so that no character is replaced by a look-alike
    that names another file) and with backslashes (windows_path), as the
    file system takes it elsewhere."""
    path = os.fspath(path)
    if isinstance(path, str):
        path = path.encode("mbcs") if WINDOWS else os.fsencode(path)
    if b"\0" in path:
        raise ValueError("tarnwheel: the path holds a NUL character")
    return windows_path(path) if WINDOWS else path


def windows_path(path):
    """PATH (bytes) with each forward slash made a backslash, as Windows
    reads them, and nothing else changed: the module makes missing
    directories at backslashes alone, and names its lock after the path as
    it gets it, so "logs/app.log" gets its directory and the lock of a C
    caller who writes "logs\\app.log". Byte by byte is safe in every ANSI
    code page: no byte of a double-byte character is 0x2F."""
    return path.replace(b"/", b"\\")


def encode_text(value, encoding, what):
    """VALUE as the bytes to log: a str encoded with ENCODING, or any
    bytes-like object (bytes, bytearray, memoryview, ...) as it is. Anything
    else is a TypeError, as where Python's files take bytes: bytes(5) would
    be five NUL bytes, and bytes of a list of ints what nobody meant to log."""
    if isinstance(value, str):
        return value.encode(encoding)
    if isinstance(value, bytes):
        return value
    try:
        return memoryview(value).tobytes()
    except TypeError:
        raise TypeError(f"tarnwheel: {what} must be str or a bytes-like object, "
                        f"not {type(value).__name__}") from None


def encode_header(header, encoding):
    if header is None:
        return None
    header = encode_text(header, encoding, "the header")
    if b"\0" in header:
        # The call takes a terminated string: it would log only what comes before.
        raise ValueError("tarnwheel: the header holds a NUL character")
    return header or None


def check_max_mb(max_mb):
    if not isinstance(max_mb, int) or isinstance(max_mb, bool):
        raise TypeError(f"tarnwheel: max_mb must be an int, not {type(max_mb).__name__}")
    if not 0 <= max_mb <= DWORD_MAX:
        raise ValueError(f"tarnwheel: max_mb {max_mb} does not fit in 32 bits")
    return max_mb


def call(function, path, data, header, max_mb, records=1):
    """One LogDataToDisk call with arguments made ready above."""
    if len(data) > DWORD_MAX:
        raise ValueError(f"tarnwheel: a block of {len(data)} bytes does not fit in 32 bits")
    error = ctypes.c_uint32()
    if not function(path, data, len(data), header, max_mb, ctypes.byref(error)):
        raise TarnwheelError(error.value, path, records)

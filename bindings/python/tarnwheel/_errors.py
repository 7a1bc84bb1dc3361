"""The names of the Windows system error codes that LogDataToDisk reports:
its own (87, 206, 222, 258), those the Linux build maps errno values to, and
the common ones of the system calls it makes on Windows. The spdlog sink and
the .NET assembly carry the same table; a test holds the three together."""

ERROR_NAMES = {
    0: "ERROR_SUCCESS",
    2: "ERROR_FILE_NOT_FOUND",
    3: "ERROR_PATH_NOT_FOUND",
    4: "ERROR_TOO_MANY_OPEN_FILES",
    5: "ERROR_ACCESS_DENIED",
    6: "ERROR_INVALID_HANDLE",
    8: "ERROR_NOT_ENOUGH_MEMORY",
    19: "ERROR_WRITE_PROTECT",
    21: "ERROR_NOT_READY",
    29: "ERROR_WRITE_FAULT",
    30: "ERROR_READ_FAULT",
    31: "ERROR_GEN_FAILURE",
    32: "ERROR_SHARING_VIOLATION",
    33: "ERROR_LOCK_VIOLATION",
    39: "ERROR_HANDLE_DISK_FULL",
    50: "ERROR_NOT_SUPPORTED",
    53: "ERROR_BAD_NETPATH",
    59: "ERROR_UNEXP_NET_ERR",
    64: "ERROR_NETNAME_DELETED",
    67: "ERROR_BAD_NET_NAME",
    87: "ERROR_INVALID_PARAMETER",
    112: "ERROR_DISK_FULL",
    123: "ERROR_INVALID_NAME",
    131: "ERROR_NEGATIVE_SEEK",
    132: "ERROR_SEEK_ON_DEVICE",
    161: "ERROR_BAD_PATHNAME",
    167: "ERROR_LOCK_FAILED",
    170: "ERROR_BUSY",
    183: "ERROR_ALREADY_EXISTS",
    206: "ERROR_FILENAME_EXCED_RANGE",
    222: "ERROR_BAD_FILE_TYPE",
    223: "ERROR_FILE_TOO_LARGE",
    258: "WAIT_TIMEOUT",
    288: "ERROR_NOT_OWNER",
    998: "ERROR_NOACCESS",
    1117: "ERROR_IO_DEVICE",
    1142: "ERROR_TOO_MANY_LINKS",
    1450: "ERROR_NO_SYSTEM_RESOURCES",
    1784: "ERROR_INVALID_USER_BUFFER",
    1921: "ERROR_CANT_RESOLVE_FILENAME",
}


def error_name(code):
    """The name of CODE, or "" for a code outside the table."""
    return ERROR_NAMES.get(code, "")

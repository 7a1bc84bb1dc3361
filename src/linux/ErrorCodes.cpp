// ErrorCodes.cpp - the thread's last error, and the one table that turns the
// errno values the layer's system calls can give into the Windows codes a
// caller of the DLL would see for the same condition. The codes are the
// contract: a caller checks for 112 whether the disk filled up under Windows
// or Linux.

#include <errno.h>

#include "LayerInternal.h"

// Initial-exec, like the guarded frame's recovery point: no allocation on
// first use in a thread, whatever loaded the library.
static __thread DWORD lastError __attribute__((tls_model("initial-exec")));

DWORD GetLastError(void)
{
    return lastError;
}

void SetLayerError(DWORD error)
{
    lastError = error;
}

static const struct {
    int error;
    DWORD code;
} kErrorTable[] = {
    {EPERM, ERROR_ACCESS_DENIED},
    {EACCES, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},              // a directory opened as a file
    {ENOENT, ERROR_FILE_NOT_FOUND},             // see WindowsErrorOfCreate
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EROFS, ERROR_WRITE_PROTECT},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_BUSY},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EFAULT, ERROR_NOACCESS},                   // a buffer the caller cannot give
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
    {EIO, ERROR_IO_DEVICE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EOVERFLOW, ERROR_FILE_TOO_LARGE},
    {ENXIO, ERROR_BAD_FILE_TYPE},               // the open of a socket, or of a
                                                // device with nothing behind it
    {ENOLCK, ERROR_LOCK_FAILED},                // no lock to be had: the kernel's
                                                // table full, NFS's lock manager away
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_NOT_SUPPORTED},
};

DWORD WindowsErrorOf(int error)
{
    for (const auto &entry : kErrorTable)
        if (entry.error == error)
            return entry.code;
    // Nothing the calls above document: a failure of the device or system.
    return ERROR_GEN_FAILURE;
}

DWORD WindowsErrorOfCreate(int error)
{
    return error == ENOENT ? ERROR_PATH_NOT_FOUND : WindowsErrorOf(error);
}

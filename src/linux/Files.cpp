// Files.cpp - the ANSI file calls on POSIX file descriptors.
//
// There are no attributes to clear and no share modes on Linux:
// SetFileAttributesA only tells whether the name exists, and CreateFileA
// takes FILE_SHARE_READ as given and opens the file for others as the system
// does, for everything. Writers that cooperate are kept apart by the lock on
// the file (LogLock.cpp).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LayerInternal.h"

static BOOL Fail(DWORD error)
{
    SetLayerError(error);
    return FALSE;
}

BOOL SetFileAttributesA(const char *path, DWORD attributes)
{
    if (path == NULL || attributes != FILE_ATTRIBUTE_NORMAL)
        return Fail(ERROR_INVALID_PARAMETER);
    // The permission bits stay as they are: what they forbid the open
    // reports, as Windows reports a file it cannot write for other reasons.
    struct stat status;
    if (stat(path, &status) != 0)
        return Fail(WindowsErrorOf(errno));
    return TRUE;
}

BOOL CreateDirectoryA(const char *path, SECURITY_ATTRIBUTES *attributes)
{
    if (path == NULL || attributes != NULL)
        return Fail(ERROR_INVALID_PARAMETER);
    if (mkdir(path, 0777) != 0)
        return Fail(WindowsErrorOfCreate(errno));
    return TRUE;
}

static int OpenRetryingInterrupts(const char *path, int flags)
{
    int descriptor;
    do
        descriptor = open(path, flags, 0666);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

HANDLE CreateFileA(const char *path, DWORD access, DWORD shareMode,
                   SECURITY_ATTRIBUTES *attributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile)
{
    if (path == NULL || access != (GENERIC_READ | GENERIC_WRITE) ||
        shareMode != FILE_SHARE_READ || attributes != NULL || disposition != OPEN_ALWAYS ||
        flagsAndAttributes != FILE_ATTRIBUTE_NORMAL || templateFile != NULL) {
        SetLayerError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Not inherited by programs the caller starts, as a handle opened without
    // security attributes is not on Windows. A new file gets 0666 less the
    // umask, as any file a program creates.
    //
    // O_NONBLOCK, so that the open returns at once whatever the name is (a
    // device may wait for its line otherwise); the caller asks GetFileType
    // next and turns anything but a regular file down. For a regular file it
    // changes nothing but in one case: a file under another process's lease
    // (an NFS server's delegation, say) fails with EWOULDBLOCK instead of
    // waiting for the lease to be given up, so that open is made again
    // without it. O_NOCTTY: a terminal named as the log must not become the
    // caller's controlling terminal.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int descriptor = OpenRetryingInterrupts(path, flags | O_NONBLOCK);
    if (descriptor < 0 && errno == EWOULDBLOCK)
        descriptor = OpenRetryingInterrupts(path, flags);
    if (descriptor < 0) {
        SetLayerError(WindowsErrorOfCreate(errno));
        return INVALID_HANDLE_VALUE;
    }
    return FileHandleOf(descriptor);
}

DWORD GetFileType(HANDLE file)
{
    if (!IsFileHandle(file)) {
        SetLayerError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    struct stat status;
    if (fstat(DescriptorOf(file), &status) != 0) {
        SetLayerError(WindowsErrorOf(errno));
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISREG(status.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))
        return FILE_TYPE_PIPE;
    if (S_ISCHR(status.st_mode))
        return FILE_TYPE_CHAR;
    // A block device: "unknown", and no error, as Windows says of a type it
    // cannot tell.
    SetLayerError(NO_ERROR);
    return FILE_TYPE_UNKNOWN;
}

// Windows reads and writes a file whole in one call; POSIX may return short
// counts (a signal, a large request), so both loop until done or failed.
BOOL ReadFile(HANDLE file, void *buffer, DWORD count, DWORD *bytesRead, OVERLAPPED *overlapped)
{
    if (bytesRead == NULL || overlapped != NULL)
        return Fail(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    if (!IsFileHandle(file))
        return Fail(ERROR_INVALID_HANDLE);
    int descriptor = DescriptorOf(file);
    DWORD total = 0;
    while (total < count) {
        ssize_t done = read(descriptor, (char *)buffer + total, count - total);
        if (done < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            *bytesRead = total;
            return Fail(WindowsErrorOf(error));
        }
        if (done == 0)
            break;   // the end of the file
        total += (DWORD)done;
    }
    *bytesRead = total;
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *bytesWritten,
               OVERLAPPED *overlapped)
{
    if (bytesWritten == NULL || overlapped != NULL)
        return Fail(ERROR_INVALID_PARAMETER);
    *bytesWritten = 0;
    if (!IsFileHandle(file))
        return Fail(ERROR_INVALID_HANDLE);
    int descriptor = DescriptorOf(file);
    DWORD total = 0;
    while (total < count) {
        ssize_t done = write(descriptor, (const char *)buffer + total, count - total);
        if (done < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            *bytesWritten = total;
            return Fail(WindowsErrorOf(error));
        }
        if (done == 0) {
            // Not done by regular files; stop rather than spin.
            *bytesWritten = total;
            return Fail(ERROR_WRITE_FAULT);
        }
        total += (DWORD)done;
    }
    *bytesWritten = total;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD method)
{
    if (distanceHigh != NULL || method != FILE_BEGIN) {
        SetLayerError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (!IsFileHandle(file)) {
        SetLayerError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without the high part the distance is signed, as on Windows.
    if (distance < 0) {
        SetLayerError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    off_t position = lseek(DescriptorOf(file), (off_t)distance, SEEK_SET);
    if (position < 0) {
        SetLayerError(WindowsErrorOf(errno));
        return INVALID_SET_FILE_POINTER;
    }
    return (DWORD)position;
}

BOOL CloseHandle(HANDLE handle)
{
    if (!IsFileHandle(handle))
        return Fail(ERROR_INVALID_HANDLE);
    // Not retried after EINTR: on Linux the descriptor is gone either way.
    if (close(DescriptorOf(handle)) != 0)
        return Fail(WindowsErrorOf(errno));
    return TRUE;
}

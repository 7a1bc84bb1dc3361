// Files.cpp - the ANSI calls that name a file, on POSIX: the target's and
// the open. What is done with the open file is the Linux build's own
// (LogFile.cpp), at the system calls the contract needs.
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
    // device may wait for its line otherwise); the caller looks at the file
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

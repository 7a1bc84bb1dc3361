// LogLock.cpp - the lock of one log file on Windows: a named mutex.
//
// Every writer that names a file by the same string derives the same name:
// the path byte for byte, each backslash replaced by a hyphen, and no
// namespace prefix. The backslash would be taken as a namespace separator,
// and the mutex lives in the caller's session: C:\Logs\app.log gives
// C:-Logs-app.log, while C:/Logs/app.log names the same file but gives
// another lock.

#include "LogLock.h"

static void BuildLockName(char lockName[kPathBufferSize], const char *filePath)
{
    lstrcpyA(lockName, filePath);
    for (char *p = lockName; *p != '\0'; ++p)
        if (*p == kPathSeparator)
            *p = '-';
}

DWORD LockLogPath(const char *filePath, char lockName[kPathBufferSize], HANDLE volatile *lock)
{
    BuildLockName(lockName, filePath);

    // Creates the mutex, or opens it when other writers have it already.
    HANDLE handle = CreateMutexA(NULL, FALSE, lockName);
    if (handle == NULL)
        return GetLastError();

    DWORD wait = WaitForSingleObject(handle, kLockTimeoutMs);
    if (wait == WAIT_OBJECT_0) {
        *lock = handle;
        return ERROR_SUCCESS;
    }
    // An abandoned mutex (its owner ended while holding it) counts as a
    // failure like a time-out, but the wait has made this thread its owner:
    // give that up, or the mutex would stay owned by a thread that has
    // returned, and every later writer would time out in its turn.
    if (wait == WAIT_ABANDONED)
        ReleaseMutex(handle);
    CloseHandle(handle);
    return WAIT_TIMEOUT;
}

void GiveUpLogLock(HANDLE volatile *lock)
{
    HANDLE handle = *lock;
    *lock = NULL;
    ReleaseMutex(handle);
    CloseHandle(handle);
}

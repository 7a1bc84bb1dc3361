// LogLock.h - the lock that keeps the writers of one log file apart.
//
// Windows locks the path: a named mutex, taken before anything touches the
// file system (src/windows/LogLock.cpp). Linux locks the file: a write lock
// on the open file itself, taken as part of the open (OpenLogFile,
// src/linux/LogFile.cpp, with the wait of src/linux/LogLock.cpp). The
// exported call takes the path's lock in the step below, which does nothing
// on Linux, and gives either back with CloseLogFile (LogFile.h).

#ifndef TARNWHEEL_LOG_LOCK_H
#define TARNWHEEL_LOG_LOCK_H

#include "Platform.h"

#include "LogPath.h"

enum { kLockTimeoutMs = 60000 };

// Before the target is prepared. Windows: builds the lock name for
// `filePath` in `lockName` and waits at most a minute to own the mutex of
// that name. Returns 0 with `*lock` set to the owned handle; otherwise
// `*lock` stays NULL and the result is the last error of CreateMutexA, or
// WAIT_TIMEOUT for a wait that did not succeed. Linux: nothing; returns 0.
DWORD LockLogPath(const char *filePath, char lockName[kPathBufferSize], HANDLE volatile *lock);

// Gives up the lock that `*lock` holds and sets `*lock` to NULL. Windows:
// releases the mutex and closes its handle. Linux: unlocks the file's lock
// byte; the descriptor, which is the file's own, stays open.
void GiveUpLogLock(HANDLE volatile *lock);

#endif

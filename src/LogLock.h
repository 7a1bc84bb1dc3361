// LogLock.h - the lock that keeps the writers of one log file apart.
//
// Windows locks the path: a named mutex, taken before anything touches the
// file system (src/windows/LogLock.cpp). Linux locks the file: a write lock
// on the open file itself, taken right after the open
// (src/linux/LogLock.cpp). Each system takes its lock in one of the two
// steps below and does nothing in the other, so that the call reads the same
// on both.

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

// Right after the open, before anything of the file is read. Linux: waits
// at most a minute for the write lock of the open file `file`, held through
// a handle of its own that `*lock` receives, so that the file can be closed
// while the lock is still held. Returns 0; WAIT_TIMEOUT when other writers
// held it all that time; ERROR_LOCK_VIOLATION at once when a read lock
// stands on it; or the error of the system call that failed (4 when no
// descriptor is left for the lock's own). `*lock` stays NULL on failure.
// Windows: nothing more, the path's mutex is held; returns 0.
DWORD LockLogFile(HANDLE file, HANDLE volatile *lock);

// Gives up the lock and its handle, and sets `*lock` to NULL.
void GiveUpLogLock(HANDLE volatile *lock);

#endif

// LogLock.h - the cross-process lock of one log file: a named mutex whose
// name is the file's path with every path separator turned into a hyphen.

#ifndef TARNWHEEL_LOG_LOCK_H
#define TARNWHEEL_LOG_LOCK_H

#include "Platform.h"

#include "LogPath.h"

enum { kLockTimeoutMs = 60000 };

// Builds the lock name for `filePath` in `lockName` and waits at most a minute
// to own the mutex of that name. Returns 0 with `*lock` set to the owned
// handle; otherwise `*lock` stays NULL and the result is the last error of
// CreateMutexA, or WAIT_TIMEOUT for a wait that did not succeed.
DWORD TakeLogLock(const char *filePath, char lockName[kPathBufferSize], HANDLE volatile *lock);

// Gives up ownership and the handle, and sets `*lock` to NULL.
void GiveUpLogLock(HANDLE volatile *lock);

#endif

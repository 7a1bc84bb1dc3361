// Platform.h - the one place where the writer learns which system it runs on.
// On Windows the operations come from KERNEL32; elsewhere from the project's
// own layer under src/linux/, which provides the same few calls by the same
// names, so that every writer source builds unchanged for both.

#ifndef TARNWHEEL_PLATFORM_H
#define TARNWHEEL_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#else
#include "linux/Kernel32.h"
#endif

// Creates or opens the mutex named `lockName` that guards the log file
// `filePath`. On Windows a named mutex takes the default security of the
// caller's session, and the path plays no part. The layer on Linux gives a
// new lock object the permissions of the file it guards, so that whoever may
// write the file may take its lock: there the path is needed too.
#ifdef _WIN32
inline HANDLE CreateLogMutex(const char *lockName, const char *)
{
    return CreateMutexA(NULL, FALSE, lockName);
}
#else
inline HANDLE CreateLogMutex(const char *lockName, const char *filePath)
{
    return CreateMutexForFileA(lockName, filePath);
}
#endif

// What separates directories in a path, for the lock name and the directory
// walk alike.
#ifdef _WIN32
enum { kPathSeparator = '\\' };
#else
enum { kPathSeparator = '/' };
#endif

#endif

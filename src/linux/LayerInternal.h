// LayerInternal.h - what the files of the layer and the Linux build's own
// parts share among themselves and nobody else sees: the thread's last
// error, the errno table, how a handle holds a descriptor, the file's lock
// (LogLock.cpp) and the descriptors of calls in flight (CallsInFlight.cpp).

#ifndef TARNWHEEL_LINUX_LAYER_INTERNAL_H
#define TARNWHEEL_LINUX_LAYER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "Kernel32.h"

void SetLayerError(DWORD error);

// The Windows code a caller would see on Windows for the same condition.
DWORD WindowsErrorOf(int error);

// The same, for calls that create an entry: there a missing entry can only
// be a directory on the way, which Windows reports as path not found.
DWORD WindowsErrorOfCreate(int error);

// A handle is the descriptor shifted left with the low bit set: never NULL
// or INVALID_HANDLE_VALUE.
inline HANDLE FileHandleOf(int descriptor)
{
    return (HANDLE)(((uintptr_t)descriptor << 1) | 1u);
}

inline bool IsFileHandle(HANDLE handle)
{
    return handle != INVALID_HANDLE_VALUE && ((uintptr_t)handle & 1u) != 0;
}

inline int DescriptorOf(HANDLE handle)
{
    return (int)((uintptr_t)handle >> 1);
}

// The monotonic clock, in nanoseconds.
uint64_t MonotonicNs(void);

// Starts the lock's minute when `*deadline` is 0 (monotonic nanoseconds)
// and tells whether it is over.
bool LockMinuteIsOver(uint64_t *deadline);

// The write lock of the open file `descriptor`, tried once: 0 when taken;
// ERROR_BUSY when another writer holds it (or a reader's read lock stands
// on it); otherwise the error of the system call.
DWORD TryFileLock(int descriptor);

// Waits for the write lock of `descriptor` until `*deadline` (as
// LockMinuteIsOver sets it). Returns 0 once taken; WAIT_TIMEOUT at the deadline;
// ERROR_LOCK_VIOLATION at once when a read lock stands on it; or the error of
// the system call that failed.
DWORD WaitForFileLock(int descriptor, uint64_t *deadline);

// How many forks this process has begun and ended so far, twice each: odd
// while one is under way. Taken before a log file is opened.
unsigned long ForksSoFar(void);

// Marks `descriptor`, a log file a call has just opened, so that a child
// that the program forks before the call gives it back closes its copy:
// the child would otherwise keep the file's lock for as long as it lives,
// after the writer died. False when a fork may have copied the descriptor
// before it was marked (it was opened while `forksBefore` was not the
// count): the caller then gives it back and opens the file again.
bool MarkCallsFile(int descriptor, unsigned long forksBefore);

// Takes the mark off, before the descriptor is closed.
void UnmarkCallsFile(int descriptor);

#endif

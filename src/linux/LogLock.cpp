// LogLock.cpp - the lock of one log file on Linux: a write lock on one byte
// of the open file itself.
//
// The lock is an open file description lock (fcntl F_OFD_SETLK, Linux 3.15
// and later) of type F_WRLCK on the byte at offset 2^63 - 1, the last that a
// file could hold: no log comes near it (the format's offsets stay below
// 4 GiB), so it stands apart from any lock another program takes on the
// data. What that gives:
//
//  - One lock per file, not per string. The kernel keeps the locks of an
//    inode, so writers meet at the same lock whatever spelling of the path
//    they open (relative, "./", "..", a symbolic link, absolute), whatever
//    PID or user namespace they run in, and whichever user they are.
//  - Only a process that can open the file for writing can take a write
//    lock. A process that may not open the file cannot touch the lock; one
//    that may only read it can place a read lock (F_RDLCK), which keeps the
//    write lock out. No writer ever holds a read lock on this byte, so a
//    call that meets one fails at once with ERROR_LOCK_VIOLATION instead of
//    waiting: the most a reader can do, as a reader that opens a file
//    without sharing it for writing makes writers fail on Windows.
//  - Owned by the open file, not the process (as a POSIX lock would be), so
//    threads of one process wait for each other like processes. The kernel
//    gives it up when the holder closes the file or dies, SIGKILL included;
//    nothing is left behind anywhere.
//
// The file needs to be open for the lock, so on Linux the lock is taken as
// part of the open (src/linux/LogFile.cpp), before anything of the file is
// read. It is held on the file's own descriptor, and given up explicitly
// before that is closed: a process that shares the open file (a child forked
// meanwhile that CallsInFlight.cpp could not reach) keeps no lock.
//
// The wait is bounded at 60 seconds on the monotonic clock, without a
// thread, timer or signal of the library's own: F_OFD_SETLKW could only be
// cut short by a signal. The lock is tried; while another writer holds it,
// tried again at once for up to kTryingNs, a few calls' worth, and so again
// after each pause, which doubles from kFirstPauseNs up to kLongestPauseNs.
// When the lock is free, taking it costs the one fcntl.
//
// Most holders let go within a call's time, so the waiter that keeps trying
// takes the lock as soon as it is free, while the holder goes on to prepare
// its next block: writers of one file overlap everything but the writes
// themselves. A waiter that slept from the first miss would leave the lock
// idle while it slept, and the kernel's own wait hands the lock to a
// sleeping waiter at every release (about 0.45 of one writer's rate with
// F_OFD_SETLKW).
//
// A wait that has lasted kShortWaitNs is no hand-over between busy writers
// (with eight at full speed the longest call takes about 14 ms): the holder
// is stopped, or writes a block of many MiB. Trying costs a processor while
// it lasts, and 64 waiters that kept trying for 100 us before each pause
// of 1 ms took more than four processors while a holder was stopped. From
// then on a waiter tries once after each pause, and the pauses go on
// doubling up to kLongestWaitPauseNs: what it costs is a few system calls
// every 20 ms, and it oversleeps the holder by at most that.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "LayerInternal.h"
#include "LogLock.h"

static const off_t kLockByte = INT64_MAX;
static const uint64_t kTryingNs = 100 * 1000;
static const uint64_t kFirstPauseNs = 100 * 1000;
static const uint64_t kLongestPauseNs = 1000 * 1000;
static const uint64_t kShortWaitNs = 20 * 1000 * 1000;
static const uint64_t kLongestWaitPauseNs = 20 * 1000 * 1000;

static struct flock LockByte(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockByte;
    lock.l_len = 1;
    return lock;
}

uint64_t MonotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

bool LockMinuteIsOver(uint64_t *deadline)
{
    uint64_t now = MonotonicNs();
    if (*deadline == 0)
        *deadline = now + (uint64_t)kLockTimeoutMs * 1000000u;
    return now >= *deadline;
}

// EINVAL: a kernel without open file description locks (before 3.15).
static DWORD LockErrorOf(int error)
{
    return error == EINVAL ? ERROR_NOT_SUPPORTED : WindowsErrorOf(error);
}

// Between three quarters and five quarters of `nanoseconds`, the share taken
// from the clock's own low bits: writers that began to wait together do not
// keep trying together.
static uint64_t Scattered(uint64_t nanoseconds, uint64_t now)
{
    return nanoseconds * 3 / 4 + (now >> 10) % (nanoseconds / 2 + 1);
}

// A signal may end the pause early; the caller's deadline holds all the same.
// Not a cancellation point here: the call has cancellation off.
static void Pause(uint64_t nanoseconds)
{
    struct timespec pause;
    pause.tv_sec = (time_t)(nanoseconds / 1000000000u);
    pause.tv_nsec = (long)(nanoseconds % 1000000000u);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
}

static bool TakeWriteLock(int descriptor)
{
    struct flock wanted = LockByte(F_WRLCK);
    return fcntl(descriptor, F_OFD_SETLK, &wanted) == 0;
}

// What F_OFD_SETLK sets errno to when the lock is held.
static bool HeldByAnother(void)
{
    return errno == EAGAIN || errno == EACCES;
}

// Tries at once, and while another writer holds the lock, again for up to
// `trying` nanoseconds.
static bool KeepTrying(int descriptor, uint64_t trying)
{
    if (TakeWriteLock(descriptor))
        return true;
    const uint64_t start = MonotonicNs();
    while (HeldByAnother() && MonotonicNs() - start < trying) {
        if (TakeWriteLock(descriptor))
            return true;
    }
    return false;
}

DWORD TryFileLock(int descriptor)
{
    if (TakeWriteLock(descriptor))
        return ERROR_SUCCESS;
    return HeldByAnother() ? ERROR_BUSY : LockErrorOf(errno);
}

DWORD WaitForFileLock(int descriptor, uint64_t *deadline)
{
    const uint64_t start = MonotonicNs();
    LockMinuteIsOver(deadline);
    if (KeepTrying(descriptor, kTryingNs))
        return ERROR_SUCCESS;
    uint64_t pause = kFirstPauseNs;
    for (;;) {
        if (!HeldByAnother())
            return LockErrorOf(errno);
        struct flock holder = LockByte(F_WRLCK);
        if (fcntl(descriptor, F_OFD_GETLK, &holder) != 0)
            return LockErrorOf(errno);
        if (holder.l_type == F_RDLCK)
            return ERROR_LOCK_VIOLATION;
        uint64_t now = MonotonicNs();
        if (now >= *deadline)
            return WAIT_TIMEOUT;
        bool shortWait = now - start < kShortWaitNs;
        // F_UNLCK: let go since the try; try again at once.
        if (holder.l_type == F_WRLCK) {
            uint64_t scattered = Scattered(pause, now);
            Pause(scattered < *deadline - now ? scattered : *deadline - now);
            uint64_t longest = shortWait ? kLongestPauseNs : kLongestWaitPauseNs;
            pause = pause * 2 < longest ? pause * 2 : longest;
        }
        if (KeepTrying(descriptor, shortWait ? kTryingNs : 0))
            return ERROR_SUCCESS;
    }
}

DWORD LockLogPath(const char *, char[kPathBufferSize], HANDLE volatile *)
{
    return ERROR_SUCCESS;
}

void GiveUpLogLock(HANDLE volatile *lock)
{
    int holder = DescriptorOf(*lock);
    *lock = NULL;
    struct flock unlock = LockByte(F_UNLCK);
    fcntl(holder, F_OFD_SETLK, &unlock);
}

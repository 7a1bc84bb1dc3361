// LogFile.cpp - the file work of one call on Linux, at the fewest system
// calls the contract leaves room for. A call that continues a log whose file
// and directory are there makes ten:
//
//   rt_sigprocmask   the fault signals unblocked (GuardedFrame.cpp)
//   openat           the file, for reading and writing
//   fcntl            its write lock, tried once (LogLock.cpp)
//   statx            a regular file, still linked
//   pread64          the control record
//   prlimit64        the file-size limit
//   pwritev          the block and its end marker, in one write
//   pwritev          the control record
//   fcntl            the lock given up
//   close            the file
//
// A fresh start writes the control record, the header text, the block and
// the marker in the one pwritev, and a wrap the header text, the block and
// the marker. What is done only where needed: the directories, when the open
// fails for want of one; fstatfs, for a file on a file system without a
// device (see IsStorage); the wait, when the lock is held; a look at the
// path, after a wait.
//
// The file is looked at with statx for its type, links and identity alone,
// not with fstat: that asks for its times as well, and a kernel that keeps
// fine-grained timestamps (Linux 6.13 and later) then gives the next write a
// new modification time, which ext4 puts in its journal, where a write
// otherwise takes the coarse clock's time and changes nothing more often than
// its tick. A read, likewise, updates the access time only when it is older
// than the modification time (relatime).

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include "LayerInternal.h"
#include "LogFile.h"
#include "LogLock.h"
#include "LogTarget.h"

// Magic numbers of file systems whose files are the kernel's own interfaces:
// what is written to them is taken as a command or a setting, not stored.
// (linux/magic.h lacks the last three.)
static const long kInterfaceFileSystems[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC, SECURITYFS_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC, EFIVARFS_MAGIC, PSTOREFS_MAGIC,
    SELINUX_MAGIC, SMACK_MAGIC, BINFMTFS_MAGIC,
    0x62656570,   // configfs
    0x65735543,   // fusectl
    0x19800202,   // mqueue
};

// Whether a regular file stores what is written to it. The kernel's
// interface file systems (procfs, sysfs and the like) have no device behind
// them, and so an anonymous device number, whose major is 0; a file on a
// block device's file system is stored there, and needs no further look.
// Others with major 0 (tmpfs, btrfs, NFS, FUSE, overlayfs) are told apart
// by fstatfs.
static DWORD IsStorage(int descriptor, const struct statx &status, bool *storage)
{
    *storage = true;
    if (status.stx_dev_major != 0)
        return ERROR_SUCCESS;
    struct statfs system;
    if (fstatfs(descriptor, &system) != 0)
        return WindowsErrorOf(errno);
    for (long magic : kInterfaceFileSystems)
        if ((long)system.f_type == magic)
            *storage = false;
    return ERROR_SUCCESS;
}

// Only a regular file that stores what is written will do. A FIFO would
// keep the read of the control record waiting with the lock held, a device
// swallows the blocks or takes them as commands, and so does a file of the
// kernel's interfaces: all of them fail with 222, as pipes do on Windows.
static const unsigned kLookedAt = STATX_TYPE | STATX_NLINK | STATX_INO;

static DWORD CheckFileType(int descriptor, struct statx *status)
{
    if (statx(descriptor, "", AT_EMPTY_PATH, kLookedAt, status) != 0)
        return WindowsErrorOf(errno);
    if (!S_ISREG(status->stx_mode))
        return ERROR_BAD_FILE_TYPE;
    bool storage = true;
    DWORD error = IsStorage(descriptor, *status, &storage);
    if (error != ERROR_SUCCESS)
        return error;
    return storage ? ERROR_SUCCESS : ERROR_BAD_FILE_TYPE;
}

// The open of CreateFileA (Files.cpp); the missing directories only when it
// fails for want of one, which spares a call that finds its file the stat
// of the path.
static DWORD OpenOrCreate(const char *path, char directoryPart[kPathBufferSize],
                          char fileNamePart[kPathBufferSize], char fullPath[kPathBufferSize],
                          int *descriptor)
{
    HANDLE opened = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
        for (int i = 0; i < kPathBufferSize; ++i)
            directoryPart[i] = fileNamePart[i] = fullPath[i] = '\0';
        PrepareLogTarget(path, directoryPart, fileNamePart, fullPath);
        opened = CreateFileA(fullPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    }
    if (opened == INVALID_HANDLE_VALUE)
        return GetLastError();
    *descriptor = DescriptorOf(opened);
    return ERROR_SUCCESS;
}

// Whether `path` names the file that `status` describes.
static bool PathNamesFile(const char *path, const struct statx &status)
{
    struct statx named;
    return statx(AT_FDCWD, path, 0, kLookedAt, &named) == 0 && named.stx_ino == status.stx_ino &&
           named.stx_dev_major == status.stx_dev_major && named.stx_dev_minor == status.stx_dev_minor;
}

// How long a call opens its file again while forks keep falling between its
// open and its mark (CallsInFlight.cpp) before it goes on with the file it
// has: a fork that takes longer may be waiting for something that the
// calling thread holds.
static const uint64_t kForkPatienceNs = 100 * 1000 * 1000;

// Opens the file, marks it for the fork handler and locks it; a file that
// is no log's to write fails at once, without a wait. Whoever holds the lock
// may have removed or renamed the file meanwhile (a rotation), or a process
// may have done so beside the writers: the block must go into the file that
// the path names while the lock is held, never into one that no path leads
// to any more. After a wait, the path is looked up again and must lead to
// the file that was locked; otherwise the file is given back and the one at
// the path opened (created afresh, if need be). Without a wait the open and
// the lock are one moment, a few microseconds apart with no other writer
// between them: a rename that falls there cannot be told from one that
// falls right after the lock, during the writes, which no look could catch
// either, so the path is not looked up; a file removed there shows as
// unlinked (no link left) in the statx that the type needs anyway, and is
// opened again.
DWORD OpenLogFile(const char *path, char directoryPart[kPathBufferSize],
                  char fileNamePart[kPathBufferSize], char fullPath[kPathBufferSize],
                  HANDLE volatile *file, HANDLE volatile *lock)
{
    uint64_t deadline = 0;    // the lock's minute, from the first wait or new open
    uint64_t forkSeen = 0;
    for (;;) {
        unsigned long forks = ForksSoFar();
        int descriptor = -1;
        DWORD error = OpenOrCreate(path, directoryPart, fileNamePart, fullPath, &descriptor);
        if (error != ERROR_SUCCESS)
            return error;
        *file = FileHandleOf(descriptor);
        if (!MarkCallsFile(descriptor, forks)) {
            // A fork copied it, perhaps, before the mark: open it anew,
            // before any lock is taken on it.
            uint64_t now = MonotonicNs();
            if (forkSeen == 0)
                forkSeen = now;
            if (now - forkSeen < kForkPatienceNs) {
                CloseLogFile(file, lock);
                sched_yield();
                continue;
            }
        }

        struct statx status;
        error = TryFileLock(descriptor);
        if (error == ERROR_SUCCESS) {
            *lock = *file;
            if ((error = CheckFileType(descriptor, &status)) != ERROR_SUCCESS)
                return error;
            if (status.stx_nlink > 0)
                return ERROR_SUCCESS;
        } else if (error == ERROR_BUSY) {
            if ((error = CheckFileType(descriptor, &status)) != ERROR_SUCCESS)
                return error;
            if ((error = WaitForFileLock(descriptor, &deadline)) != ERROR_SUCCESS)
                return error;
            *lock = *file;
            if (PathNamesFile(path, status))
                return ERROR_SUCCESS;
        } else {
            return error;
        }
        CloseLogFile(file, lock);
        if (LockMinuteIsOver(&deadline))
            return WAIT_TIMEOUT;
    }
}

DWORD ReadControlRecord(HANDLE file, unsigned char record[kControlRecordSize], DWORD *bytesRead)
{
    int descriptor = DescriptorOf(file);
    DWORD total = 0;
    while (total < kControlRecordSize) {
        ssize_t done = pread(descriptor, record + total, kControlRecordSize - total, total);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            *bytesRead = total;
            return WindowsErrorOf(errno);
        }
        if (done == 0)
            break;   // the end of the file
        total += (DWORD)done;
    }
    *bytesRead = total;
    return ERROR_SUCCESS;
}

// A write that would reach past the process's file-size limit (RLIMIT_FSIZE)
// gets SIGXFSZ from the kernel, which kills a caller that does not ignore
// it, and a short count for what fits: it fails with 223 instead, before
// anything is written, as a block past what the offset holds does.
static DWORD CheckFileSizeLimit(uint64_t end)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return WindowsErrorOf(errno);
    if (limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur)
        return ERROR_FILE_TOO_LARGE;
    return ERROR_SUCCESS;
}

// Writes `count` pieces at `offset` whole, in as few system calls as the
// kernel lets it (one, but for a signal or a write of more than it takes at
// once); `*written` receives how many bytes went in.
static DWORD WriteAt(int descriptor, struct iovec *pieces, int count, uint64_t offset,
                     uint64_t *written)
{
    *written = 0;
    while (count > 0) {
        ssize_t done = pwritev(descriptor, pieces, count, (off_t)(offset + *written));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return WindowsErrorOf(errno);
        }
        if (done == 0)
            return ERROR_WRITE_FAULT;   // not done by regular files; stop rather than spin
        *written += (uint64_t)done;
        size_t left = (size_t)done;
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = (char *)pieces->iov_base + left;
            pieces->iov_len -= left;
        }
    }
    return ERROR_SUCCESS;
}

// The end marker's time is read right before the one write that carries the
// block and the marker, where Windows reads it between their two writes.
DWORD WriteBlockAndMarker(HANDLE file, const LogBlockPieces *pieces,
                          unsigned char record[kControlRecordSize], LogEndMarker *marker,
                          DWORD *position)
{
    struct iovec vector[4];
    int count = 0;
    if (pieces->placement == kPlaceFreshStart) {
        MakeFreshControlRecord(record);
        vector[count++] = {record, kControlRecordSize};
    }
    if (pieces->placement != kPlaceContinue && pieces->headerLength > 0)
        vector[count++] = {(void *)pieces->header, pieces->headerLength};
    vector[count++] = {(void *)pieces->block, pieces->blockLength};
    uint64_t blockEnd = pieces->start;
    for (int i = 0; i < count; ++i)
        blockEnd += vector[i].iov_len;
    DWORD markerLength = StampEndMarker(marker);
    vector[count++] = {marker->text, markerLength};

    *position = pieces->start;
    DWORD error = CheckFileSizeLimit(blockEnd + markerLength);
    if (error != ERROR_SUCCESS)
        return error;
    uint64_t written = 0;
    error = WriteAt(DescriptorOf(file), vector, count, pieces->start, &written);
    uint64_t end = pieces->start + written;
    *position = (DWORD)(end < blockEnd ? end : blockEnd);
    return error;
}

DWORD WriteControlRecord(HANDLE file, const unsigned char record[kControlRecordSize])
{
    struct iovec vector[1] = {{(void *)record, kControlRecordSize}};
    uint64_t written = 0;
    return WriteAt(DescriptorOf(file), vector, 1, 0, &written);
}

DWORD CloseLogFile(HANDLE volatile *file, HANDLE volatile *lock)
{
    if (*lock != NULL)
        GiveUpLogLock(lock);
    HANDLE opened = *file;
    if (opened == NULL)
        return ERROR_SUCCESS;
    *file = NULL;
    int descriptor = DescriptorOf(opened);
    UnmarkCallsFile(descriptor);
    // Not retried after EINTR: on Linux the descriptor is gone either way.
    if (close(descriptor) != 0)
        return WindowsErrorOf(errno);
    return ERROR_SUCCESS;
}

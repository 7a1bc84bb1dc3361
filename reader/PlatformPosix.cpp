// PlatformPosix.cpp - the reader's system calls on Linux.

#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Opens, reads and identifies files through descriptors, writes standard output, turns stop
// signals into a flag, and saves small files by way of a temporary name. Functions that take
// `detail` put the system's reason there when they fail. An open file is held by its descriptor,
// so its size, reads and identity are about the file that was opened, even after its name has gone
// to another. PrepareStandardOutput has to run before the first write, and InstallStopHandler
// before StopRequested can turn true. The flag is volatile sig_atomic_t, a type a signal handler
// may write.
volatile sig_atomic_t stopRequested = 0;

// Only sets the flag, since a handler may interrupt other code at any point and few calls are
// allowed in it. Nothing resets the flag, so a stop once asked for stays asked for.
void OnStopSignal(int)
{
    stopRequested = 1;
}

// Takes the number as a parameter so that callers can save errno before another call replaces it.
// For ENOENT it gives "No such file or directory (errno 2)".
std::string Reason(int error)
{
    return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// A link's mode comes from lstat, or is passed as S_IFLNK after ELOOP; fstat on a file opened
// through a link describes the target.
std::string NotRegular(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link, which is not followed";
    return S_ISDIR(mode) ? "a directory" : "not a regular file";
}

}  // namespace

// Closes what was open first, so the object owns at most one descriptor. `fd_` is set only after
// the regular-file check, and a failure leaves it at -1.
AccessStatus ReadOnlyFile::Open(const std::string &path, std::string *detail)
{
    Close();
    // Without O_NONBLOCK a FIFO given by mistake would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because building the text for `detail` may change errno.
        int error = errno;
        *detail = Reason(error);
        // ENOTDIR means an earlier part of the path is no directory, as in `log.txt/x`, so nothing
        // of that name can exist.
        return error == ENOENT || error == ENOTDIR ? AccessStatus::kMissing : AccessStatus::kOpenFailed;
    }
    struct stat status;
    // Asked of the descriptor, not the path, so that the check is about the very file that will be
    // read.
    if (fstat(fd, &status) != 0) {
        *detail = Reason(errno);
        close(fd);
        return AccessStatus::kOpenFailed;
    }
    if (!S_ISREG(status.st_mode)) {
        *detail = S_ISDIR(status.st_mode) ? "is a directory" : "not a regular file";
        close(fd);
        return AccessStatus::kOpenFailed;
    }
    fd_ = fd;
    return AccessStatus::kOk;
}

// May be called repeatedly: -1 marks nothing open, so a number the system has since given to
// another file is not closed.
void ReadOnlyFile::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool ReadOnlyFile::Size(uint64_t *size, std::string *detail)
{
    struct stat status;
    if (fstat(fd_, &status) != 0) {
        *detail = Reason(errno);
        return false;
    }
    *size = (uint64_t)status.st_size;
    return true;
}

// Loops because pread may return less than asked. For 37 bytes at offset 1000 of a 1020-byte file
// it gets 20, then 0, and returns true with `*got` 20. On failure `*got` is not written.
bool ReadOnlyFile::ReadAt(uint64_t offset, char *buffer, size_t length, size_t *got, std::string *detail)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd_, buffer + done, length - done, (off_t)(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *detail = Reason(errno);
            return false;
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    *got = done;
    return true;
}

bool ReadOnlyFile::Identity(std::string *identity, std::string *detail)
{
    struct stat status;
    if (fstat(fd_, &status) != 0) {
        *detail = Reason(errno);
        return false;
    }
    *identity = "dev " + std::to_string((unsigned long long)status.st_dev) + " ino " +
                std::to_string((unsigned long long)status.st_ino);
    // A file number comes back once its file is gone; the time it was made
    // tells the two apart where the file system keeps that time.
    struct statx extended;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. Where no birth time is
    // kept, the bit is missing from stx_mask and the identity ends after the file number, which is
    // no failure.
    if (statx(fd_, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME) != 0)
        *identity += " born " + std::to_string((long long)extended.stx_btime.tv_sec) + "." +
                     std::to_string((unsigned)extended.stx_btime.tv_nsec);
    return true;
}

void PrepareStandardOutput()
{
    // A reader of our output that goes away (`| head`) shows as EPIPE.
    signal(SIGPIPE, SIG_IGN);
}

// A pipe may take only part of the bytes, so pointer and length move on by what was taken. An
// interrupted write is retried, so a stop signal does not cut the data short.
WriteResult WriteStandardOutput(const char *bytes, size_t length, std::string *detail)
{
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, bytes, length);
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            *detail = Reason(error);
            return error == EPIPE ? WriteResult::kGone : WriteResult::kFailed;
        }
        bytes += n;
        length -= (size_t)n;
    }
    return WriteResult::kOk;
}

// Replaces the default action, which would end the process; from then on the program stops only
// where it asks StopRequested.
void InstallStopHandler()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested()
{
    return stopRequested != 0;
}

void SleepMilliseconds(unsigned milliseconds)
{
    // 1500 ms becomes 1 s and 500,000,000 ns; tv_nsec has to stay below one second.
    struct timespec pause = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    // nanosleep puts the time left back into `pause`, so after another signal only the rest is
    // slept. A stop request ends the pause early.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR && !StopRequested()) {
    }
}

std::string PathAsUtf8(const std::string &path)
{
    return path;
}

bool LocalTimeOffset(const int fields[6], int *minutes)
{
    struct tm local;
    memset(&local, 0, sizeof local);
    local.tm_year = fields[0] - 1900;
    local.tm_mon = fields[1] - 1;
    local.tm_mday = fields[2];
    local.tm_hour = fields[3];
    local.tm_min = fields[4];
    local.tm_sec = fields[5];
    local.tm_isdst = -1;   // as the zone has it then
    // mktime also fills in tm_gmtoff, in seconds east of UTC: 19800 for UTC+5:30, which gives 330
    // minutes.
    if (mktime(&local) == (time_t)-1)
        return false;
    *minutes = (int)(local.tm_gmtoff / 60);
    return true;
}

uint64_t RandomSeed()
{
    uint64_t seed = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting when the system has no randomness ready
    // yet; clock and process number then serve.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == (ssize_t)sizeof seed)
        return seed;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((uint64_t)now.tv_sec << 32) ^ (uint64_t)now.tv_nsec ^ ((uint64_t)getpid() << 16);
}

AccessStatus ReadSmallFile(const std::string &path, size_t limit, std::string *bytes, std::string *detail)
{
    // A look at the name first, so that nothing else is even opened (a
    // device's open may do something); then the open itself follows no link
    // and waits for no writer, and what it opened is looked at again.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        int error = errno;
        *detail = Reason(error);
        return error == ENOENT ? AccessStatus::kMissing : AccessStatus::kOpenFailed;
    }
    if (!S_ISREG(status.st_mode)) {
        *detail = NotRegular(status.st_mode);
        return AccessStatus::kOpenFailed;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        *detail = error == ELOOP ? NotRegular(S_IFLNK) : Reason(error);
        return error == ENOENT ? AccessStatus::kMissing : AccessStatus::kOpenFailed;
    }
    // If fstat itself failed, `status` still holds lstat's regular mode, so the errno text is
    // chosen. Otherwise the name changed hands between the two looks, and the kind now found is
    // named.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *detail = S_ISREG(status.st_mode) ? Reason(errno) : NotRegular(status.st_mode);
        close(fd);
        return AccessStatus::kOpenFailed;
    }
    bytes->clear();
    char buffer[65536];
    for (;;) {
        // st_size refuses a large file before a byte is read; the count of bytes gathered catches
        // one that grows meanwhile.
        if (bytes->size() > limit || (uint64_t)status.st_size > limit) {
            *detail = std::to_string(std::max<uint64_t>(bytes->size(), (uint64_t)status.st_size)) +
                      " bytes long, more than " + std::to_string(limit) + " bytes";
            bytes->clear();
            close(fd);
            return AccessStatus::kOpenFailed;
        }
        // Asks for at most one byte beyond the limit. With a limit of 100 and 100 bytes read it
        // asks for 1 more: getting it makes 101, which the next turn refuses, and getting none
        // means the file fits.
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes->size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *detail = Reason(errno);
            close(fd);
            return AccessStatus::kReadFailed;
        }
        if (n == 0)
            break;
        bytes->append(buffer, (size_t)n);
    }
    close(fd);
    return AccessStatus::kOk;
}

namespace {

// In the same directory as `path`, so that the rename stays within one file system.
std::string WorkingName(const std::string &path)
{
    return path + ".new";
}

// PATH.new made afresh, for writing. O_EXCL with O_CREAT opens nothing that
// is there already, a link included, so no link planted there redirects the
// write; what is found there is removed (a link itself, not its target) and
// the name made again.
int CreateWorkingFile(const std::string &fresh, std::string *detail)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        int error = errno;
        // When the unlink works, `error` stays EEXIST and the loop tries again. ENOENT from unlink
        // means someone else removed the name first, which is also worth another try; other errors
        // end the loop.
        if (error == EEXIST && unlink(fresh.c_str()) != 0)
            error = errno;
        if (error != EEXIST && error != ENOENT) {
            *detail = fresh + ": " + Reason(error);
            return -1;
        }
    }
    *detail = fresh + ": something else makes that file again and again";
    return -1;
}

}  // namespace

bool SaveFileAtomically(const std::string &path, const std::string &bytes, std::string *detail)
{
    std::string fresh = WorkingName(path);
    int fd = CreateWorkingFile(fresh, detail);
    if (fd < 0)
        return false;
    const char *at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *detail = fresh + ": " + Reason(errno);
            close(fd);
            unlink(fresh.c_str());
            return false;
        }
        at += n;
        left -= (size_t)n;
    }
    // Flushed before the rename, or a crash could leave `path` naming a file whose bytes never
    // reached the disk.
    if (fsync(fd) != 0) {
        *detail = fresh + ": " + Reason(errno);
        close(fd);
        unlink(fresh.c_str());
        return false;
    }
    // close can still report a write error, so it is checked while the old file is in place.
    if (close(fd) != 0) {
        *detail = fresh + ": " + Reason(errno);
        unlink(fresh.c_str());
        return false;
    }
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        *detail = path + ": " + Reason(errno);
        unlink(fresh.c_str());
        return false;
    }
    // The rename itself lasts once the directory is on disk.
    size_t slash = path.rfind('/');
    // `state` gives ".", `/state` gives "/", and `log/state` gives "log".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// Leaves `path` itself alone, but a PATH.new found there is removed, as in a real save.
bool CheckCanSave(const std::string &path, std::string *detail)
{
    std::string fresh = WorkingName(path);
    int fd = CreateWorkingFile(fresh, detail);
    if (fd < 0)
        return false;
    close(fd);
    unlink(fresh.c_str());
    return true;
}

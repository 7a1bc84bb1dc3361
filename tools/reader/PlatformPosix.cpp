// PlatformPosix.cpp - reading a log copied off a Windows machine, on Linux.

#include "Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written by the signal handler and polled by ordinary code; volatile sig_atomic_t is the type the
// C standard allows for that.
volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int)
{
    stopRequested = 1;
}

std::string Reason(int error)
{
    return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile()
{
    if (fd_ >= 0)
        close(fd_);
}

AccessStatus ReadOnlyFile::Open(const std::string &path, std::string *detail)
{
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0)
        return AccessStatus::kOk;
    // Saved first, because building the message may change errno and the value is needed again for
    // the status.
    int error = errno;
    *detail = Reason(error);
    return error == ENOENT || error == ENOTDIR ? AccessStatus::kMissing : AccessStatus::kOpenFailed;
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

bool ReadOnlyFile::ReadAt(uint64_t offset, uint64_t length, std::string *bytes, std::string *detail)
{
    bytes->assign(length, '\0');
    uint64_t done = 0;
    while (done < length) {
        // One call may return less than was asked, so the loop goes on from `done` until the
        // length is reached or the file ends.
        ssize_t n = pread(fd_, &(*bytes)[done], length - done, (off_t)(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *detail = Reason(errno);
            return false;
        }
        // End of file is not an error; the resize below drops the zero bytes that were not filled.
        if (n == 0)
            break;
        done += (uint64_t)n;
    }
    bytes->resize(done);
    return true;
}

// POSIX streams make no difference between text and binary, so there is nothing to switch.
void UseBinaryStandardOutput() {}

void InstallStopHandler()
{
    // Zeroed flags leave SA_RESTART off, so a signal can interrupt a blocking call with EINTR;
    // ReadAt retries then.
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

// Platform.h - the few system services the reader needs, one implementation
// for Windows (PlatformWin32.cpp) and one for POSIX (PlatformPosix.cpp).

#ifndef TARNWHEEL_READER_PLATFORM_H
#define TARNWHEEL_READER_PLATFORM_H

#include <stdint.h>

#include <string>

enum class AccessStatus {
    kOk,
    kMissing,       // no such file or directory
    kOpenFailed,    // there, but cannot be opened
    kReadFailed,
    kLockTimeout,   // the writers' lock was not had within 60 s
    kLockFailed     // the lock could not be made at all
};

// A file opened for reading only, sharing read, write and delete, so that a
// writer's open, which lets others read and nothing more, still succeeds, and
// so that the file can be deleted or replaced while the reader has it.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
    ~ReadOnlyFile();

    // `detail` receives the system's reason on failure.
    AccessStatus Open(const std::string &path, std::string *detail);
    bool Size(uint64_t *size, std::string *detail);
    // Reads up to `length` bytes at `offset`; fewer at the end of the file.
    bool ReadAt(uint64_t offset, uint64_t length, std::string *bytes, std::string *detail);

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The named mutex the writers of `path` take, held while it lives: the
// system's on Windows, the writer library's own on Linux (WriterLock.cpp).
class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    ~WriterLock();

    AccessStatus Take(const std::string &path, std::string *detail);

private:
    void *mutex_ = nullptr;
    bool held_ = false;
};

// Standard output takes the data as it stands: no newline translation.
void UseBinaryStandardOutput();

// Ctrl-C (and, on POSIX, SIGTERM) asks a following reader to stop.
void InstallStopHandler();
bool StopRequested();

#endif

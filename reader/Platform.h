// Platform.h - the few system services the reader needs, one implementation
// for Windows (PlatformWin32.cpp) and one for POSIX (PlatformPosix.cpp).
//
// The reader takes no lock of the writers' and creates no object of theirs:
// it opens the file for reading, sharing it every way, reads it with
// positioned reads, and checks what it read against the control record
// (Look.h). Nothing it does, or fails to do, can hold up a writer.

#ifndef TARNWHEEL_READER_PLATFORM_H
#define TARNWHEEL_READER_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum class AccessStatus {
    kOk,
    kMissing,       // no such file or directory
    kOpenFailed,    // there, but cannot be opened, or no regular file
    kReadFailed
};

// A file opened for reading only, sharing read, write and delete, so that a
// writer's open, which lets others read and nothing more, still succeeds, and
// so that the file can be deleted or replaced while the reader has it.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
    ~ReadOnlyFile() { Close(); }

    // `detail` receives the system's reason on failure. A directory, or
    // anything else that is not a regular file, is refused.
    AccessStatus Open(const std::string &path, std::string *detail);
    void Close();
    bool Size(uint64_t *size, std::string *detail);
    // Reads up to `length` bytes at `offset`; `*got` is less only at the end
    // of the file.
    bool ReadAt(uint64_t offset, char *buffer, size_t length, size_t *got, std::string *detail);
    // What tells this file from another that takes its name later: device
    // and file number, and the time it was made where the system keeps one.
    bool Identity(std::string *identity, std::string *detail);

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

enum class WriteResult {
    kOk,
    kGone,      // the reading end went away (a closed pipe)
    kFailed
};

// Standard output as it stands: bytes unchanged on both systems, a closed
// pipe reported (not a signal on POSIX).
void PrepareStandardOutput();
WriteResult WriteStandardOutput(const char *bytes, size_t length, std::string *detail);

// Ctrl-C (and, on POSIX, SIGTERM) asks a following reader to stop.
void InstallStopHandler();
bool StopRequested();

void SleepMilliseconds(unsigned milliseconds);

// The offset from UTC, in minutes east, that this system's time zone has
// at the local time given (year, month 1 to 12, day, hour, minute,
// second); false for a time it cannot place.
bool LocalTimeOffset(const int fields[6], int *minutes);

// A number that differs from run to run, for choosing where to look.
uint64_t RandomSeed();

// A small file read whole: kMissing when there is none; kOpenFailed, with
// `detail` saying why, for a symbolic link (POSIX) or any other reparse
// point (Windows), which is not followed, for anything but a regular file
// (a FIFO is refused without waiting for a writer), and for one larger than
// `limit` bytes, which is not read.
AccessStatus ReadSmallFile(const std::string &path, size_t limit, std::string *bytes, std::string *detail);

// Replaces `path` with `bytes` so that a crash at any moment leaves the old
// file or the new one: the new one is written to PATH.new, flushed to disk,
// then renamed over `path` (with the directory flushed too on POSIX).
// PATH.new is always made afresh, never opened through a link nor as it is
// (O_EXCL with O_NOFOLLOW; CREATE_NEW on Windows): whatever is found there,
// the leftover of a reader killed while it saved or a link planted to
// redirect the write, is removed first (a link itself, not what it points
// to). Readable by its owner alone on POSIX (mode 0600); removed again when
// anything fails.
bool SaveFileAtomically(const std::string &path, const std::string &bytes, std::string *detail);

// Whether SaveFileAtomically can make its PATH.new: made as it would be,
// then removed again. What it cannot tell is whether the rename will work.
bool CheckCanSave(const std::string &path, std::string *detail);

// The path as UTF-8 text for JSON: on Windows converted from the ANSI code
// page it is written in; on POSIX it stays as it is.
std::string PathAsUtf8(const std::string &path);

#endif

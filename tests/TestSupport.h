// TestSupport.h - what the tests of the built library share: the module
// loaded by file name as any caller would (Tarnwheel.dll under Wine,
// libtarnwheel.so natively), a scratch directory for each test, and a reader
// of the log files it leaves.
//
// The first part is the portable shim that the shared cases (shared/) are
// written against; TestSupport.cpp implements it for Windows and
// TestSupportLinux.cpp for Linux. The second part is for the Windows-only
// tests.

#ifndef TARNWHEEL_TEST_SUPPORT_H
#define TARNWHEEL_TEST_SUPPORT_H

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tarnwheel.h"

// What separates directories in the paths the tests give the call.
#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

// The Windows codes the shared cases expect, by number: the contract is the
// same for both builds.
enum : DWORD {
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidParameter = 87,
    kErrorDiskFull = 112,
    kErrorFilenameExcedRange = 206,
    kWaitTimeout = 258,
    kErrorNoAccess = 998,
    kErrorInvalidUserBuffer = 1784,
};

// LogDataToDisk from the library built beside the tests, loaded by file
// name; fails the test when missing.
LogDataToDiskProc LoadLogDataToDisk();

// The whole file, or an empty string when it cannot be read.
std::string ReadWholeFile(const std::string &path);
void WriteWholeFile(const std::string &path, const std::string &bytes);
bool FileExists(const std::string &path);
bool IsDirectory(const std::string &path);

// True when this process holds no open handle or descriptor of the file.
::testing::AssertionResult FileIsClosed(const std::string &path);

// Bytes that differ from call to call, so that a misplaced block shows.
std::string Pattern(size_t size, unsigned seed);

// The offset field of the control record at the start of `contents`.
uint32_t StoredOffset(const std::string &contents);

// Checks what every good log file shows: a control record with both markers,
// its W equal to `expectedOffset`, and a well-formed end marker at W.
::testing::AssertionResult IsLogWithMarkerAt(const std::string &contents, uint32_t expectedOffset);

// `contents` with the date and time of every end marker in it, live or stale,
// replaced by a fixed text: what two runs of the same calls must agree on.
std::string MaskTimestamps(std::string contents);

// A block that names its writer and its number and carries its own length,
// so that a file written by many writers at once can be taken apart again.
std::string TaggedBlock(unsigned writer, unsigned number, size_t size);

struct TaggedBlockId {
    unsigned writer;
    unsigned number;
};

// Splits `bytes` into whole, intact tagged blocks; false with `why` set when
// anything else is found among them.
bool SplitTaggedBlocks(const std::string &bytes, std::vector<TaggedBlockId> *blocks, std::string *why);

// Checks a file written by many tagged writers: valid record and marker, the
// header at 12, whole blocks up to W, each writer's in the order it logged.
::testing::AssertionResult HoldsWholeTaggedBlocks(const std::string &contents,
                                                  const std::string &header);

struct SoakFigures;

// Prints the figures of a crash soak of `writers` over `seconds` and checks
// what it must leave, once its writers have ended: no call longer than the
// lock's minute, and no failure, but where deaths are reported the 258 of
// an abandoned lock, no more of them than kills; then calls on `path` that
// go through (the first may meet the lock that the last writer ended with,
// where deaths are reported), and a good log.
// `deathsReported`: whether the lock of a writer that died is reported once
// with 258 (Windows: an abandoned mutex) or just goes with it (Linux).
void ExpectSoakOutcome(const SoakFigures &figures, double seconds, unsigned writers,
                       LogDataToDiskProc logDataToDisk, const std::string &path,
                       const std::string &header, bool deathsReported);

// A page of memory that cannot be read or written, and one that can only be
// read: pointers into them make the call fault.
void *NoAccessPage();
void *ReadOnlyPage();

// `size` writable bytes that end right where a page that cannot be read
// begins.
char *BytesBeforeNoAccess(size_t size);

// `size` bytes of address space reserved and never backed (reading them
// faults), or NULL where the process cannot reserve so much (a 32-bit one
// asked for 4 GiB).
const void *ReservedAddressSpace(size_t size);

// The lock of a log path, seen from outside the call, and held from there to
// keep calls waiting: on Windows the path's named mutex, which it keeps in
// being while it lives, so that a lock left owned cannot vanish with the
// last handle; on Linux the write lock on the file's lock byte, through an
// open file of its own (Take creates the file where it is missing). IsFree
// tells whether someone else, who never held it, could take it at once.
class LockWatch {
public:
    explicit LockWatch(const std::string &path);
    ~LockWatch();
    bool IsFree() const;
    bool Take();
    void Give();

private:
    std::string name_;
#ifdef _WIN32
    void *handle_;
#else
    int descriptor_ = -1;
#endif
};

#ifndef _WIN32
// The byte of a log file whose write lock keeps its writers apart on Linux,
// as docs/linux.md gives it: the last a file could hold.
const long long kLockByte = 0x7FFFFFFFFFFFFFFFll;
#endif

// Each test gets an empty directory of its own under the temporary
// directory, named after the test, and the library's LogDataToDisk.
class LogDllTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // `name` below the test's directory; a '/' in it stands for the
    // separator of the platform.
    std::string Path(const std::string &name) const;
    BOOL Log(const std::string &path, const std::string &block, const char *header,
             DWORD maxSizeMB, DWORD *error);

    LogDataToDiskProc logDataToDisk_ = nullptr;
    std::string directory_;   // with a trailing separator
};

#ifdef _WIN32

// Directory of the running test program, with a trailing backslash; the DLL
// and the helper program are built beside it.
std::string ProgramDirectory();

// Starts TestHelper.exe beside the test program with `arguments`; returns its
// process handle, or NULL.
HANDLE StartHelper(const std::string &arguments);

// The same for any program, named by its full path.
HANDLE StartProgram(const std::string &program, const std::string &arguments);

// Waits for the process to end and returns its exit code (~0u on time-out).
DWORD WaitForExit(HANDLE process, DWORD timeoutMs);

// The lock name that writers derive from `path`.
std::string LockNameOf(std::string path);

// WAIT_OBJECT_0 when a thread that never owned the mutex `name` can take it
// at once, that is when nobody holds it; WAIT_TIMEOUT when someone does. (The
// calling thread could take a mutex that it still owned itself.)
DWORD TryLockOnOtherThread(const std::string &name);

// Removes a directory and everything below it; results are ignored.
void RemoveTree(const std::string &directory);

// The entry `name` of the US English, Unicode string table of a version
// resource that GetFileVersionInfoA read, or "(missing)".
std::string VersionString(const std::vector<char> &info, const char *name);

#endif

#endif

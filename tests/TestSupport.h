// TestSupport.h - what the tests of the built DLL share: the module loaded by
// file name as any caller would, a scratch directory for each test, and a
// reader of the log files the DLL leaves.

#ifndef TARNWHEEL_TEST_SUPPORT_H
#define TARNWHEEL_TEST_SUPPORT_H

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tarnwheel.h"

// Directory of the running test program, with a trailing backslash; the DLL
// and the helper program are built beside it.
std::string ProgramDirectory();

// LogDataToDisk from Tarnwheel.dll beside the test program, loaded with
// LoadLibraryA and found with GetProcAddress; fails the test when missing.
LogDataToDiskProc LoadLogDataToDisk();

// The whole file, or an empty string when it cannot be read.
std::string ReadWholeFile(const std::string &path);
void WriteWholeFile(const std::string &path, const std::string &bytes);
bool FileExists(const std::string &path);

// Bytes that differ from call to call, so that a misplaced block shows.
std::string Pattern(size_t size, unsigned seed);

// The offset field of the control record at the start of `contents`.
uint32_t StoredOffset(const std::string &contents);

// Checks what every good log file shows: a control record with both markers,
// its W equal to `expectedOffset`, and a well-formed end marker at W.
::testing::AssertionResult IsLogWithMarkerAt(const std::string &contents, uint32_t expectedOffset);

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

// Starts TestHelper.exe beside the test program with `arguments`; returns its
// process handle, or NULL.
HANDLE StartHelper(const std::string &arguments);

// Waits for the process to end and returns its exit code (~0u on time-out).
DWORD WaitForExit(HANDLE process, DWORD timeoutMs);

// The lock name that writers derive from `path`.
std::string LockNameOf(std::string path);

// WAIT_OBJECT_0 when a thread that never owned the mutex `name` can take it
// at once, that is when nobody holds it; WAIT_TIMEOUT when someone does. (The
// calling thread could take a mutex that it still owned itself.)
DWORD TryLockOnOtherThread(const std::string &name);

// A page of memory that cannot be read or written, and one that can only be
// read: pointers into them make the call fault.
void *NoAccessPage();
void *ReadOnlyPage();

// Each test gets an empty directory of its own under the temporary
// directory, named after the test, and the DLL's LogDataToDisk.
class LogDllTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string &name) const { return directory_ + name; }
    BOOL Log(const std::string &path, const std::string &block, const char *header,
             DWORD maxSizeMB, DWORD *error);

    LogDataToDiskProc logDataToDisk_ = nullptr;
    std::string directory_;   // with a trailing backslash
};

// Removes a directory and everything below it; results are ignored.
void RemoveTree(const std::string &directory);

#endif

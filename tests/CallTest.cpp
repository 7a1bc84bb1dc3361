// CallTest.cpp - what only the Windows builds can show of LogDataToDisk: the
// share mode of its open, faults outside a call, a pipe or a device at the
// log path, and a close that fails. The cases all builds share are in
// shared/CallCases.cpp, built into this same program.

#include "TestSupport.h"

#include <malloc.h>

#include <cstring>

namespace {

using CallTest = LogDllTest;

// A file that another program holds open without allowing writes: the open
// fails with the system's sharing error, and nothing is written.
TEST_F(CallTest, OpenHeldByAnotherProgramFailsWithSharingViolation)
{
    std::string path = Path("held.log");
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "first", NULL, 1, &error));
    std::string before = ReadWholeFile(path);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    EXPECT_FALSE(Log(path, "second", NULL, 1, &error));
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, error);
    CloseHandle(reader);
    EXPECT_EQ(before, ReadWholeFile(path));
    EXPECT_TRUE(Log(path, "second", NULL, 1, &error));
    EXPECT_EQ("firstsecond", ReadWholeFile(path).substr(12, 11));
}

// Once a call has caught a fault, a fault outside any call still reaches the
// program's own handler (exit 42): the guarded frame is in force only while
// a call runs, on its own thread. TestHelper runs each case in a process of
// its own.
TEST_F(CallTest, FaultsOutsideACallReachTheProgramsOwnHandler)
{
    for (const char *mode : {"fault-outside", "fault-beside"}) {
        SCOPED_TRACE(mode);
        HANDLE helper = StartHelper(std::string(mode) + " \"" + Path(std::string(mode) + ".log") + "\"");
        ASSERT_NE(nullptr, helper);
        EXPECT_EQ(42u, WaitForExit(helper, 60000));
        CloseHandle(helper);
    }
}

// One call on a thread of its own, so that the test can bound its wait.
struct CallOnThread {
    LogDataToDiskProc log;
    const char *path;
    BOOL result;
    DWORD error;

    static DWORD WINAPI Run(void *context)
    {
        CallOnThread *call = (CallOnThread *)context;
        call->result = call->log(call->path, "block", 5, "H", 1, &call->error);
        return 0;
    }
};

// A pipe whose server never writes would keep the read of the control record
// waiting for ever, with the lock held; a device takes the blocks nowhere
// they can be read back. Both fail at once with 222, the lock given back.
TEST_F(CallTest, PipeOrDeviceAtThePathFailsWith222)
{
    const std::string pipeName = "\\\\.\\pipe\\tw-call-test-" + std::to_string(GetCurrentProcessId());
    // Instances to spare: Wine's SetFileAttributesA connects to one as well.
    HANDLE servers[3];
    for (HANDLE &server : servers) {
        server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
    }
    for (const std::string &path : {pipeName, std::string("NUL")}) {
        SCOPED_TRACE(path);
        LockWatch lock(path);
        CallOnThread call = {logDataToDisk_, path.c_str(), TRUE, 12345};
        HANDLE thread = CreateThread(NULL, 0, CallOnThread::Run, &call, 0, NULL);
        ASSERT_NE(nullptr, thread);
        if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
            // Still reading: closing the servers' ends lets the read fail.
            for (HANDLE &server : servers) {
                CloseHandle(server);
                server = INVALID_HANDLE_VALUE;
            }
            WaitForSingleObject(thread, INFINITE);
            ADD_FAILURE() << "the call waited on the pipe";
        }
        CloseHandle(thread);
        EXPECT_FALSE(call.result);
        EXPECT_EQ((DWORD)ERROR_BAD_FILE_TYPE, call.error);
        EXPECT_TRUE(lock.IsFree());
    }
    for (HANDLE server : servers)
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
}

// A thread whose stack is about to run out, and the calls it makes as it
// steps deeper a little at a time, each from below an alloca of `depth`
// bytes; then, back at the top, one more.
struct OverflowingThread {
    LogDataToDiskProc log;
    const char *path;
    struct Round {
        size_t depth;        // where a call first failed; 0: none did
        DWORD error;
        BOOL callAfter;      // the call made back at the top
    } rounds[2];

    static __attribute__((noinline)) BOOL CallAt(OverflowingThread *thread, size_t depth, DWORD *error)
    {
        volatile char *room = (volatile char *)alloca(depth);
        room[0] = 0;
        BOOL result = thread->log(thread->path, "block", 5, "H", 1, error);
        room[0] = 1;   // the alloca stays in use until the call is back
        return result;
    }

    static DWORD WINAPI Run(void *context)
    {
        OverflowingThread *thread = (OverflowingThread *)context;
        volatile char top = 0;
        MEMORY_BASIC_INFORMATION stack;
        if (VirtualQuery((const void *)&top, &stack, sizeof stack) == 0)
            return 1;
        size_t room = (size_t)((const char *)&top - (const char *)stack.AllocationBase);
        for (Round &round : thread->rounds) {
            // From well clear of the end (a call needs far less than 64 KiB)
            // to where the thread's own frames would reach the last pages.
            for (size_t depth = room - 64 * 1024; depth < room - 8 * 1024; depth += 256) {
                DWORD error = 12345;
                if (!CallAt(thread, depth, &error)) {
                    round.depth = depth;
                    round.error = error;
                    break;
                }
            }
            DWORD error = 12345;
            round.callAfter = thread->log(thread->path, "after", 5, "H", 1, &error) && error == 0;
        }
        return 0;
    }
};

// A call that runs out of stack comes back as FALSE with errorCode 0, the
// file closed and the lock free, and the thread goes on: a call from higher
// up goes through, and its stack has a guard page again, so that the next
// overflow, as deep, is caught the same way. The thread's stack is a
// reservation of 256 KiB (Wine makes it 1 MiB); it steps deeper by 256
// bytes, so that the first call that fails is one that has just run out.
TEST_F(CallTest, StackOverflowInsideACallIsCaughtAndTheThreadGoesOn)
{
    std::string path = Path("overflow.log");
    LockWatch lock(path);
    OverflowingThread run = {logDataToDisk_, path.c_str(), {}};
    HANDLE thread = CreateThread(NULL, 256 * 1024, OverflowingThread::Run, &run,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(thread, 120000));
    DWORD exitCode = ~0u;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    EXPECT_EQ(0u, exitCode);
    for (const OverflowingThread::Round &round : run.rounds) {
        SCOPED_TRACE("round " + std::to_string(&round - run.rounds));
        EXPECT_NE(0u, round.depth) << "no call ran out of stack, or the thread ended first";
        EXPECT_EQ(0u, round.error);
        EXPECT_TRUE(round.callAfter);
    }
    EXPECT_TRUE(FileIsClosed(path));
    EXPECT_TRUE(lock.IsFree());
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), StoredOffset(ReadWholeFile(path))));
}

// The DLL's import of CloseHandle, replaced for one test by a stand-in that
// closes the handle as the system does and then reports a failure for a file
// on disk, as a network redirector does when a write it had deferred fails.
BOOL(WINAPI *g_systemCloseHandle)(HANDLE) = nullptr;

BOOL WINAPI CloseHandleThatFailsForFiles(HANDLE handle)
{
    bool file = GetFileType(handle) == FILE_TYPE_DISK;
    BOOL closed = g_systemCloseHandle(handle);
    if (closed && file) {
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
    }
    return closed;
}

// The slot of the module's import address table that holds `function` of
// KERNEL32, or NULL.
void **KernelImportSlot(HMODULE module, const char *function)
{
    const unsigned char *base = (const unsigned char *)module;
    const IMAGE_NT_HEADERS *headers =
        (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA((const char *)(base + d->Name), "KERNEL32.dll") != 0)
            continue;
        const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            const IMAGE_IMPORT_BY_NAME *name = (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
            if (!IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) && strcmp((const char *)name->Name, function) == 0)
                return (void **)&slots->u1.Function;
        }
    }
    return nullptr;
}

void ReplaceSlot(void **slot, void *function)
{
    DWORD old = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
    *slot = function;
    VirtualProtect(slot, sizeof *slot, old, &old);
}

// A close that fails after everything was written: the call reports its
// error instead of success, and still gives back the file and the lock.
TEST_F(CallTest, FailedCloseFailsTheCallAndReleasesAll)
{
    void **slot = KernelImportSlot(GetModuleHandleA("Tarnwheel.dll"), "CloseHandle");
    ASSERT_NE(nullptr, slot);
    g_systemCloseHandle = (BOOL(WINAPI *)(HANDLE))*slot;
    std::string path = Path("close-fails.log");
    LockWatch lock(path);
    DWORD error = 12345;
    ReplaceSlot(slot, (void *)&CloseHandleThatFailsForFiles);
    BOOL result = Log(path, "abc", "H", 1, &error);
    ReplaceSlot(slot, (void *)g_systemCloseHandle);
    EXPECT_FALSE(result);
    EXPECT_EQ((DWORD)ERROR_NETNAME_DELETED, error);
    EXPECT_TRUE(FileIsClosed(path));
    EXPECT_TRUE(lock.IsFree());
    // Everything had been written; the next call goes on after it.
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 16));
    ASSERT_TRUE(Log(path, "de", "H", 1, &error));
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 18));
}

}  // namespace

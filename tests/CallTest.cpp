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

const size_t kPage = 4096;

// The thread's recorded stack limit (NT_TIB.StackLimit): the lowest address
// of its stack that the system counts as committed, right above the guard
// page, which it moves down with the guard.
char *RecordedStackLimit()
{
    char *limit;
#ifdef _WIN64
    asm volatile("movq %%gs:0x10, %0" : "=r"(limit));
#else
    asm volatile("movl %%fs:0x8, %0" : "=r"(limit));
#endif
    return limit;
}

// The lowest guard page of the stack that holds `inside`, or NULL.
char *GuardPageOfStack(const void *inside)
{
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(inside, &region, sizeof region) == 0)
        return NULL;
    for (char *at = (char *)region.AllocationBase; at < (const char *)inside; at += region.RegionSize) {
        if (VirtualQuery(at, &region, sizeof region) == 0)
            return NULL;
        if (region.Protect & PAGE_GUARD)
            return (char *)region.BaseAddress;
    }
    return NULL;
}

#ifdef _WIN64
// Runs body(context) with the stack pointer at `bottom`, far below the
// caller's own, over a frame made as the stack probe of MSVC's x64 code
// (__chkstk) makes one: it touches only the pages below the thread's recorded
// stack limit, one by one, and trusts everything above it to be committed
// with no guard. (The probe of mingw-w64's code touches every page.)
extern "C" void CallOnLimitProbedFrame(char *bottom, void (*body)(void *), void *context);
asm(
    "    .text\n"
    "    .globl CallOnLimitProbedFrame\n"
    "    .def CallOnLimitProbedFrame; .scl 2; .type 32; .endef\n"
    "    .seh_proc CallOnLimitProbedFrame\n"
    "CallOnLimitProbedFrame:\n"
    "    pushq %rbp\n            .seh_pushreg %rbp\n"
    "    movq  %rsp, %rbp\n      .seh_setframe %rbp, 0\n"
    "    .seh_endprologue\n"
    "    andq  $-16, %rcx\n"
    "    movq  %rcx, %r10\n"
    "    andq  $-4096, %r10\n"       // the lowest page of the frame
    "    movq  %gs:0x10, %r11\n"     // the recorded stack limit
    "1:  cmpq  %r10, %r11\n"
    "    jbe   2f\n"
    "    leaq  -4096(%r11), %r11\n"
    "    movb  $0, (%r11)\n"
    "    jmp   1b\n"
    "2:  movq  %rcx, %rsp\n"
    "    subq  $32, %rsp\n"          // home space
    "    movq  %r8, %rcx\n"
    "    call  *%rdx\n"
    "    movq  %rbp, %rsp\n"
    "    popq  %rbp\n"
    "    ret\n"
    "    .seh_endproc\n");
#endif

// The first exception a thread saw since the test last asked, seen by a
// vectored handler, which comes before every frame's handler and passes
// each exception on to them.
DWORD g_watchedThread = 0;
volatile LONG g_firstException = 0;

LONG CALLBACK NoteFirstException(EXCEPTION_POINTERS *exception)
{
    if (GetCurrentThreadId() == g_watchedThread)
        InterlockedCompareExchange(&g_firstException, (LONG)exception->ExceptionRecord->ExceptionCode, 0);
    return EXCEPTION_CONTINUE_SEARCH;
}

// A thread whose stack is about to run out, in rounds. In each, it makes
// calls a little deeper each time, each from below an alloca of `depth`
// bytes, until one fails; then, back at the top, one more. The second round
// (on x64) starts below a frame of several pages that a limit-trusting probe
// made across the guard page that the first round's overflow put back.
struct OverflowingThread {
    LogDataToDiskProc log;
    const char *path;
    struct Round {
        bool failed;          // a call failed
        DWORD error;          // ... with this code
        DWORD exception;      // the first exception of the round
        bool limitAboveGuard; // afterwards, the recorded limit right above the guard page
        BOOL callAfter;       // the call made back at the top
    } rounds[3];
    Round *round;

    static __attribute__((noinline)) BOOL CallAt(OverflowingThread *thread, size_t depth, DWORD *error)
    {
        volatile char *room = (volatile char *)alloca(depth + 1);
        room[0] = 0;
        BOOL result = thread->log(thread->path, "block", 5, "H", 1, error);
        room[0] = 1;   // the alloca stays in use until the call is back
        return result;
    }

    void Descend(size_t from, size_t to)
    {
        g_firstException = 0;
        for (size_t depth = from; depth < to; depth += 256) {
            DWORD error = 12345;
            if (!CallAt(this, depth, &error)) {
                round->failed = true;
                round->error = error;
                break;
            }
        }
        round->exception = (DWORD)g_firstException;
    }

    static void DescendFromHere(void *context)
    {
        ((OverflowingThread *)context)->Descend(0, 32 * 1024);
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
            thread->round = &round;
            char *guard = GuardPageOfStack((const void *)&top);
#ifdef _WIN64
            if (&round == &thread->rounds[1] && guard != NULL) {
                // Just below the guard, whose page the frame covers: a probe
                // that starts at a limit left at the stack's bottom touches
                // nothing, and the guard stays behind, unseen.
                CallOnLimitProbedFrame(guard - 64, DescendFromHere, thread);
            } else
#endif
            {
                // From well clear of the end (a call needs far less than
                // 64 KiB) to where the thread's own frames would reach the
                // last pages.
                thread->Descend(room - 64 * 1024, room - 8 * 1024);
            }
            guard = GuardPageOfStack((const void *)&top);
            round.limitAboveGuard = guard != NULL && RecordedStackLimit() == guard + kPage;
            DWORD error = 12345;
            round.callAfter = thread->log(thread->path, "after", 5, "H", 1, &error) && error == 0;
        }
        return 0;
    }
};

// A call that runs out of stack comes back as FALSE with errorCode 0, the
// file closed and the lock free, and the thread goes on: a call from higher
// up goes through, and its stack has a guard page again, with the thread's
// recorded stack limit right above it, so that the next overflow is a stack
// overflow again, caught the same way. Also after a frame whose stack probe
// trusts that limit (x64 code of other compilers) has stepped across the
// guard: the probe, starting at the limit, hits the guard and moves it down
// below the frame, instead of leaving it behind for the thread to run past
// into the end of its stack. The thread's stack is a reservation of 256 KiB
// (Wine makes it 1 MiB); it steps deeper by 256 bytes, so that the first
// call that fails is one that has just run out.
TEST_F(CallTest, StackOverflowInsideACallIsCaughtAndTheThreadGoesOn)
{
    std::string path = Path("overflow.log");
    LockWatch lock(path);
    OverflowingThread run = {logDataToDisk_, path.c_str(), {}, NULL};
    void *watch = AddVectoredExceptionHandler(1, NoteFirstException);
    ASSERT_NE(nullptr, watch);
    HANDLE thread = CreateThread(NULL, 256 * 1024, OverflowingThread::Run, &run,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, &g_watchedThread);
    ASSERT_NE(nullptr, thread);
    ResumeThread(thread);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(thread, 120000));
    RemoveVectoredExceptionHandler(watch);
    DWORD exitCode = ~0u;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    EXPECT_EQ(0u, exitCode);
    for (const OverflowingThread::Round &round : run.rounds) {
        SCOPED_TRACE("round " + std::to_string(&round - run.rounds));
        EXPECT_TRUE(round.failed) << "no call ran out of stack, or the thread ended first";
        EXPECT_EQ(0u, round.error);
        EXPECT_EQ((DWORD)EXCEPTION_STACK_OVERFLOW, round.exception);
        EXPECT_TRUE(round.limitAboveGuard);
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

// TestHelper.cpp - a second process for the lock tests.
//
//   TestHelper hold NAME MS EVENT   own mutex NAME, set event EVENT, hold it MS ms
//   TestHelper abandon NAME         own mutex NAME and exit without releasing it
//   TestHelper write PATH WRITER THREADS COUNT LIMIT [GATE]
//                                   THREADS threads each log COUNT tagged blocks
//                                   to PATH at LIMIT MiB; the exit code is the
//                                   number of calls that failed. With GATE, the
//                                   writers of several processes start together:
//                                   each releases semaphore GATE-ready once its
//                                   DLL is loaded, then waits for event
//                                   GATE-start
//   TestHelper fault-outside PATH   a handler of the program's own (its top-level
//                                   filter, exit 42), a call that faults inside
//                                   (caught), a call that succeeds, then a fault
//                                   outside any call
//   TestHelper fault-beside PATH    the same handler; one thread keeps calling
//                                   while another faults outside the call
//   TestHelper soak PATH MAPPING SLOT
//                                   a writer of the crash soak: logs tagged
//                                   blocks to PATH until told to stop, counting
//                                   in the SoakFigures of the file mapping
//                                   MAPPING as writer SLOT

#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>

#include "SoakFigures.h"

namespace {

struct WriterArgs {
    LogDataToDiskProc logDataToDisk;
    const char *path;
    unsigned writer;
    unsigned count;
    DWORD limit;
    volatile LONG *failures;
};

DWORD WINAPI WriteBlocks(void *context)
{
    WriterArgs *args = (WriterArgs *)context;
    for (unsigned number = 0; number < args->count; ++number) {
        std::string block = TaggedBlock(args->writer, number, 500 + (number * 7919 + args->writer * 131) % 4000);
        DWORD error = 0;
        if (!args->logDataToDisk(args->path, block.data(), (DWORD)block.size(), "CONCURRENT\r\n",
                                 args->limit, &error)) {
            fprintf(stderr, "writer %u block %u: error %lu\n", args->writer, number, error);
            InterlockedIncrement(args->failures);
        }
    }
    return 0;
}

bool PassGate(const std::string &gate)
{
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (gate + "-ready").c_str());
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, (gate + "-start").c_str());
    bool passed = ready != NULL && start != NULL && ReleaseSemaphore(ready, 1, NULL) &&
                  WaitForSingleObject(start, 60000) == WAIT_OBJECT_0;
    if (ready != NULL)
        CloseHandle(ready);
    if (start != NULL)
        CloseHandle(start);
    return passed;
}

int Write(const char *path, unsigned writer, unsigned threads, unsigned count, DWORD limit,
          const char *gate)
{
    LogDataToDiskProc proc = LoadLogDataToDisk();
    if (proc == nullptr)
        return 100;
    if (gate != nullptr && !PassGate(gate))
        return 101;
    volatile LONG failures = 0;
    WriterArgs args[16];
    HANDLE handles[16];
    if (threads > 16)
        threads = 16;
    for (unsigned t = 0; t < threads; ++t) {
        args[t] = {proc, path, writer * 16 + t, count, limit, &failures};
        handles[t] = CreateThread(NULL, 0, WriteBlocks, &args[t], 0, NULL);
    }
    WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
    for (unsigned t = 0; t < threads; ++t)
        CloseHandle(handles[t]);
    return (int)failures;
}

// Blocks of 0.1 to 16 KiB at a limit of 1 MiB, as natively.
int Soak(const char *path, const char *mapping, unsigned slot)
{
    LogDataToDiskProc proc = LoadLogDataToDisk();
    HANDLE shared = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, mapping);
    SoakFigures *figures =
        shared != NULL ? (SoakFigures *)MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SoakFigures)) : nullptr;
    if (proc == nullptr || figures == nullptr)
        return 100;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    unsigned seed = GetCurrentProcessId();
    for (unsigned number = 0; !__atomic_load_n(&figures->stop, __ATOMIC_ACQUIRE); ++number) {
        seed = seed * 1103515245u + 12345u;
        std::string block = TaggedBlock(slot, number, 100 + (seed >> 8) % 16000);
        DWORD error = 0;
        QueryPerformanceCounter(&start);
        BOOL done = proc(path, block.data(), (DWORD)block.size(), "CONCURRENT\r\n", 1, &error);
        QueryPerformanceCounter(&end);
        RecordSoakCall(figures, slot, done, error,
                       (uint32_t)((end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart));
    }
    return 0;
}

LONG WINAPI ProgramHandler(EXCEPTION_POINTERS *exception)
{
    ExitProcess(exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? 42 : 43);
}

volatile LONG g_stopCalling = 0;

DWORD WINAPI KeepCalling(void *path)
{
    LogDataToDiskProc proc = LoadLogDataToDisk();
    while (!g_stopCalling) {
        DWORD error = 0;
        proc((const char *)path, "block", 5, "H", 1, &error);
    }
    return 0;
}

int FaultOutside(const char *path, bool beside)
{
    LogDataToDiskProc proc = LoadLogDataToDisk();
    if (proc == nullptr)
        return 100;
    SetUnhandledExceptionFilter(ProgramHandler);
    DWORD error = 12345;
    if (proc(path, "block", 5, (const char *)NoAccessPage(), 1, &error) || error != 0)
        return 4;
    if (!proc(path, "block", 5, "H", 1, &error))
        return 5;
    if (beside) {
        HANDLE caller = CreateThread(NULL, 0, KeepCalling, (void *)path, 0, NULL);
        Sleep(20);
        *(volatile char *)NoAccessPage() = 1;
        InterlockedExchange(&g_stopCalling, 1);
        WaitForSingleObject(caller, INFINITE);
        return 6;
    }
    *(volatile char *)NoAccessPage() = 1;
    return 7;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 5) {
        HANDLE mutex = CreateMutexA(NULL, FALSE, argv[2]);
        if (mutex == NULL || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
            return 1;
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[4]);
        SetEvent(ready);
        Sleep((DWORD)strtoul(argv[3], NULL, 10));
        ReleaseMutex(mutex);
        return 0;
    }
    if (mode == "abandon" && argc == 3) {
        HANDLE mutex = CreateMutexA(NULL, FALSE, argv[2]);
        if (mutex == NULL || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
            return 1;
        ExitProcess(0);   // still the owner
    }
    if (mode == "soak" && argc == 5)
        return Soak(argv[2], argv[3], (unsigned)atoi(argv[4]));
    if (mode == "write" && (argc == 7 || argc == 8))
        return Write(argv[2], (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]),
                     (unsigned)atoi(argv[5]), (DWORD)atoi(argv[6]), argc == 8 ? argv[7] : nullptr);
    if ((mode == "fault-outside" || mode == "fault-beside") && argc == 3)
        return FaultOutside(argv[2], mode == "fault-beside");
    fprintf(stderr, "TestHelper: bad arguments\n");
    return 2;
}

// TraceScenario.cpp - sets up one situation and makes one LogDataToDisk call
// in it, for the call-trace test (tests/trace_calls.py), which runs this
// program under Wine's relay tracing and compares the system calls made from
// inside the DLL with the expected ones.
//
//   TraceScenario SCENARIO     runs it in a scratch directory of its own
//
// Standard output carries what the driver needs to pick the DLL's calls out
// of the relay lines, then the outcome of each call:
//
//   module BASE END            the DLL's image, [BASE, END), in hex
//   machine TYPE               its machine type, in hex (14c x86, 8664 x64)
//   thread TID                 the thread that makes the calls, in hex
//   import DLL FUNCTION        each function the DLL imports, by name
//   bind NAME ADDRESS          an address the calls should pass on, in hex:
//                              the caller's block and header
//   call N RESULT ERROR        after each LogDataToDisk call
//
// Everything the program itself does (preparing files, holding the file or
// its lock) comes from its own code, so it shows in the relay output with
// return addresses outside the DLL.

#include "TestSupport.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

LogDataToDiskProc g_log = nullptr;
unsigned g_calls = 0;

void Call(const char *path, const void *data, DWORD size, const char *header, DWORD limitMB)
{
    printf("bind block %08" PRIxPTR "\n", (uintptr_t)data);
    printf("bind header %08" PRIxPTR "\n", (uintptr_t)header);
    DWORD error = 12345;
    BOOL result = g_log(path, data, size, header, limitMB, &error);
    printf("call %u %d %lu\n", g_calls++, result ? 1 : 0, error);
    fflush(stdout);
}

// A log whose control record says W, and `size` bytes in all.
void WriteLog(const char *path, uint32_t w, size_t size)
{
    std::string bytes(size, 'x');
    bytes.replace(0, 12, std::string("BEG\0\0\0\0END\r\n", 12));
    for (int i = 0; i < 4; ++i)
        bytes[3 + i] = (char)(w >> (8 * i));
    WriteWholeFile(path, bytes);
}

const std::string kBlock16 = "0123456789abcdef";

int Run(const std::string &scenario)
{
    if (scenario == "fresh-header") {
        // Neither the file nor its directories exist.
        Call("fresh-header\\new\\tw.log", kBlock16.data(), 16, "HEADER\r\n", 1);
    } else if (scenario == "fresh-plain") {
        // An empty file that exists: no directories to make, no header.
        CreateDirectoryA("fresh-plain", NULL);
        WriteWholeFile("fresh-plain\\tw.log", "");
        Call("fresh-plain\\tw.log", kBlock16.data(), 16, "", 1);
    } else if (scenario == "continue") {
        // A bare file name; the header is passed but not due.
        WriteLog("continue.log", 100, 137);
        std::string block(1000, 'c');
        Call("continue.log", block.data(), 1000, "HEADER\r\n", 1);
    } else if (scenario == "wrap-header") {
        // 1047576 + 2000 + 40 is past 1 MiB.
        CreateDirectoryA("wrap-header", NULL);
        WriteLog("wrap-header\\tw.log", 1048576 - 1000, 1048576 - 963);
        std::string block(2000, 'w');
        Call("wrap-header\\tw.log", block.data(), 2000, "HEADER\r\n", 1);
    } else if (scenario == "bad-arguments") {
        std::string tooLong(360, 'a');
        Call("bad.log", NULL, 16, NULL, 1);
        Call(NULL, kBlock16.data(), 16, NULL, 1);
        Call("bad.log", kBlock16.data(), 0, NULL, 1);
        Call("bad.log", kBlock16.data(), 16, NULL, 0);
        Call("", kBlock16.data(), 16, NULL, 1);
        Call(tooLong.c_str(), kBlock16.data(), 16, NULL, 1);
    } else if (scenario == "open-fails") {
        // Held open by this program without sharing: the open fails with 32.
        CreateDirectoryA("open-fails", NULL);
        WriteWholeFile("open-fails\\tw.log", "");
        HANDLE held = CreateFileA("open-fails\\tw.log", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (held == INVALID_HANDLE_VALUE)
            return 3;
        Call("open-fails\\tw.log", kBlock16.data(), 16, NULL, 1);
        CloseHandle(held);
    } else if (scenario == "not-a-file") {
        // A pipe at the path, with instances to spare (Wine's
        // SetFileAttributesA connects to one too): the open succeeds, and
        // the type of what it opened ends the call.
        const char *path = "\\\\.\\pipe\\tw-trace-not-a-file";
        HANDLE servers[3];
        for (HANDLE &server : servers)
            server = CreateNamedPipeA(path, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, NULL);
        Call(path, kBlock16.data(), 16, NULL, 1);
        for (HANDLE server : servers)
            CloseHandle(server);
    } else if (scenario == "lock-timeout") {
        // A second process holds the lock past the call's minute. The lock
        // is named after the path as written, relative here.
        const char *path = "lock-timeout\\tw.log";
        const std::string ready = "tw-trace-lock-holder-ready";
        HANDLE event = CreateEventA(NULL, TRUE, FALSE, ready.c_str());
        HANDLE holder = StartHelper("hold \"" + LockNameOf(path) + "\" 90000 " + ready);
        if (holder == NULL || WaitForSingleObject(event, 30000) != WAIT_OBJECT_0)
            return 3;
        Call(path, kBlock16.data(), 16, NULL, 1);
        TerminateProcess(holder, 0);
        CloseHandle(holder);
        CloseHandle(event);
    } else {
        fprintf(stderr, "TraceScenario: unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: TraceScenario SCENARIO\n");
        return 2;
    }
    std::string scenario = argv[1];

    std::string dll = ProgramDirectory() + "Tarnwheel.dll";
    HMODULE module = LoadLibraryA(dll.c_str());
    if (module == NULL) {
        fprintf(stderr, "TraceScenario: cannot load %s: %lu\n", dll.c_str(), GetLastError());
        return 4;
    }
    g_log = (LogDataToDiskProc)(void *)GetProcAddress(module, "LogDataToDisk");
    if (g_log == nullptr)
        return 4;
    const unsigned char *base = (const unsigned char *)module;
    // Built for the DLL's processor: the headers are its kind, PE32 or PE32+.
    const IMAGE_NT_HEADERS *headers =
        (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    printf("module %08" PRIxPTR " %08" PRIxPTR "\n", (uintptr_t)base,
           (uintptr_t)(base + headers->OptionalHeader.SizeOfImage));
    printf("machine %x\n", (unsigned)headers->FileHeader.Machine);
    printf("thread %04lx\n", GetCurrentThreadId());
    // The relay trace misses what Wine leaves out of it by default (SetLastError,
    // critical sections, ...); the import table shows any such call all the same.
    const IMAGE_DATA_DIRECTORY &imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports.VirtualAddress);
         imports.Size != 0 && d->Name != 0; ++d) {
        const IMAGE_THUNK_DATA *names =
            (const IMAGE_THUNK_DATA *)(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                printf("import %s #%u\n", (const char *)(base + d->Name),
                       (unsigned)IMAGE_ORDINAL(names->u1.Ordinal));
            else
                printf("import %s %s\n", (const char *)(base + d->Name),
                       ((const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))->Name);
        }
    }

    // A scratch directory of the scenario's own, so that the relative paths
    // above name nothing left from an earlier run.
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string directory = std::string(temp) + "tw-trace-" + scenario;
    RemoveTree(directory);
    if (!CreateDirectoryA(directory.c_str(), NULL) || !SetCurrentDirectoryA(directory.c_str())) {
        fprintf(stderr, "TraceScenario: cannot use %s\n", directory.c_str());
        return 3;
    }
    fflush(stdout);
    int result = Run(scenario);
    SetCurrentDirectoryA(temp);
    RemoveTree(directory);
    return result;
}

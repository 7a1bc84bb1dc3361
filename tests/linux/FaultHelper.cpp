// FaultHelper.cpp - a process of its own for each way a fault outside the
// call can happen once libtarnwheel.so has installed its handler.
//
//   FaultHelper chained PATH       a handler of the program's, then a call that
//                                  faults inside (caught), then a fault outside:
//                                  the program's handler must see it (exit 42)
//   FaultHelper default PATH       the same without a handler of the program's:
//                                  the process must die of SIGSEGV
//   FaultHelper other-thread PATH  a handler of the program's; one thread faults
//                                  while another is inside a call (exit 42)

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Tarnwheel.h"

static void ProgramHandler(int)
{
    _exit(42);
}

static void FaultHere(void *page)
{
    *(volatile char *)page = 1;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    const char *path = argv[2];
    void *module = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW);
    if (module == nullptr)
        return 3;
    LogDataToDiskProc logDataToDisk = (LogDataToDiskProc)dlsym(module, "LogDataToDisk");
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (mode == "chained" || mode == "other-thread") {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = ProgramHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }

    // A fault inside a call: caught, and the handler is in place from now on.
    DWORD error = 0;
    if (logDataToDisk(path, "block", 5, (const char *)page, 1, &error) || error != 0)
        return 4;

    if (mode == "other-thread") {
        // One thread keeps calling while another faults outside any call.
        std::atomic<bool> stop(false);
        std::thread caller([&] {
            while (!stop) {
                DWORD e = 0;
                logDataToDisk(path, "block", 5, "H", 1, &e);
            }
        });
        usleep(20000);
        FaultHere(page);
        stop = true;
        caller.join();
        return 5;
    }
    FaultHere(page);
    return 6;
}

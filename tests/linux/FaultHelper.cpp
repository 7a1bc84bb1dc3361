// FaultHelper.cpp - a process of its own for the cases that must not happen
// inside the test program: faults the library's handler must leave alone,
// and calls made under the interposer (Interpose.cpp).
//
//   FaultHelper call PATH            one call on PATH; prints "RESULT ERROR
//                                    LOCK", LOCK "free" when nothing holds
//                                    the file's lock afterwards
//   FaultHelper chained PATH         a handler of the program's, then a call
//                                    that faults inside (caught), then a fault
//                                    outside: the program's handler must see
//                                    it (exit 42)
//   FaultHelper default PATH         the same without a handler of the
//                                    program's: the process must die of SIGSEGV
//   FaultHelper other-thread PATH    one thread faults while another is inside
//                                    a call (exit 42)
//   FaultHelper sent-in-call PATH    SIGSEGV sent with pthread_kill to a thread
//                                    inside a call on PATH, whose lock the test
//                                    holds (exit 42)
//   FaultHelper handler-in-call PATH a signal handler of the program's that
//                                    interrupted a call on PATH faults in its
//                                    own code (exit 42)
//   FaultHelper after-dlclose PATH   a fault after the library was unloaded
//                                    again (exit 42)
//   FaultHelper ignored-sent PATH    SIGSEGV ignored (SIG_IGN), a call that
//                                    faults inside (caught), then SIGSEGV
//                                    sent with kill: still ignored (exit 42)
//   FaultHelper ignored-fault PATH   the same, then a fault outside any call:
//                                    the process must die of SIGSEGV, as a
//                                    fault cannot be ignored

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Tarnwheel.h"

static void *page;

static void ProgramHandler(int)
{
    _exit(42);
}

static void FaultHere(void *address)
{
    *(volatile char *)address = 1;
}

static void FaultInHandler(int)
{
    FaultHere(page);
}

static void Handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    std::string path = argv[2];
    void *module = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW);
    if (module == nullptr)
        return 3;
    LogDataToDiskProc logDataToDisk = (LogDataToDiskProc)dlsym(module, "LogDataToDisk");
    page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    if (mode == "call") {
        DWORD error = 12345;
        BOOL result = logDataToDisk(path.c_str(), "block", 5, "H", 1, &error);
        // Asked through a file of its own: a lock that the call left held in
        // this process shows as well.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x7FFFFFFFFFFFFFFFll;   // the lock byte of docs/linux.md
        lock.l_len = 1;
        int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool free = file < 0 || (fcntl(file, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK);
        printf("%d %u %s\n", result, (unsigned)error, free ? "free" : "held");
        return 0;
    }

    bool ignored = mode == "ignored-sent" || mode == "ignored-fault";
    if (ignored)
        Handle(SIGSEGV, SIG_IGN);
    else if (mode != "default")
        Handle(SIGSEGV, ProgramHandler);

    // A fault inside a call: caught, and the handler is in place from now on.
    // On a path of its own: the test may hold the lock of PATH.
    DWORD error = 0;
    std::string first = path + "-first";
    if (logDataToDisk(first.c_str(), "block", 5, (const char *)page, 1, &error) || error != 0)
        return 4;

    if (mode == "other-thread") {
        // One thread keeps calling while another faults outside any call.
        std::atomic<bool> stop(false);
        std::thread caller([&] {
            while (!stop) {
                DWORD e = 0;
                logDataToDisk(path.c_str(), "block", 5, "H", 1, &e);
            }
        });
        usleep(20000);
        FaultHere(page);
        stop = true;
        caller.join();
        return 5;
    }
    if (mode == "sent-in-call" || mode == "handler-in-call") {
        // The call waits for the lock that the test holds; once it is well
        // inside, its thread gets the signal.
        if (mode == "handler-in-call")
            Handle(SIGUSR1, FaultInHandler);
        std::atomic<bool> calling(false);
        std::thread caller([&] {
            calling = true;
            DWORD e = 0;
            logDataToDisk(path.c_str(), "block", 5, "H", 1, &e);
        });
        while (!calling)
            usleep(1000);
        usleep(200000);
        pthread_kill(caller.native_handle(), mode == "sent-in-call" ? SIGSEGV : SIGUSR1);
        caller.join();
        return 5;
    }
    if (mode == "ignored-sent") {
        kill(getpid(), SIGSEGV);   // delivered before kill returns
        return 42;
    }
    if (mode == "after-dlclose")
        dlclose(module);
    FaultHere(page);
    return 6;
}

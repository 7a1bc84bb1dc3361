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
//                                    holds (under the interposer's gate: exit 42)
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
//   FaultHelper cancel PATH          a thread cancelled while its call on PATH
//                                    stands in its first write, the lock held
//                                    (under the interposer's gate); prints
//                                    "RESULT ERROR LOCK ENDING OPEN": the
//                                    call's outcome, the lock afterwards, how
//                                    the thread ended, and how many
//                                    descriptors of the file are left
//   FaultHelper steady PATH          one call on PATH, then 20 calls that
//                                    continue its log, between two looks
//                                    for the files /tw-steady-begin and
//                                    /tw-steady-end that a system call
//                                    trace shows; prints the failures
//   FaultHelper fork-in-call PATH    a child forked (no exec) while another
//                                    thread's call on PATH stands in its first
//                                    write; prints the child's pid, and the
//                                    helper kills itself with SIGKILL, the
//                                    call unfinished; the child waits until
//                                    it is killed

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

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

// Whether nothing holds the file's lock: asked through a file of its own, so
// that a lock that this very process holds shows as well.
static bool LockIsFree(const std::string &path)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x7FFFFFFFFFFFFFFFll;   // the lock byte of docs/linux.md
    lock.l_len = 1;
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool free = file < 0 || (fcntl(file, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK);
    if (file >= 0)
        close(file);
    return free;
}

// How many descriptors of this process lead to the file at `path`.
static int DescriptorsOf(const std::string &path)
{
    char wanted[PATH_MAX];
    if (realpath(path.c_str(), wanted) == nullptr)
        return -1;
    int count = 0;
    DIR *descriptors = opendir("/proc/self/fd");
    while (struct dirent *entry = descriptors != nullptr ? readdir(descriptors) : nullptr) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, (size_t)length) == wanted)
            ++count;
    }
    if (descriptors != nullptr)
        closedir(descriptors);
    return count;
}

// A call on a thread of its own, stopped at one of the interposer's gates
// (TARNWHEEL_GATE, set here): at its first write to the file, or at its
// first try of a lock that the test holds. `note` says that it stands there,
// a byte on `go` lets it on.
struct GatedCall {
    LogDataToDiskProc logDataToDisk;
    std::string path;
    int note[2];
    int go[2];
    pthread_t thread;
    BOOL result;
    DWORD error;
};

static void *RunGatedCall(void *context)
{
    GatedCall *call = (GatedCall *)context;
    call->result = call->logDataToDisk(call->path.c_str(), "block", 5, "H", 1, &call->error);
    // The thread's first cancellation point after the call.
    pthread_testcancel();
    return nullptr;
}

static bool StartGatedCall(GatedCall *call, const char *point = "write")
{
    call->result = -1;
    call->error = 12345;
    if (pipe(call->note) != 0 || pipe(call->go) != 0)
        return false;
    std::string gate = std::string(point) + ":" + std::to_string(call->note[1]) + ":" + std::to_string(call->go[0]) + ":" + call->path;
    setenv("TARNWHEEL_GATE", gate.c_str(), 1);
    if (pthread_create(&call->thread, nullptr, RunGatedCall, call) != 0)
        return false;
    char byte;
    return read(call->note[0], &byte, 1) == 1;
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
        printf("%d %u %s\n", result, (unsigned)error, LockIsFree(path) ? "free" : "held");
        return 0;
    }

    if (mode == "steady") {
        DWORD error = 0;
        logDataToDisk(path.c_str(), "first", 5, "H", 1, &error);
        access("/tw-steady-begin", F_OK);
        int failures = 0;
        for (int call = 0; call < 20; ++call)
            failures += !logDataToDisk(path.c_str(), "0123456789abcdef", 16, "H", 1, &error);
        access("/tw-steady-end", F_OK);
        printf("%d\n", failures);
        return 0;
    }
    if (mode == "cancel") {
        GatedCall call = {logDataToDisk, path, {-1, -1}, {-1, -1}, {}, 0, 0};
        if (!StartGatedCall(&call))
            return 7;
        pthread_cancel(call.thread);
        if (write(call.go[1], "g", 1) != 1)
            return 8;
        void *ending = nullptr;
        pthread_join(call.thread, &ending);
        printf("%d %u %s %s %d\n", call.result, (unsigned)call.error, LockIsFree(path) ? "free" : "held",
               ending == PTHREAD_CANCELED ? "cancelled" : "returned", DescriptorsOf(path));
        return 0;
    }
    if (mode == "fork-in-call") {
        GatedCall call = {logDataToDisk, path, {-1, -1}, {-1, -1}, {}, 0, 0};
        if (!StartGatedCall(&call))
            return 7;
        pid_t child = fork();
        if (child == 0) {
            close(1);
            for (;;)
                pause();
        }
        printf("%d\n", (int)child);
        fflush(stdout);
        kill(getpid(), SIGKILL);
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
        // One thread stands inside a call, in its first write, while another
        // faults outside any call.
        GatedCall call = {logDataToDisk, path, {-1, -1}, {-1, -1}, {}, 0, 0};
        if (!StartGatedCall(&call))
            return 7;
        FaultHere(page);
        return 5;
    }
    if (mode == "sent-in-call" || mode == "handler-in-call") {
        // The call finds the lock that the test holds and stands at the gate,
        // inside the call, about to wait; there its thread gets the signal.
        if (mode == "handler-in-call")
            Handle(SIGUSR1, FaultInHandler);
        GatedCall call = {logDataToDisk, path, {-1, -1}, {-1, -1}, {}, 0, 0};
        if (!StartGatedCall(&call, "missed"))
            return 7;
        pthread_kill(call.thread, mode == "sent-in-call" ? SIGSEGV : SIGUSR1);
        pthread_join(call.thread, nullptr);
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

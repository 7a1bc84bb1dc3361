// Interpose.cpp - a library that a helper process preloads (LD_PRELOAD) to
// make the system fail where a test needs it to, inside the real library:
//
//   TARNWHEEL_KILL_IN_WRITE=PATH          the process kills itself (SIGKILL)
//                                         at its first write to the file
//                                         PATH: a writer dying inside a call,
//                                         holding the lock
//   TARNWHEEL_FAIL_CLOSE=PATH             a close of a descriptor open on
//                                         PATH closes it and then fails with
//                                         EIO, as a file system does that
//                                         reports a deferred write error at
//                                         close (NFS, FUSE)
//
// Built without the sanitizers: it stands between the library and the C
// library, and only passes calls on.

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

template <typename Function>
static Function Next(const char *name)
{
    return (Function)dlsym(RTLD_NEXT, name);
}

// Whether `descriptor` is open on the file `path` names.
static bool IsOpenOn(int descriptor, const char *path)
{
    char link[32], target[PATH_MAX], wanted[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0 || realpath(path, wanted) == NULL)
        return false;
    target[length] = '\0';
    return strcmp(target, wanted) == 0;
}

extern "C" ssize_t write(int descriptor, const void *buffer, size_t count)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    const char *killIn = getenv("TARNWHEEL_KILL_IN_WRITE");
    if (killIn != NULL && IsOpenOn(descriptor, killIn))
        kill(getpid(), SIGKILL);
    return next(descriptor, buffer, count);
}

extern "C" int close(int descriptor)
{
    static auto next = Next<int (*)(int)>("close");
    const char *failing = getenv("TARNWHEEL_FAIL_CLOSE");
    bool fail = failing != NULL && IsOpenOn(descriptor, failing);
    int result = next(descriptor);
    if (result == 0 && fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

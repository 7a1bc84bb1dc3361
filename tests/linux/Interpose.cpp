// Interpose.cpp - a library that a helper process preloads (LD_PRELOAD) to
// make the system fail where a test needs it to, inside the real library:
//
//   TARNWHEEL_KILL_IN=pthread_mutex_init  the process kills itself (SIGKILL)
//                                         as it sets up a process-shared
//                                         mutex: a writer dying half-way
//                                         through making a lock object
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
#include <pthread.h>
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

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attributes)
{
    static auto next = Next<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)>("pthread_mutex_init");
    const char *killIn = getenv("TARNWHEEL_KILL_IN");
    int shared = PTHREAD_PROCESS_PRIVATE;
    if (attributes != NULL)
        pthread_mutexattr_getpshared(attributes, &shared);
    if (killIn != NULL && strcmp(killIn, "pthread_mutex_init") == 0 && shared == PTHREAD_PROCESS_SHARED)
        kill(getpid(), SIGKILL);
    return next(mutex, attributes);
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

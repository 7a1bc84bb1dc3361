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
//   TARNWHEEL_GATE=POINT:NOTE:GO:PATH     once, at POINT on the file PATH,
//                                         the call stops: it writes a byte
//                                         to descriptor NOTE and goes on
//                                         when one comes on descriptor GO.
//                                         POINT "write": the first write to
//                                         PATH, with the lock held; "missed":
//                                         the first try of PATH's lock that
//                                         finds it held, the call about to
//                                         wait
//
// Built without the sanitizers: it stands between the library and the C
// library, and only passes calls on.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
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

// The gate of TARNWHEEL_GATE at `point`, if it is set for `descriptor`'s
// file and has not been passed yet.
static void Gate(const char *point, int descriptor)
{
    static bool passed = false;
    const char *gate = getenv("TARNWHEEL_GATE");
    size_t length = strlen(point);
    if (passed || gate == NULL || strncmp(gate, point, length) != 0 || gate[length] != ':')
        return;
    int note = -1, go = -1, offset = 0;
    if (sscanf(gate + length, ":%d:%d:%n", &note, &go, &offset) != 2 || offset == 0 ||
        !IsOpenOn(descriptor, gate + length + offset))
        return;
    passed = true;
    static auto realWrite = Next<ssize_t (*)(int, const void *, size_t)>("write");
    char byte = 'g';
    if (realWrite(note, &byte, 1) != 1)
        abort();
    while (read(go, &byte, 1) < 0 && errno == EINTR) {
    }
}

// What every write to a file does first.
static void BeforeWrite(int descriptor)
{
    const char *killIn = getenv("TARNWHEEL_KILL_IN_WRITE");
    if (killIn != NULL && IsOpenOn(descriptor, killIn))
        kill(getpid(), SIGKILL);
    Gate("write", descriptor);
}

extern "C" ssize_t write(int descriptor, const void *buffer, size_t count)
{
    static auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
    BeforeWrite(descriptor);
    return next(descriptor, buffer, count);
}

extern "C" ssize_t pwritev(int descriptor, const struct iovec *pieces, int count, off_t offset)
{
    static auto next = Next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
    BeforeWrite(descriptor);
    return next(descriptor, pieces, count, offset);
}

extern "C" ssize_t pwritev64(int descriptor, const struct iovec *pieces, int count, off_t offset)
{
    return pwritev(descriptor, pieces, count, offset);
}

// After a try of the lock. The argument is a pointer for every command the
// library gives, and passed on as it came for any other.
static int AfterFcntl(int descriptor, int command, void *argument, int result)
{
    if (result != 0 && command == F_OFD_SETLK && (errno == EAGAIN || errno == EACCES) &&
        ((struct flock *)argument)->l_type == F_WRLCK) {
        int error = errno;
        Gate("missed", descriptor);
        errno = error;
    }
    return result;
}

extern "C" int fcntl(int descriptor, int command, ...)
{
    static auto next = Next<int (*)(int, int, ...)>("fcntl");
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return AfterFcntl(descriptor, command, argument, next(descriptor, command, argument));
}

// The same function in the C library, under the name of 64-bit offsets.
extern "C" int fcntl64(int descriptor, int command, ...) __attribute__((alias("fcntl")));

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

// NamedMutex.cpp - a named mutex shared by processes, as CreateMutexA and
// WaitForSingleObject give it on Windows.
//
// The name selects a POSIX shared memory object, /dev/shm/tarnwheel.<name>,
// that holds one process-shared, robust, recursive pthread mutex. Robust, so
// that an owner that dies holding it is noticed (EOWNERDEAD) and reported as
// WAIT_ABANDONED, with the waiter as the new owner; recursive, because a
// Windows mutex may be waited for again by the thread that owns it.
//
// The objects are never removed: a process closing the last handle it has
// cannot know that no other process is about to open the name or is waiting
// on the mutex, and removing it then would give those two different mutexes.
// One small object stays per name, that is per log path.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "LayerInternal.h"

// The states of the shared object. Its memory starts zero-filled: the first
// opener to move it from fresh to initialising sets up the mutex, and
// everyone else waits for ready before touching it.
enum { kFresh = 0, kInitialising = 1, kReady = 2 };

struct SharedMutex {
    uint32_t state;
    pthread_mutex_t mutex;
};

static const char kNamePrefix[] = "/tarnwheel.";
enum { kNameMax = 255 };   // NAME_MAX for the part after the leading slash

// "/tarnwheel." and the name, with '%' and '/' written as %25 and %2F: a
// slash may not stand in the name beyond the leading one, and the escape
// keeps different names different. False when the result exceeds NAME_MAX.
static bool BuildObjectName(const char *name, char objectName[kNameMax + 2])
{
    static const char kHex[] = "0123456789ABCDEF";
    int length = 0;
    for (const char *p = kNamePrefix; *p != '\0'; ++p)
        objectName[length++] = *p;
    for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; ++p) {
        bool escape = *p == '/' || *p == '%';
        if (length + (escape ? 3 : 1) > kNameMax + 1)
            return false;
        if (escape) {
            objectName[length++] = '%';
            objectName[length++] = kHex[*p >> 4];
            objectName[length++] = kHex[*p & 15];
        } else {
            objectName[length++] = (char)*p;
        }
    }
    objectName[length] = '\0';
    return true;
}

static int InitialiseMutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error != 0)
        return error;
    error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (error == 0)
        error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (error == 0)
        error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0)
        error = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error;
}

HANDLE CreateMutexA(SECURITY_ATTRIBUTES *attributes, BOOL initialOwner, const char *name)
{
    if (attributes != NULL || initialOwner || name == NULL) {
        SetLayerError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    char objectName[kNameMax + 2];
    if (!BuildObjectName(name, objectName)) {
        SetLayerError(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }

    // Everyone creates-or-opens and sizes the object: growing it from 0 fills
    // it with zeros, sizing it again to the same length changes nothing, so
    // no opener ever maps a part of the object that is not there yet.
    int descriptor = shm_open(objectName, O_RDWR | O_CREAT, 0666);
    if (descriptor < 0) {
        SetLayerError(WindowsErrorOfCreate(errno));
        return NULL;
    }
    if (ftruncate(descriptor, sizeof(SharedMutex)) != 0) {
        DWORD error = WindowsErrorOf(errno);
        close(descriptor);
        SetLayerError(error);
        return NULL;
    }
    void *mapping = mmap(NULL, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED,
                         descriptor, 0);
    DWORD mapError = mapping == MAP_FAILED ? WindowsErrorOf(errno) : ERROR_SUCCESS;
    close(descriptor);
    if (mapping == MAP_FAILED) {
        SetLayerError(mapError);
        return NULL;
    }

    SharedMutex *shared = (SharedMutex *)mapping;
    uint32_t expected = kFresh;
    if (__atomic_compare_exchange_n(&shared->state, &expected, kInitialising, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
        int error = InitialiseMutex(&shared->mutex);
        if (error != 0) {
            __atomic_store_n(&shared->state, kFresh, __ATOMIC_RELEASE);
            munmap(mapping, sizeof(SharedMutex));
            SetLayerError(WindowsErrorOf(error));
            return NULL;
        }
        __atomic_store_n(&shared->state, kReady, __ATOMIC_RELEASE);
    }
    return (HANDLE)shared;
}

static void AddMilliseconds(struct timespec *time, DWORD milliseconds)
{
    time->tv_sec += milliseconds / 1000;
    time->tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (time->tv_nsec >= 1000000000L) {
        time->tv_sec += 1;
        time->tv_nsec -= 1000000000L;
    }
}

static bool IsPast(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec ||
           (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (!IsMutexHandle(handle)) {
        SetLayerError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    SharedMutex *shared = (SharedMutex *)handle;

    // The bound is taken on the monotonic clock, so that setting the time of
    // day neither cuts the wait short nor stretches it.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    AddMilliseconds(&deadline, milliseconds);

    // Another opener may still be setting the mutex up; it is a matter of
    // microseconds, but the wait stays within its bound all the same.
    while (__atomic_load_n(&shared->state, __ATOMIC_ACQUIRE) != kReady) {
        if (milliseconds != INFINITE && IsPast(&deadline))
            return WAIT_TIMEOUT;
        struct timespec pause = {0, 1000000L};
        nanosleep(&pause, NULL);
    }

    int result = milliseconds == INFINITE
                     ? pthread_mutex_lock(&shared->mutex)
                     : pthread_mutex_clocklock(&shared->mutex, CLOCK_MONOTONIC, &deadline);
    switch (result) {
    case 0:
        return WAIT_OBJECT_0;
    case EOWNERDEAD:
        // Owned now, after an owner that died holding it. Marked consistent
        // so that it goes on as an ordinary mutex once released; whatever the
        // dead owner was doing is for the caller to judge.
        pthread_mutex_consistent(&shared->mutex);
        return WAIT_ABANDONED;
    case ETIMEDOUT:
        return WAIT_TIMEOUT;
    default:
        SetLayerError(WindowsErrorOf(result));
        return WAIT_FAILED;
    }
}

BOOL ReleaseMutex(HANDLE mutex)
{
    if (!IsMutexHandle(mutex)) {
        SetLayerError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SharedMutex *shared = (SharedMutex *)mutex;
    if (__atomic_load_n(&shared->state, __ATOMIC_ACQUIRE) != kReady) {
        SetLayerError(ERROR_NOT_OWNER);
        return FALSE;
    }
    int error = pthread_mutex_unlock(&shared->mutex);
    if (error != 0) {
        SetLayerError(error == EPERM ? ERROR_NOT_OWNER : WindowsErrorOf(error));
        return FALSE;
    }
    return TRUE;
}

BOOL CloseMutexHandle(HANDLE mutex)
{
    if (munmap(mutex, sizeof(SharedMutex)) != 0) {
        SetLayerError(WindowsErrorOf(errno));
        return FALSE;
    }
    return TRUE;
}

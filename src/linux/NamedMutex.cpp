// NamedMutex.cpp - a named mutex shared by processes, as CreateMutexA and
// WaitForSingleObject give it on Windows.
//
// The name selects a file of the shared memory file system,
// /dev/shm/tarnwheel.<name> (where shm_open keeps its objects), that holds one
// process-shared, robust, recursive pthread mutex. Robust, so that an owner
// that dies holding it is noticed (EOWNERDEAD) and reported as WAIT_ABANDONED,
// with the waiter as the new owner; recursive, because a Windows mutex may be
// waited for again by the thread that owns it.
//
// An object is whole before it has a name. It is made as an unnamed file
// (O_TMPFILE), sized, its mutex set up and marked ready, its permissions set,
// and only then linked under its name; the link fails when another opener
// linked one first, and that one is used instead. So whatever instant a maker
// dies at, the name is either free, for the next opener to make, or names a
// whole object, and a maker that dies leaves nothing behind. Whatever else
// stands under the name (another size, not marked ready, not a regular file)
// was not made here, and is refused with ERROR_INVALID_HANDLE, as Windows
// refuses a name that an object of another kind holds.
//
// The objects are never removed: a process closing the last handle it has
// cannot know that no other process is about to open the name or is waiting
// on the mutex, and removing it then would give those two different mutexes.
// One small object stays per name, that is per log path.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "LayerInternal.h"

// Set before an object gets its name, and never changed after. It is the
// value of the objects that earlier versions of this layer made in place,
// which are whole once they say so, and work with this one.
enum { kReady = 2 };

struct SharedMutex {
    uint32_t state;
    pthread_mutex_t mutex;
};

static const char kObjectDirectory[] = "/dev/shm";
static const char kNamePrefix[] = "/dev/shm/tarnwheel.";
enum { kNameMax = 255 };   // NAME_MAX, for the part after the directory
enum { kObjectPathSize = sizeof kObjectDirectory + kNameMax + 1 };

// "/dev/shm/tarnwheel." and the name, with '%' and '/' written as %25 and
// %2F: a slash may not stand in a file name, and the escape keeps different
// names different. False when the file name would exceed NAME_MAX.
static bool BuildObjectPath(const char *name, char path[kObjectPathSize])
{
    static const char kHex[] = "0123456789ABCDEF";
    const int limit = (int)sizeof kObjectDirectory + kNameMax;   // directory, slash, name
    int length = 0;
    for (const char *p = kNamePrefix; *p != '\0'; ++p)
        path[length++] = *p;
    for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; ++p) {
        bool escape = *p == '/' || *p == '%';
        if (length + (escape ? 3 : 1) > limit)
            return false;
        if (escape) {
            path[length++] = '%';
            path[length++] = kHex[*p >> 4];
            path[length++] = kHex[*p & 15];
        } else {
            path[length++] = (char)*p;
        }
    }
    path[length] = '\0';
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

// Maps the object at `path`, if it is a whole one. ERROR_FILE_NOT_FOUND when
// there is none.
static DWORD OpenObject(const char *path, SharedMutex **shared)
{
    // No O_CREAT: only whole objects are ever linked under a name, so there
    // is nothing to create here. O_NOFOLLOW, as shm_open opens.
    int descriptor = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return WindowsErrorOf(errno);
    DWORD error = ERROR_SUCCESS;
    void *mapping = MAP_FAILED;
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        error = WindowsErrorOf(errno);
    else if (!S_ISREG(status.st_mode) || status.st_size != (off_t)sizeof(SharedMutex))
        error = ERROR_INVALID_HANDLE;
    else if ((mapping = mmap(NULL, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED,
                             descriptor, 0)) == MAP_FAILED)
        error = WindowsErrorOf(errno);
    close(descriptor);
    if (error != ERROR_SUCCESS)
        return error;
    if (__atomic_load_n(&((SharedMutex *)mapping)->state, __ATOMIC_ACQUIRE) != kReady) {
        munmap(mapping, sizeof(SharedMutex));
        return ERROR_INVALID_HANDLE;
    }
    *shared = (SharedMutex *)mapping;
    return ERROR_SUCCESS;
}

// Whether this process may write the log file, or create it where it is not
// there yet: then the nearest directory on its path that exists must be
// writable. Only such a writer makes the lock object of a file; anyone else
// could give it permissions that keep the file's true writers out.
static DWORD CheckMayWrite(const char *filePath)
{
    if (faccessat(AT_FDCWD, filePath, W_OK, AT_EACCESS) == 0)
        return ERROR_SUCCESS;
    if (errno != ENOENT)
        return WindowsErrorOf(errno);
    char directory[PATH_MAX];
    size_t length = strlen(filePath);
    if (length >= sizeof directory)
        return ERROR_FILENAME_EXCED_RANGE;
    memcpy(directory, filePath, length + 1);
    for (;;) {
        char *slash = strrchr(directory, '/');
        if (slash == NULL)
            strcpy(directory, ".");
        else if (slash == directory)
            strcpy(directory, "/");
        else
            *slash = '\0';
        if (faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) == 0)
            return ERROR_SUCCESS;
        if (errno != ENOENT || slash == NULL || slash == directory)
            return WindowsErrorOf(errno);
    }
}

// Gives a new object the permissions of the log file it guards: read and
// write for each of owner, group and others exactly where they may write the
// file, and the file's owner and group where this process may give them.
// Root gives both. Any other user keeps its own uid (it may write the file,
// as checked, so the owner's bits are its own), and gives the file's group
// where it belongs to that group; otherwise the group gets nothing, since
// the object's group is another one.
// A file that is not there yet is about to be made by this very call, with
// 0666 less the umask and this process's ids, which the object has already.
static DWORD GiveFilePermissions(int descriptor, const char *filePath)
{
    struct stat file;
    if (stat(filePath, &file) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : WindowsErrorOf(errno);
    // The object has this process's ids so far. Where even root cannot give
    // it the file's (an owner that its user namespace does not map), it goes
    // on as any other user would.
    bool sameOwner = geteuid() == file.st_uid;
    bool sameGroup = getegid() == file.st_gid;
    if (geteuid() == 0 && fchown(descriptor, file.st_uid, file.st_gid) == 0)
        sameOwner = sameGroup = true;
    else if (!sameGroup && fchown(descriptor, (uid_t)-1, file.st_gid) == 0)
        sameGroup = true;
    mode_t mode = 0;
    if (!sameOwner || (file.st_mode & S_IWUSR))
        mode |= S_IRUSR | S_IWUSR;
    if (sameGroup && (file.st_mode & S_IWGRP))
        mode |= S_IRGRP | S_IWGRP;
    if (file.st_mode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    if (fchmod(descriptor, mode) != 0)
        return WindowsErrorOf(errno);
    return ERROR_SUCCESS;
}

// Links the unnamed file behind `descriptor` under `path`, in one step that
// fails with ERROR_ALREADY_EXISTS when the name is taken.
static DWORD LinkUnder(int descriptor, const char *path)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    if (linkat(AT_FDCWD, link, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0)
        return WindowsErrorOfCreate(errno);
    return ERROR_SUCCESS;
}

// Makes a whole object and links it under `path`, for the log file
// `filePath` (NULL: for no file in particular).
static DWORD MakeObject(const char *path, const char *filePath, SharedMutex **made)
{
    DWORD error = filePath != NULL ? CheckMayWrite(filePath) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS)
        return error;
    // 0666 less the umask, as a new file gets; no one else can reach it
    // before it has a name.
    int descriptor = open(kObjectDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return WindowsErrorOf(errno);
    void *mapping = MAP_FAILED;
    int result;
    if (ftruncate(descriptor, sizeof(SharedMutex)) != 0)
        error = WindowsErrorOf(errno);
    else if ((mapping = mmap(NULL, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED,
                             descriptor, 0)) == MAP_FAILED)
        error = WindowsErrorOf(errno);
    else if ((result = InitialiseMutex(&((SharedMutex *)mapping)->mutex)) != 0)
        error = WindowsErrorOf(result);
    else {
        ((SharedMutex *)mapping)->state = kReady;   // published by the link
        if (filePath != NULL)
            error = GiveFilePermissions(descriptor, filePath);
        if (error == ERROR_SUCCESS)
            error = LinkUnder(descriptor, path);
    }
    close(descriptor);
    if (error != ERROR_SUCCESS) {
        if (mapping != MAP_FAILED)
            munmap(mapping, sizeof(SharedMutex));
        return error;
    }
    *made = (SharedMutex *)mapping;
    return ERROR_SUCCESS;
}

HANDLE CreateMutexForFileA(const char *name, const char *filePath)
{
    if (name == NULL) {
        SetLayerError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    char path[kObjectPathSize];
    if (!BuildObjectPath(name, path)) {
        SetLayerError(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }
    // Open what is there, or make it where nothing is. Another opener that
    // linked its own first wins: open that one. Only someone removing objects
    // meanwhile could make it go round more than twice.
    DWORD error = ERROR_SUCCESS;
    for (int round = 0; round < 3; ++round) {
        SharedMutex *shared = NULL;
        error = OpenObject(path, &shared);
        if (error == ERROR_FILE_NOT_FOUND)
            error = MakeObject(path, filePath, &shared);
        if (error == ERROR_SUCCESS)
            return (HANDLE)shared;
        if (error != ERROR_ALREADY_EXISTS)
            break;
    }
    SetLayerError(error);
    return NULL;
}

HANDLE CreateMutexA(SECURITY_ATTRIBUTES *attributes, BOOL initialOwner, const char *name)
{
    if (attributes != NULL || initialOwner) {
        SetLayerError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    return CreateMutexForFileA(name, NULL);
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

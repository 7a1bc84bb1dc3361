// NativeBench.cpp - the per-call cost of libtarnwheel.so against its floor:
// the same POSIX calls, in the same order, issued directly by this program
// (lock object opened, its size checked, mapped, mutex taken, the name
// looked up, the file opened and its type checked, the record read, the
// block placed by the same rule, block, marker and record written, the file
// closed and the close checked, the mutex released and unmapped). What is left between the two is the writer's own cost: the
// layer, the guarded frame, the path buffers, the call through the library.
//
//   NativeBench [DIRECTORY]   prints the median per call of both, and their
//                             ratio, for blocks of 16 B, 1 KiB, 64 KiB, 1 MiB
//
// Build it without sanitizers: bench/native/run.sh.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogFormat.h"
#include "Tarnwheel.h"

namespace {

// The layout of the layer's lock object, so that the floor does the same
// work on the same kind of mutex.
struct FloorMutex {
    uint32_t state;
    pthread_mutex_t mutex;
};

const char kHeader[] = "BENCH\r\n";
const DWORD kLimitMB = 1;

std::string floorLockName;

void InitialiseFloorMutex()
{
    int shm = shm_open(floorLockName.c_str(), O_RDWR | O_CREAT, 0666);
    if (shm < 0 || ftruncate(shm, sizeof(FloorMutex)) != 0) {
        perror("floor lock");
        exit(1);
    }
    FloorMutex *lock = (FloorMutex *)mmap(NULL, sizeof(FloorMutex), PROT_READ | PROT_WRITE,
                                          MAP_SHARED, shm, 0);
    close(shm);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    lock->state = 2;
    munmap(lock, sizeof(FloorMutex));
}

bool FloorCall(const char *path, const void *data, uint32_t size)
{
    // The object is there: opened (no O_CREAT), its size checked, mapped.
    int shm = shm_open(floorLockName.c_str(), O_RDWR, 0);
    struct stat object;
    if (shm < 0 || fstat(shm, &object) != 0 || object.st_size != (off_t)sizeof(FloorMutex))
        return false;
    FloorMutex *lock = (FloorMutex *)mmap(NULL, sizeof(FloorMutex), PROT_READ | PROT_WRITE,
                                          MAP_SHARED, shm, 0);
    close(shm);
    if (lock == MAP_FAILED || __atomic_load_n(&lock->state, __ATOMIC_ACQUIRE) != 2)
        return false;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 60;
    if (pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &deadline) != 0)
        return false;

    struct stat status;
    stat(path, &status);
    int file = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    bool ok = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
    unsigned char record[kControlRecordSize] = {};
    ssize_t got = read(file, record, sizeof record);
    uint32_t offset = 0;
    uint32_t position = 0;
    ok = ok && got >= 0;
    switch (PlaceBlock(got < 0 ? 0 : (uint32_t)got, record, size, kLimitMB, &offset)) {
    case kPlaceFreshStart:
        lseek(file, 0, SEEK_SET);
        MakeFreshControlRecord(record);
        ok = ok && write(file, record, sizeof record) == (ssize_t)sizeof record;
        ok = ok && write(file, kHeader, sizeof kHeader - 1) == (ssize_t)(sizeof kHeader - 1);
        position = kDataAreaStart + sizeof kHeader - 1;
        break;
    case kPlaceDataAreaStart:
        ok = ok && write(file, kHeader, sizeof kHeader - 1) == (ssize_t)(sizeof kHeader - 1);
        position = kDataAreaStart + sizeof kHeader - 1;
        break;
    case kPlaceContinue:
        lseek(file, offset, SEEK_SET);
        position = offset;
        break;
    }
    ok = ok && write(file, data, size) == (ssize_t)size;
    position += size;

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    LogLocalTime time = {(uint16_t)(local.tm_year + 1900), (uint16_t)(local.tm_mon + 1),
                         (uint16_t)local.tm_mday, (uint16_t)local.tm_hour,
                         (uint16_t)local.tm_min, (uint16_t)local.tm_sec};
    char timestamp[kTextBufferSize];
    char marker[kTextBufferSize];
    FormatTimestamp(timestamp, time);
    uint32_t markerLength = BuildEndMarker(marker, timestamp);
    ok = ok && write(file, marker, markerLength) == (ssize_t)markerLength;
    lseek(file, 0, SEEK_SET);
    SetControlRecordOffset(record, position);
    ok = ok && write(file, record, sizeof record) == (ssize_t)sizeof record;
    ok = close(file) == 0 && ok;
    pthread_mutex_unlock(&lock->mutex);
    munmap(lock, sizeof(FloorMutex));
    return ok;
}

double Seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

double Median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string Microseconds(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", seconds * 1e6);
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string directory = argc > 1 ? argv[1] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    void *module = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", TARNWHEEL_LIBRARY, dlerror());
        return 1;
    }
    LogDataToDiskProc logDataToDisk = (LogDataToDiskProc)dlsym(module, "LogDataToDisk");

    std::string stamp = std::to_string(getpid());
    std::string writerPath = directory + "/tw-bench-" + stamp + "-writer.log";
    std::string floorPath = directory + "/tw-bench-" + stamp + "-floor.log";
    floorLockName = "/tw-bench-" + stamp + "-floor";
    InitialiseFloorMutex();

    struct Size {
        const char *name;
        uint32_t bytes;
        unsigned calls;
    } sizes[] = {
        {"16 B", 16, 20000},
        {"1 KiB", 1024, 20000},
        {"64 KiB", 64 * 1024, 4000},
        {"1 MiB", 1024 * 1024, 400},
    };
    std::vector<char> block(1024 * 1024, 'b');
    printf("%-8s %14s %14s %8s\n", "block", "call (us)", "floor (us)", "ratio");
    bool failed = false;
    for (const Size &size : sizes) {
        unlink(writerPath.c_str());
        unlink(floorPath.c_str());
        std::vector<double> writer, floor;
        // Rounds of both in turn, so that a drift of the machine falls on both.
        const unsigned rounds = 10;
        for (unsigned round = 0; round < rounds; ++round) {
            for (unsigned i = 0; i < size.calls / rounds; ++i) {
                DWORD error = 0;
                double start = Seconds();
                if (!logDataToDisk(writerPath.c_str(), block.data(), size.bytes, kHeader, kLimitMB, &error))
                    failed = true;
                writer.push_back(Seconds() - start);
            }
            for (unsigned i = 0; i < size.calls / rounds; ++i) {
                double start = Seconds();
                if (!FloorCall(floorPath.c_str(), block.data(), size.bytes))
                    failed = true;
                floor.push_back(Seconds() - start);
            }
        }
        double call = Median(writer), base = Median(floor);
        printf("%-8s %14s %14s %7.3fx\n", size.name, Microseconds(call).c_str(),
               Microseconds(base).c_str(), call / base);
    }

    unlink(writerPath.c_str());
    unlink(floorPath.c_str());
    shm_unlink(floorLockName.c_str());
    std::string writerLock = "/tarnwheel.";
    for (char c : writerPath)
        writerLock += c == '/' ? '-' : c;
    shm_unlink(writerLock.c_str());
    if (failed) {
        fprintf(stderr, "some calls failed\n");
        return 1;
    }
    return 0;
}

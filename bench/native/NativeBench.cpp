// NativeBench.cpp - the per-call cost of libtarnwheel.so against its floor,
// and how the file's lock holds up when many writers share a file.
//
// Per call: the library against the same POSIX calls, in the same order,
// issued directly by this program (the name looked up, the file opened and
// its type checked, the descriptor duplicated and the lock byte locked, the
// record read, the block placed by the same rule, block, marker and record
// written, the file closed and the close checked, the lock byte unlocked and
// the duplicate closed). What is left between the two is the writer's own
// cost: the layer, the guarded frame, the path buffers, the call through the
// library.
//
// Contention: 1, 2, 4 and 8 writers (processes, then threads), all on one
// file or each on its own, log 1 KiB blocks for a second; the figure is the
// total rate and its ratio to the single writer of the same series, run in
// the same round, the median of 5 rounds. For 8 processes on one file it
// also gives the share of the calls that the busiest and the idlest writer
// made, and the longest call. Last, for comparison, the floor's calls on one
// file from processes that wait for the lock in the kernel (F_OFD_SETLKW),
// as the library cannot, since that wait has no bound.
//
//   NativeBench [DIRECTORY]   prints both tables
//
// Build it without sanitizers: bench/native/run.sh.

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "LogFormat.h"
#include "Tarnwheel.h"

namespace {

const char kHeader[] = "BENCH\r\n";
const DWORD kLimitMB = 1;

// The lock byte of docs/linux.md.
struct flock LockByte(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = INT64_MAX;
    lock.l_len = 1;
    return lock;
}

// `blocking`: waits for the lock in the kernel (F_OFD_SETLKW), unbounded,
// instead of trying it once; only the contention part asks for that.
bool FloorCall(const char *path, const void *data, uint32_t size, bool blocking = false)
{
    struct stat status;
    stat(path, &status);
    int file = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    bool ok = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
    int lock = fcntl(file, F_DUPFD_CLOEXEC, 0);
    struct flock byte = LockByte(F_WRLCK);
    ok = ok && lock >= 0 && fcntl(lock, blocking ? F_OFD_SETLKW : F_OFD_SETLK, &byte) == 0;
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
    byte = LockByte(F_UNLCK);
    fcntl(lock, F_OFD_SETLK, &byte);
    close(lock);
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

// Contention.

const uint32_t kContentionBlock = 1024;
const double kContentionSeconds = 1.0;
const int kContentionRounds = 5;
enum { kMostWriters = 8 };

// What the writers of one run count, in memory they share with this program.
struct Tally {
    uint32_t go;
    uint32_t stop;
    uint32_t failures;
    uint32_t longestUs;
    uint64_t calls[kMostWriters];
};

// A writer of one run: the library's calls, or with no library the floor's
// waiting in the kernel.
void Contend(LogDataToDiskProc logDataToDisk, const std::string &path, Tally *tally, unsigned slot)
{
    std::vector<char> block(kContentionBlock, 'c');
    while (!__atomic_load_n(&tally->go, __ATOMIC_ACQUIRE))
        sched_yield();
    while (!__atomic_load_n(&tally->stop, __ATOMIC_ACQUIRE)) {
        DWORD error = 0;
        double start = Seconds();
        bool done = logDataToDisk != nullptr
                        ? logDataToDisk(path.c_str(), block.data(), kContentionBlock, kHeader, kLimitMB, &error)
                        : FloorCall(path.c_str(), block.data(), kContentionBlock, true);
        if (!done)
            __atomic_fetch_add(&tally->failures, 1, __ATOMIC_RELAXED);
        uint32_t us = (uint32_t)((Seconds() - start) * 1e6);
        uint32_t longest = __atomic_load_n(&tally->longestUs, __ATOMIC_RELAXED);
        while (us > longest && !__atomic_compare_exchange_n(&tally->longestUs, &longest, us, true,
                                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
        __atomic_fetch_add(&tally->calls[slot], 1, __ATOMIC_RELAXED);
    }
}

struct ContentionRun {
    double rate;          // calls per second, all writers together
    double leastShare;    // the idlest writer's calls, as a share of an even split
    double mostShare;
    uint32_t failures;
    uint32_t longestUs;
};

ContentionRun RunContention(LogDataToDiskProc logDataToDisk, const std::string &stem, unsigned writers,
                            bool processes, bool oneFile, Tally *tally)
{
    memset(tally, 0, sizeof *tally);
    std::vector<std::string> paths;
    for (unsigned w = 0; w < writers; ++w) {
        paths.push_back(oneFile ? stem + ".log" : stem + "-" + std::to_string(w) + ".log");
        unlink(paths.back().c_str());
    }
    std::vector<pid_t> children;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w) {
        if (processes) {
            pid_t child = fork();
            if (child == 0) {
                Contend(logDataToDisk, paths[w], tally, w);
                _exit(0);
            }
            children.push_back(child);
        } else {
            threads.emplace_back(Contend, logDataToDisk, paths[w], tally, w);
        }
    }
    usleep(100000);   // all started and waiting
    __atomic_store_n(&tally->go, 1, __ATOMIC_RELEASE);
    double start = Seconds();
    usleep((useconds_t)(kContentionSeconds * 1e6));
    __atomic_store_n(&tally->stop, 1, __ATOMIC_RELEASE);
    double seconds = Seconds() - start;
    for (pid_t child : children)
        waitpid(child, nullptr, 0);
    for (std::thread &thread : threads)
        thread.join();
    for (const std::string &path : paths)
        unlink(path.c_str());

    uint64_t total = 0, least = UINT64_MAX, most = 0;
    for (unsigned w = 0; w < writers; ++w) {
        total += tally->calls[w];
        least = std::min(least, tally->calls[w]);
        most = std::max(most, tally->calls[w]);
    }
    double even = total / (double)writers;
    return {total / seconds, least / even, most / even, tally->failures, tally->longestUs};
}

// Prints the contention table; false when a call failed. Each round runs
// every count of writers of a kind once, so that the ratios compare runs
// made within seconds of each other, whatever else the machine does; the
// figures are the medians over the rounds.
bool Contention(LogDataToDiskProc logDataToDisk, const std::string &directory)
{
    Tally *tally = (Tally *)mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (tally == MAP_FAILED)
        return false;
    const unsigned counts[] = {1, 2, 4, 8};
    printf("\nContention: %u-byte blocks at %u MiB, %.0f s per run; total calls per second\n"
           "as a ratio to one writer of the same kind in the same round, median of %d rounds\n",
           kContentionBlock, kLimitMB, kContentionSeconds, kContentionRounds);
    printf("%-22s %8s %8s %8s %8s %14s\n", "writers", "1", "2", "4", "8", "1 (calls/s)");
    bool failed = false;
    std::string stem = directory + "/tw-bench-" + std::to_string(getpid()) + "-contention";
    std::vector<ContentionRun> busiest;
    struct Series {
        const char *name;
        LogDataToDiskProc log;
        bool processes;
        bool oneFile;
    } series[] = {
        {"processes, one file", logDataToDisk, true, true},
        {"processes, own files", logDataToDisk, true, false},
        {"threads, one file", logDataToDisk, false, true},
        {"threads, own files", logDataToDisk, false, false},
        {"floor, F_OFD_SETLKW", nullptr, true, true},   // processes, one file
    };
    for (const Series &kind : series) {
        std::vector<double> ratios[4], singles;
        for (int round = 0; round < kContentionRounds; ++round) {
            double single = 0;
            for (int i = 0; i < 4; ++i) {
                ContentionRun run = RunContention(kind.log, stem, counts[i], kind.processes, kind.oneFile, tally);
                failed = failed || run.failures > 0;
                if (i == 0)
                    single = run.rate;
                ratios[i].push_back(run.rate / single);
                if (kind.log != nullptr && kind.processes && kind.oneFile && counts[i] == kMostWriters)
                    busiest.push_back(run);
            }
            singles.push_back(single);
        }
        std::string line;
        for (std::vector<double> &ratio : ratios) {
            char cell[16];
            snprintf(cell, sizeof cell, " %8.2f", Median(ratio));
            line += cell;
        }
        printf("%-22s%s %14.0f\n", kind.name, line.c_str(), Median(singles));
    }
    std::vector<double> least, most, longest;
    uint32_t failures = 0;
    for (const ContentionRun &run : busiest) {
        least.push_back(run.leastShare);
        most.push_back(run.mostShare);
        longest.push_back(run.longestUs / 1000.0);
        failures += run.failures;
    }
    printf("8 processes on one file: the idlest writer made %.2f and the busiest %.2f of an even\n"
           "share of the calls (medians); the longest call took %.2f ms; %u calls failed\n",
           Median(least), Median(most), *std::max_element(longest.begin(), longest.end()), failures);
    munmap(tally, sizeof(Tally));
    return !failed;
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
    if (!Contention(logDataToDisk, directory))
        failed = true;
    if (failed) {
        fprintf(stderr, "some calls failed\n");
        return 1;
    }
    return 0;
}

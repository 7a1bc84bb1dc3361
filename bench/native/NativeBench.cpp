// NativeBench.cpp - the per-call cost of libtarnwheel.so against its floor
// and against the library of a base commit, how the file's lock holds up
// when many writers share a file, and what writers cost that wait for a
// holder that is stopped.
//
// Per call: the library against the same system calls, in the same order,
// issued directly by this program (the fault signals unblocked, the file
// opened, its lock tried, its type looked at (statx), the record read, the block
// placed by the same rule, the file-size limit asked, block and marker in
// one write, the record written, the lock given up, the file closed), and
// against the library built from the base commit (bench/native/run.sh
// builds it), interleaved round by round. What is left between the library
// and its floor is the writer's own cost: the guarded frame, the path
// buffers, the call through the library.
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
// A stopped holder: a process takes the lock of a log and stops (SIGSTOP);
// 64 processes call LogDataToDisk on the log, and 10 s later the holder goes
// on and lets go. The figure is the processor time the 64 used in all, as a
// share of those 10 s, for this library and the base's.
//
//   NativeBench DIRECTORY [BASE_LIBRARY]   prints the tables
//
// Build it without sanitizers: bench/native/run.sh.

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
    sigset_t faults, before;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &faults, &before);
    int file = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    struct flock byte = LockByte(F_WRLCK);
    bool ok = file >= 0 && fcntl(file, blocking ? F_OFD_SETLKW : F_OFD_SETLK, &byte) == 0;
    struct statx status;
    ok = ok && statx(file, "", AT_EMPTY_PATH, STATX_TYPE | STATX_NLINK | STATX_INO, &status) == 0 &&
         S_ISREG(status.stx_mode) && status.stx_nlink > 0;
    unsigned char record[kControlRecordSize] = {};
    ssize_t got = pread(file, record, sizeof record, 0);
    uint32_t offset = 0;
    ok = ok && got >= 0;
    struct iovec pieces[4];
    int count = 0;
    switch (PlaceBlock(got < 0 ? 0 : (uint32_t)got, record, size, kLimitMB, &offset)) {
    case kPlaceFreshStart:
        MakeFreshControlRecord(record);
        offset = 0;
        pieces[count++] = {record, sizeof record};
        pieces[count++] = {(void *)kHeader, sizeof kHeader - 1};
        break;
    case kPlaceDataAreaStart:
        pieces[count++] = {(void *)kHeader, sizeof kHeader - 1};
        break;
    case kPlaceContinue:
        break;
    }
    pieces[count++] = {(void *)data, size};
    uint32_t position = offset;
    for (int i = 0; i < count; ++i)
        position += (uint32_t)pieces[i].iov_len;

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
    pieces[count++] = {marker, markerLength};
    struct rlimit limit;
    ok = ok && getrlimit(RLIMIT_FSIZE, &limit) == 0;
    ssize_t total = (ssize_t)(position - offset) + markerLength;
    ok = ok && pwritev(file, pieces, count, offset) == total;
    SetControlRecordOffset(record, position);
    struct iovec whole = {record, sizeof record};
    ok = ok && pwritev(file, &whole, 1, 0) == (ssize_t)sizeof record;
    byte = LockByte(F_UNLCK);
    fcntl(file, F_OFD_SETLK, &byte);
    ok = close(file) == 0 && ok;
    if (sigismember(&before, SIGSEGV) || sigismember(&before, SIGBUS))
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

// A stopped holder.

const unsigned kStoppedWaiters = 64;
const unsigned kStoppedSeconds = 10;

// The processor time, in seconds, that kStoppedWaiters processes calling
// `logDataToDisk` on one log spend while the holder of its lock is stopped
// for kStoppedSeconds; false when the holder could not be set up or a call
// failed.
bool StoppedHolder(LogDataToDiskProc logDataToDisk, const std::string &path, double *seconds)
{
    unlink(path.c_str());
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    pid_t holder = fork();
    if (holder == 0) {
        int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock byte = LockByte(F_WRLCK);
        char taken = file >= 0 && fcntl(file, F_OFD_SETLK, &byte) == 0 ? 'y' : 'n';
        if (write(ready[1], &taken, 1) != 1)
            _exit(1);
        raise(SIGSTOP);
        _exit(0);   // and the lock goes with it
    }
    close(ready[1]);
    char taken = 'n';
    int status = 0;
    if (read(ready[0], &taken, 1) != 1 || taken != 'y' ||
        waitpid(holder, &status, WUNTRACED) != holder || !WIFSTOPPED(status)) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        close(ready[0]);
        return false;
    }
    close(ready[0]);
    std::vector<pid_t> waiters;
    for (unsigned w = 0; w < kStoppedWaiters; ++w) {
        pid_t waiter = fork();
        if (waiter == 0) {
            char block[1024];
            memset(block, 'w', sizeof block);
            DWORD error = 0;
            _exit(logDataToDisk(path.c_str(), block, sizeof block, kHeader, kLimitMB, &error) ? 0 : 1);
        }
        waiters.push_back(waiter);
    }
    sleep(kStoppedSeconds);
    kill(holder, SIGCONT);
    waitpid(holder, nullptr, 0);
    bool ok = true;
    *seconds = 0;
    for (pid_t waiter : waiters) {
        struct rusage usage;
        if (wait4(waiter, &status, 0, &usage) != waiter || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ok = false;
        *seconds += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                    usage.ru_stime.tv_usec * 1e-6;
    }
    unlink(path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: NativeBench DIRECTORY [BASE_LIBRARY]\n");
        return 2;
    }
    std::string directory = argv[1];
    void *module = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", TARNWHEEL_LIBRARY, dlerror());
        return 1;
    }
    LogDataToDiskProc logDataToDisk = (LogDataToDiskProc)dlsym(module, "LogDataToDisk");
    // The base commit's library, loaded beside this one by its own path: the
    // same SONAME, another file, so the loader keeps the two apart.
    LogDataToDiskProc base = nullptr;
    if (argc == 3) {
        void *baseModule = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (baseModule == NULL) {
            fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
            return 1;
        }
        base = (LogDataToDiskProc)dlsym(baseModule, "LogDataToDisk");
    }

    std::string stamp = std::to_string(getpid());
    std::string writerPath = directory + "/tw-bench-" + stamp + "-writer.log";
    std::string basePath = directory + "/tw-bench-" + stamp + "-base.log";
    std::string floorPath = directory + "/tw-bench-" + stamp + "-floor.log";

    struct Size {
        const char *name;
        uint32_t bytes;
        unsigned calls;
    } sizes[] = {
        {"16 B", 16, 20000},
        {"4 KiB", 4096, 20000},
        {"64 KiB", 64 * 1024, 4000},
        {"1 MiB", 1024 * 1024, 400},
    };
    std::vector<char> block(1024 * 1024, 'b');
    printf("Per call, medians of interleaved rounds (the base: %s)\n", base != nullptr ? argv[2] : "none");
    printf("%-8s %11s %11s %11s %12s %12s\n", "block", "call (us)", "base (us)", "floor (us)",
           "call / base", "call / floor");
    bool failed = false;
    for (const Size &size : sizes) {
        unlink(writerPath.c_str());
        unlink(basePath.c_str());
        unlink(floorPath.c_str());
        std::vector<double> writer, old, floor;
        // Rounds of each in turn, so that a drift of the machine falls on all.
        const unsigned rounds = 10;
        auto time = [&](std::vector<double> *samples, LogDataToDiskProc log, const std::string &path) {
            for (unsigned i = 0; i < size.calls / rounds; ++i) {
                DWORD error = 0;
                double start = Seconds();
                bool done = log != nullptr
                                ? log(path.c_str(), block.data(), size.bytes, kHeader, kLimitMB, &error)
                                : FloorCall(path.c_str(), block.data(), size.bytes);
                samples->push_back(Seconds() - start);
                failed = failed || !done;
            }
        };
        for (unsigned round = 0; round < rounds; ++round) {
            time(&writer, logDataToDisk, writerPath);
            if (base != nullptr)
                time(&old, base, basePath);
            time(&floor, nullptr, floorPath);
        }
        double call = Median(writer), floorTime = Median(floor);
        double baseTime = base != nullptr ? Median(old) : 0;
        char baseText[32] = "-", ratioText[32] = "-";
        if (base != nullptr) {
            snprintf(baseText, sizeof baseText, "%s", Microseconds(baseTime).c_str());
            snprintf(ratioText, sizeof ratioText, "%.3f", call / baseTime);
        }
        printf("%-8s %11s %11s %11s %12s %12.3f\n", size.name, Microseconds(call).c_str(), baseText,
               Microseconds(floorTime).c_str(), ratioText, call / floorTime);
    }
    unlink(writerPath.c_str());
    unlink(basePath.c_str());
    unlink(floorPath.c_str());

    if (!Contention(logDataToDisk, directory))
        failed = true;

    printf("\nA stopped holder: %u processes call on a log whose lock's holder is stopped for %u s;\n"
           "the processor time they take in all, as processors busy over those seconds\n",
           kStoppedWaiters, kStoppedSeconds);
    struct Library {
        const char *name;
        LogDataToDiskProc log;
    } libraries[] = {{"this library", logDataToDisk}, {"the base", base}};
    for (const Library &library : libraries) {
        if (library.log == nullptr)
            continue;
        double seconds = 0;
        if (!StoppedHolder(library.log, directory + "/tw-bench-" + stamp + "-stopped.log", &seconds))
            failed = true;
        printf("%-14s %7.2f processor-seconds, %.3f processors\n", library.name, seconds,
               seconds / kStoppedSeconds);
    }
    if (failed) {
        fprintf(stderr, "some calls failed\n");
        return 1;
    }
    return 0;
}

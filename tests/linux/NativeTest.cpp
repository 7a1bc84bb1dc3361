// NativeTest.cpp - what only the Linux build can show: eight processes on one
// file, writers killed with SIGKILL (also while making the lock object), the
// lock object's name and permissions, objects under its name that are not
// one, FIFOs, sockets and devices at the log path, a close that fails, an
// open under a lease, the fault handler towards faults that are not the
// call's, and a crash soak.

#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "LogLock.h"
#include "SoakFigures.h"

namespace {

using NativeTest = LogDllTest;

const std::string kHeader = "CONCURRENT\r\n";

// Logs `count` tagged blocks of 0.5 to 4.5 KiB as `writer`; returns the number
// of calls that failed.
unsigned WriteTagged(LogDataToDiskProc logDataToDisk, const std::string &path, unsigned writer,
                     unsigned count)
{
    unsigned failures = 0;
    for (unsigned number = 0; number < count; ++number) {
        std::string block = TaggedBlock(writer, number, 500 + (number * 7919 + writer * 131) % 4000);
        DWORD error = 0;
        if (!logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), kHeader.c_str(), 1, &error)) {
            fprintf(stderr, "writer %u block %u: error %u\n", writer, number, (unsigned)error);
            ++failures;
        }
    }
    return failures;
}

// The exit status of a child, as text that shows what went wrong.
std::string Ending(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Seconds on the monotonic clock.
double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

struct ChildCall {
    std::string ending;
    BOOL result;
    DWORD error;
    double seconds;
};

// One call on `path` in a child process, after `prepare` ran there (to take
// another user's ids, say). A call that hangs ends the child by SIGALRM after
// 10 seconds instead of holding the test up.
ChildCall CallInChild(LogDataToDiskProc logDataToDisk, const std::string &path,
                      const std::function<void()> &prepare = [] {})
{
    ChildCall call = {"", FALSE, ~0u, 0};
    int results[2];
    if (pipe(results) != 0)
        return call;
    double start = Now();
    pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        prepare();
        alarm(10);
        DWORD outcome[2] = {0, 12345};
        outcome[0] = (DWORD)logDataToDisk(path.c_str(), "block", 5, "H", 1, &outcome[1]);
        _exit(write(results[1], outcome, sizeof outcome) == (ssize_t)sizeof outcome ? 0 : 1);
    }
    close(results[1]);
    DWORD outcome[2] = {FALSE, ~0u};
    if (read(results[0], outcome, sizeof outcome) != (ssize_t)sizeof outcome)
        outcome[1] = ~0u;
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    call.seconds = Now() - start;
    call.ending = Ending(status);
    call.result = (BOOL)outcome[0];
    call.error = outcome[1];
    return call;
}

// Runs FaultHelper MODE PATH with `environment` added and the sanitizer's
// fault handler off, so that the handler before the library's is the
// program's own or none; returns how it ended, and its output in `output`.
// A helper that hangs is ended by SIGALRM after `seconds`.
std::string RunHelper(const std::string &mode, const std::string &path,
                      const std::vector<std::string> &environment = {},
                      std::string *output = nullptr, unsigned seconds = 30)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("ASAN_OPTIONS", "handle_segv=0", 1);
        for (const std::string &variable : environment)
            putenv(strdup(variable.c_str()));
        alarm(seconds);   // kept across exec
        execl(TARNWHEEL_FAULT_HELPER, TARNWHEEL_FAULT_HELPER, mode.c_str(), path.c_str(), (char *)NULL);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, (size_t)got);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (output != nullptr)
        *output = text;
    return Ending(status);
}

const std::string kPreload = std::string("LD_PRELOAD=") + TARNWHEEL_INTERPOSE;

std::string LockObjectPathOf(const std::string &path)
{
    return "/dev/shm/" + LockObjectNameOf(path);
}

// Eight processes of two threads each append 150 blocks to one file at a
// limit of 1 MiB: several wraps. Every call must succeed, and the current
// cycle must consist of whole blocks, each writer's in order.
TEST_F(NativeTest, EightProcessesAppendWholeBlocks)
{
    const std::string path = Path("shared.log");
    const unsigned processes = 8, threads = 2, count = 150;
    std::vector<pid_t> children;
    for (unsigned p = 0; p < processes; ++p) {
        pid_t child = fork();
        ASSERT_LE(0, child);
        if (child == 0) {
            unsigned failures[threads] = {};
            std::vector<std::thread> writers;
            for (unsigned t = 0; t < threads; ++t)
                writers.emplace_back([&, t] {
                    failures[t] = WriteTagged(logDataToDisk_, path, p * 16 + t, count);
                });
            for (std::thread &writer : writers)
                writer.join();
            _exit((int)(failures[0] + failures[1] > 0));
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_EQ("exit 0", Ending(status)) << "calls failed in a writer";
    }
    std::string contents = ReadWholeFile(path);
    EXPECT_TRUE(HoldsWholeTaggedBlocks(contents, kHeader));
    // 2400 blocks of 2.5 KiB on average make about six cycles of 1 MiB.
    EXPECT_GT(contents.size(), 1000000u);
}

// A process killed while it holds the lock: the next call reports 258 once,
// touching no file, and the one after goes through.
TEST_F(NativeTest, HolderKilledWithSigkillIsReportedOnceWith258)
{
    const std::string path = Path("killed.log");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        char lockName[kPathBufferSize] = {};
        HANDLE volatile lock = NULL;
        DWORD error = TakeLogLock(path.c_str(), lockName, &lock);
        if (write(ready[1], &error, sizeof error) != (ssize_t)sizeof error)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    DWORD taken = ~0u;
    ASSERT_EQ((ssize_t)sizeof taken, read(ready[0], &taken, sizeof taken));
    close(ready[0]);
    ASSERT_EQ(0u, taken);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));

    DWORD error = 0;
    EXPECT_FALSE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ(kWaitTimeout, error);
    EXPECT_FALSE(FileExists(path));
    for (int call = 0; call < 2; ++call) {
        EXPECT_TRUE(Log(path, "block", NULL, 1, &error)) << "call " << call;
        EXPECT_EQ(0u, error);
    }
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 22));
}

// A writer killed at some moment of its calls, perhaps in the middle of one:
// the next call either goes through or reports 258 once, and the file then
// holds whole blocks up to its live marker.
TEST_F(NativeTest, WriterKilledMidCallLeavesTheFileUsable)
{
    const std::string path = Path("killed-writer.log");
    for (unsigned round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = fork();
        ASSERT_LE(0, child);
        if (child == 0) {
            WriteTagged(logDataToDisk_, path, round, ~0u);
            _exit(0);
        }
        usleep(20000 + round * 7000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));

        std::string block = TaggedBlock(99, round, 1000);
        DWORD error = 0;
        if (!Log(path, block, kHeader.c_str(), 1, &error)) {
            EXPECT_EQ(kWaitTimeout, error);
            ASSERT_TRUE(Log(path, block, kHeader.c_str(), 1, &error)) << error;
        }
        EXPECT_TRUE(HoldsWholeTaggedBlocks(ReadWholeFile(path), kHeader));
    }
}

// The lock object is /dev/shm/tarnwheel. and the lock name, '%' escaped; a
// name beyond what the system takes fails with 206 before the file is made.
TEST_F(NativeTest, LockObjectIsNamedAfterThePath)
{
    const std::string path = Path("100%/named.log");
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "block", NULL, 1, &error));
    EXPECT_TRUE(FileExists("/dev/shm/" + LockObjectNameOf(path))) << LockObjectNameOf(path);
    EXPECT_NE(std::string::npos, LockObjectNameOf(path).find("100%25-named.log"));

    const std::string tooLong = Path(std::string(300 - directory_.size(), 'n'));
    EXPECT_FALSE(Log(tooLong, "block", NULL, 1, &error));
    EXPECT_EQ(kErrorFilenameExcedRange, error);
    EXPECT_FALSE(FileExists(tooLong));
}

// What the library's fault handler must leave alone, after it is installed:
// faults outside any call, a SIGSEGV sent to a thread inside a call, a fault
// in a handler of the program's that interrupted a call, and any fault after
// the library was unloaded. Each goes to the handler the program had (exit
// 42), is ignored where the program ignores it (exit 42), or kills the
// program as it would have without the library. The
// helper runs each case in a process of its own; for the two that must
// happen inside a call, the test holds the lock so that the call waits.
TEST_F(NativeTest, FaultsThatAreNotTheCallsAreNotTheLibrarysToCatch)
{
    struct Case {
        const char *mode;
        const char *ending;
        bool holdLock;
    } cases[] = {
        {"chained", "exit 42", false},         // the program's own handler ran
        {"default", "signal 11", false},       // no handler before: death by SIGSEGV
        {"other-thread", "exit 42", false},    // another thread faults during a call
        {"sent-in-call", "exit 42", true},     // not a fault: si_code says sent
        {"handler-in-call", "exit 42", true},  // the program's code faulted, not ours
        {"after-dlclose", "exit 42", false},   // the handler outlives the unload
        {"ignored-sent", "exit 42", false},    // SIG_IGN: a SIGSEGV sent stays ignored
        {"ignored-fault", "signal 11", false}, // ... a fault kills, as the kernel has it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = Path(std::string(c.mode) + ".log");
        char lockName[kPathBufferSize] = {};
        HANDLE volatile lock = NULL;
        if (c.holdLock)
            ASSERT_EQ(0u, TakeLogLock(path.c_str(), lockName, &lock));
        EXPECT_EQ(c.ending, RunHelper(c.mode, path));
        if (c.holdLock)
            GiveUpLogLock(&lock);
    }
}

// A FIFO would keep the read of the control record waiting for a writer
// that never comes, with the lock held; a socket cannot be opened; a device
// swallows the blocks. Each fails at once with 222, the lock given back.
TEST_F(NativeTest, NonRegularFileAtThePathFailsAtOnceWith222)
{
    const std::string fifo = Path("fifo.log"), socketPath = Path("socket.log"), device = Path("null.log");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(0, bind(listener, (struct sockaddr *)&address, sizeof address));
    ASSERT_EQ(0, symlink("/dev/null", device.c_str()));

    for (const std::string &path : {fifo, socketPath, device}) {
        SCOPED_TRACE(path);
        ChildCall call = CallInChild(logDataToDisk_, path);
        EXPECT_EQ("exit 0", call.ending);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(222u, call.error);
        EXPECT_LT(call.seconds, 5.0);
        EXPECT_TRUE(LockWatch(path).IsFree());
    }
    close(listener);
}

// Whatever else stands under a lock object's name was not made by a writer:
// left half made by an earlier version, put there by someone else, cut
// short. It is refused at once with 6, as Windows refuses a name that an
// object of another kind holds, instead of being waited on or mapped.
TEST_F(NativeTest, ForeignObjectUnderTheLockNameIsRefusedAtOnceWith6)
{
    // The size of a whole object, from one that a call made.
    DWORD error = 0;
    ASSERT_TRUE(Log(Path("good.log"), "block", NULL, 1, &error));
    struct stat good;
    ASSERT_EQ(0, stat(LockObjectPathOf(Path("good.log")).c_str(), &good));

    std::string halfMade(good.st_size, '\0');
    halfMade[0] = 1;   // the state an earlier version left while setting up
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"half-made.log", halfMade},
        {"zeros.log", std::string(good.st_size, '\0')},
        {"empty.log", ""},
        {"too-long.log", std::string(good.st_size + 1, '\2')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Path(c.name);
        WriteWholeFile(LockObjectPathOf(path), c.bytes);
        ChildCall call = CallInChild(logDataToDisk_, path);
        EXPECT_EQ("exit 0", call.ending);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(6u, call.error);
        EXPECT_LT(call.seconds, 5.0);
        EXPECT_FALSE(FileExists(path));
    }
}

// A writer killed while it sets up a new lock object, inside
// pthread_mutex_init: nothing is left under the object's name, and the next
// call makes the object anew and goes through at once.
TEST_F(NativeTest, WriterKilledWhileMakingTheLockObjectLeavesThePathUsable)
{
    const std::string path = Path("made.log");
    EXPECT_EQ("signal 9", RunHelper("call", path, {kPreload, "TARNWHEEL_KILL_IN=pthread_mutex_init"}));
    EXPECT_FALSE(FileExists(LockObjectPathOf(path)));
    EXPECT_FALSE(FileExists(path));

    std::string output;
    EXPECT_EQ("exit 0", RunHelper("call", path, {}, &output));
    EXPECT_EQ("1 0\n", output);
    EXPECT_TRUE(FileExists(LockObjectPathOf(path)));
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 18));
}

// A close that fails, as on a file system that reports a deferred write
// error only then: the call fails with that error (EIO: 1117), and still
// gives up the lock (a lock left owned would show as 258 in the next call).
TEST_F(NativeTest, FailedCloseFailsTheCallAndReleasesTheLock)
{
    const std::string path = Path("close-fails.log");
    WriteWholeFile(path, "");
    std::string output;
    EXPECT_EQ("exit 0", RunHelper("call", path, {kPreload, "TARNWHEEL_FAIL_CLOSE=" + path}, &output));
    EXPECT_EQ("0 1117\n", output);
    // The blocks had been written before the close.
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 18));
    DWORD error = 12345;
    EXPECT_TRUE(Log(path, "more", "H", 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 22));
}

// The open does not block on a FIFO or a device, and yet waits, as before,
// for a lease on the file to be given up (another process's read lease, as
// an NFS server's delegation is): the call succeeds once the holder lets go.
TEST_F(NativeTest, OpenWaitsForALeaseToBeGivenUp)
{
    const std::string path = Path("leased.log");
    WriteWholeFile(path, "");
    static int leased = -1;
    leased = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, leased);
    struct sigaction action = {}, previous = {};
    action.sa_handler = [](int) { fcntl(leased, F_SETLEASE, F_UNLCK); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGIO, &action, &previous);
    if (fcntl(leased, F_SETOWN, getpid()) != 0 || fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
        close(leased);
        sigaction(SIGIO, &previous, nullptr);
        GTEST_SKIP() << "no leases here: " << strerror(errno);
    }
    DWORD error = 12345;
    EXPECT_TRUE(Log(path, "abc", "H", 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(F_UNLCK, fcntl(leased, F_GETLEASE));
    close(leased);
    sigaction(SIGIO, &previous, nullptr);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 16));
}

// The ids a child takes to call as another user.
void BecomeUser(uid_t user)
{
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
        _exit(3);
}

// A new lock object takes the log file's owner and group, and read and write
// for each of owner, group and others that may write the file; a process that
// may not write the file makes none. So a lock object that root made first
// (a root program logging to a service's file) does not keep the service's
// writers out, and nobody gets from the lock more than the file gives.
TEST_F(NativeTest, LockObjectTakesTheLogFilesPermissions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to call as other users";
    const uid_t service = 65534, other = 65533;   // nobody, and a user of no group
    std::string directory = directory_.substr(0, directory_.size() - 1);
    ASSERT_EQ(0, chmod(directory.c_str(), 0755));
    struct File {
        const char *name;
        mode_t mode;
    } files[] = {{"service.log", 0644}, {"group.log", 0664}, {"everyone.log", 0666}};
    for (const File &file : files) {
        WriteWholeFile(Path(file.name), "");
        ASSERT_EQ(0, chown(Path(file.name).c_str(), service, service));
        ASSERT_EQ(0, chmod(Path(file.name).c_str(), file.mode));
    }
    // In this order. An object of -1 is none.
    struct Case {
        const char *file;
        uid_t caller;
        DWORD error;
        int objectMode;
        uid_t objectOwner;
    } cases[] = {
        {"service.log", other, 5, -1, 0},               // may not write it: makes nothing
        {"service.log", 0, 0, 0600, service},           // root first: as the file
        {"service.log", service, 0, 0600, service},     // the service is not kept out
        {"service.log", other, 5, 0600, service},       // nor anyone else let in
        {"group.log", 0, 0, 0660, service},
        {"everyone.log", other, 0, 0606, other},        // not the owner, not in the group
        {"everyone.log", service, 0, 0606, other},      // the owner, as one of the others
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + std::to_string(c.caller));
        std::string path = Path(c.file);
        ChildCall call = CallInChild(logDataToDisk_, path, [&] {
            if (c.caller != 0)
                BecomeUser(c.caller);
        });
        EXPECT_EQ("exit 0", call.ending);
        EXPECT_EQ(c.error == 0, (bool)call.result);
        EXPECT_EQ(c.error, call.error);
        struct stat object;
        bool exists = stat(LockObjectPathOf(path).c_str(), &object) == 0;
        EXPECT_EQ(c.objectMode >= 0, exists);
        if (exists && c.objectMode >= 0) {
            EXPECT_EQ(c.objectMode, (int)(object.st_mode & 07777));
            EXPECT_EQ(c.objectOwner, object.st_uid);
        }
    }
    // A file not there yet is made by this call with 0666 less the umask and
    // the caller's ids; so is its lock object.
    std::string path = Path("new.log");
    DWORD error = 12345;
    ASSERT_TRUE(Log(path, "block", NULL, 1, &error));
    struct stat file, object;
    ASSERT_EQ(0, stat(path.c_str(), &file));
    ASSERT_EQ(0, stat(LockObjectPathOf(path).c_str(), &object));
    EXPECT_EQ(file.st_mode & 0777, object.st_mode & 0777);
    EXPECT_EQ(0u, object.st_uid);
}

// A writer of the soak: tagged blocks of 0.1 to 16 KiB at a limit of 1 MiB
// (a wrap every hundred calls or so) until the test says stop.
void SoakWriter(LogDataToDiskProc logDataToDisk, const std::string &path, unsigned slot,
                SoakFigures *figures)
{
    std::mt19937 random(getpid());
    for (unsigned number = 0; !__atomic_load_n(&figures->stop, __ATOMIC_ACQUIRE); ++number) {
        std::string block = TaggedBlock(slot, number, 100 + random() % 16000);
        DWORD error = 0;
        double start = Now();
        BOOL done = logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), kHeader.c_str(), 1, &error);
        RecordSoakCall(figures, slot, done, error, (uint32_t)((Now() - start) * 1e6));
    }
}

// Writer processes log to one file for about 15 seconds
// (TARNWHEEL_SOAK_SECONDS), three steadily, three killed with SIGKILL at
// random moments, most of them inside a call, and started again. Afterwards
// the calls go through (the first may report the last abandoned lock with
// 258), the file is a good log that the reader reads, every failure during
// the soak was the 258 of an abandoned lock, no more of them than kills, and
// no call took longer than the lock's minute.
TEST_F(NativeTest, CrashSoak)
{
    const double seconds = SoakSeconds();
    const std::string path = Path("soak.log");
    SoakFigures *figures = (SoakFigures *)mmap(nullptr, sizeof(SoakFigures), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, (void *)figures);
    auto start = [&](unsigned slot) {
        pid_t child = fork();
        if (child == 0) {
            SoakWriter(logDataToDisk_, path, slot, figures);
            _exit(0);
        }
        return child;
    };
    const unsigned steady = 3, victims = 3;
    std::vector<pid_t> writers;
    for (unsigned slot = 0; slot < steady + victims; ++slot)
        writers.push_back(start(slot));

    std::mt19937 random((unsigned)time(nullptr));
    double end = Now() + seconds;
    auto killWriter = [&](unsigned slot) {
        kill(writers[slot], SIGKILL);
        waitpid(writers[slot], nullptr, 0);
        __atomic_fetch_add(&figures->kills, 1, __ATOMIC_RELAXED);
    };
    while (Now() < end) {
        unsigned slot = steady + random() % victims;
        usleep(random() % 20000);
        killWriter(slot);
        writers[slot] = start(slot);
    }
    __atomic_store_n(&figures->stop, 1, __ATOMIC_RELEASE);
    for (unsigned slot = 0; slot < steady; ++slot) {
        int status = 0;
        waitpid(writers[slot], &status, 0);
        EXPECT_EQ("exit 0", Ending(status)) << "steady writer " << slot;
    }
    for (unsigned slot = steady; slot < steady + victims; ++slot)
        killWriter(slot);
    ExpectSoakOutcome(*figures, seconds, steady + victims, logDataToDisk_, path, kHeader);
    std::string read = std::string(TARNWHEEL_READER) + " " + path + " >/dev/null";
    EXPECT_EQ(0, system(read.c_str())) << read;
    munmap(figures, sizeof(SoakFigures));
}

}  // namespace

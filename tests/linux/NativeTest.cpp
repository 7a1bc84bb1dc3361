// NativeTest.cpp - what only the Linux build can show: eight processes on one
// file, writers in PID namespaces of their own, one file named by several
// paths, other users' files and squatters, writers killed with SIGKILL
// (also while they hold the lock), the lock's minute, no descriptor left for
// it, long paths, FIFOs, sockets and devices at the log path, a close that
// fails, an open under a lease, the fault handler towards faults that are
// not the call's, and a crash soak.

#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "SoakFigures.h"

namespace {

using NativeTest = LogDllTest;

const std::string kHeader = "CONCURRENT\r\n";

// Logs `count` tagged blocks of 0.5 to 4.5 KiB as `writer` at a limit of
// `limitMB`; returns the number of calls that failed.
unsigned WriteTagged(LogDataToDiskProc logDataToDisk, const std::string &path, unsigned writer,
                     unsigned count, DWORD limitMB = 1)
{
    unsigned failures = 0;
    for (unsigned number = 0; number < count; ++number) {
        std::string block = TaggedBlock(writer, number, 500 + (number * 7919 + writer * 131) % 4000);
        DWORD error = 0;
        if (!logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), kHeader.c_str(), limitMB, &error)) {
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
    ChildCall call = {"", 0, ~0u, 0};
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
    DWORD outcome[2] = {0, ~0u};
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

struct Helper {
    pid_t pid;
    int output;   // its standard output
};

// Starts FaultHelper MODE PATH with `environment` added and the sanitizer's
// fault handler off, so that the handler before the library's is the
// program's own or none. A helper that hangs is ended by SIGALRM after
// `seconds`. Descriptors that are not close-on-exec go along.
Helper StartHelper(const std::string &mode, const std::string &path,
                   const std::vector<std::string> &environment = {}, unsigned seconds = 30)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1, -1};
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        setenv("ASAN_OPTIONS", "handle_segv=0", 1);
        for (const std::string &variable : environment)
            putenv(strdup(variable.c_str()));
        alarm(seconds);   // kept across exec
        execl(TARNWHEEL_FAULT_HELPER, TARNWHEEL_FAULT_HELPER, mode.c_str(), path.c_str(), (char *)NULL);
        _exit(127);
    }
    close(out[1]);
    return {child, out[0]};
}

// Reads what the helper prints until it and every process that shares its
// output are done, and waits for it; returns how it ended.
std::string FinishHelper(const Helper &helper, std::string *output = nullptr)
{
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(helper.output, chunk, sizeof chunk)) > 0)
        text.append(chunk, (size_t)got);
    close(helper.output);
    int status = 0;
    waitpid(helper.pid, &status, 0);
    if (output != nullptr)
        *output = text;
    return Ending(status);
}

std::string RunHelper(const std::string &mode, const std::string &path,
                      const std::vector<std::string> &environment = {},
                      std::string *output = nullptr, unsigned seconds = 30)
{
    Helper helper = StartHelper(mode, path, environment, seconds);
    if (helper.pid < 0)
        return "no pipe";
    return FinishHelper(helper, output);
}

const std::string kPreload = std::string("LD_PRELOAD=") + TARNWHEEL_INTERPOSE;

// The ids a child takes to call as another user.
void BecomeUser(uid_t user)
{
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
        _exit(3);
}

// Children that start together: each waits in Pass until the test opens
// the gate for that many.
class Gate {
public:
    Gate() { EXPECT_EQ(0, pipe2(ends_, O_CLOEXEC)); }
    ~Gate()
    {
        close(ends_[0]);
        close(ends_[1]);
    }
    void Pass()
    {
        char byte;
        while (read(ends_[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void Open(unsigned passers)
    {
        std::string bytes(passers, 'g');
        EXPECT_EQ((ssize_t)passers, write(ends_[1], bytes.data(), passers));
    }

private:
    int ends_[2] = {-1, -1};
};

// Runs `body` in a child process; its result is the child's exit code.
pid_t Fork(const std::function<int()> &body)
{
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    return child;
}

// The same, as PID 1 of a PID namespace of its own: a child makes the
// namespace and runs `body` in its own child, the namespace's first process,
// whose pid in ours it reports through `pid` (when given), then ends as that
// one did. Exit code 77 when the system refuses the namespace.
const int kNoNamespace = 77;
pid_t ForkInPidNamespace(const std::function<int()> &body, pid_t *pid = nullptr)
{
    int reported[2] = {-1, -1};
    if (pid != nullptr && pipe2(reported, O_CLOEXEC) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(kNoNamespace);
        pid_t first = fork();
        if (first == 0)
            _exit(getpid() == 1 ? body() : 78);
        if (pid != nullptr && write(reported[1], &first, sizeof first) != (ssize_t)sizeof first)
            _exit(79);
        int status = 0;
        waitpid(first, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (pid != nullptr) {
        close(reported[1]);
        if (read(reported[0], pid, sizeof *pid) != (ssize_t)sizeof *pid)
            *pid = -1;
        close(reported[0]);
    }
    return child;
}

// Whether this process may make PID namespaces; the reason why not.
bool PidNamespacesAllowed(std::string *why)
{
    pid_t probe = ForkInPidNamespace([] { return 0; });
    int status = 0;
    waitpid(probe, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *why = "the system refuses a PID namespace here (" + Ending(status) + ")";
    return false;
}

std::string Wait(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return "no child";
    return Ending(status);
}

// A log of one cycle (its limit never reached) written by tagged writers:
// a good record and marker, the header at 12, and every block each writer
// logged exactly once, in its order: no block torn, none overwritten.
::testing::AssertionResult HoldsEveryBlock(const std::string &contents, const std::string &header,
                                           unsigned writers, unsigned count)
{
    ::testing::AssertionResult whole = HoldsWholeTaggedBlocks(contents, header);
    if (!whole)
        return whole;
    std::vector<TaggedBlockId> blocks;
    std::string why;
    size_t start = 12 + header.size();
    SplitTaggedBlocks(contents.substr(start, StoredOffset(contents) - start), &blocks, &why);
    std::map<unsigned, unsigned> seen;
    for (const TaggedBlockId &b : blocks)
        ++seen[b.writer];
    for (unsigned writer = 0; writer < writers; ++writer)
        if (seen[writer] != count)
            return ::testing::AssertionFailure() << "writer " << writer << ": " << seen[writer]
                                                 << " of its " << count << " blocks";
    return ::testing::AssertionSuccess();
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

// Two writers of one file, each PID 1 of a PID namespace of its own (as
// containers that share a log volume run), and one beside them: the lock is
// the file's, whatever the writers' process ids, so they take turns, and
// every block of theirs is there, whole. The log never wraps, so that a
// block overwritten would show as missing.
TEST_F(NativeTest, WritersInPidNamespacesOfTheirOwnTakeTurns)
{
    std::string why;
    if (!PidNamespacesAllowed(&why))
        GTEST_SKIP() << why;
    const std::string path = Path("namespaces.log");
    const unsigned writers = 3, count = 2000;
    Gate gate;
    std::vector<pid_t> children;
    for (unsigned writer = 0; writer < writers; ++writer) {
        auto body = [&, writer] {
            gate.Pass();
            return WriteTagged(logDataToDisk_, path, writer, count, 64) > 0 ? 1 : 0;
        };
        children.push_back(writer < 2 ? ForkInPidNamespace(body) : Fork(body));
        ASSERT_LT(0, children.back());
    }
    gate.Open(writers);
    for (pid_t child : children)
        EXPECT_EQ("exit 0", Wait(child)) << "calls failed in a writer";
    EXPECT_TRUE(HoldsEveryBlock(ReadWholeFile(path), kHeader, writers, count));
}

// One file named five ways at once: absolute, relative to the directory it
// is in, with "./", through "..", and through a symbolic link to its
// directory. They all open the same file and so meet at the same lock:
// every block is there, whole.
TEST_F(NativeTest, OneFileNamedFiveWaysHasOneLock)
{
    const std::string directory = directory_.substr(0, directory_.size() - 1);
    ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(directory.c_str(), Path("link").c_str()));
    const std::vector<std::string> spellings = {Path("spelled.log"), "spelled.log", "./spelled.log",
                                                "sub/../spelled.log", "link/spelled.log"};
    const unsigned count = 600;
    Gate gate;
    std::vector<pid_t> children;
    for (unsigned writer = 0; writer < spellings.size(); ++writer)
        children.push_back(Fork([&, writer] {
            if (chdir(directory.c_str()) != 0)
                return 2;
            gate.Pass();
            return WriteTagged(logDataToDisk_, spellings[writer], writer, count, 64) > 0 ? 1 : 0;
        }));
    gate.Open((unsigned)spellings.size());
    for (pid_t child : children)
        EXPECT_EQ("exit 0", Wait(child)) << "calls failed in a writer";
    EXPECT_TRUE(HoldsEveryBlock(ReadWholeFile(Path("spelled.log")), kHeader,
                                (unsigned)spellings.size(), count));
}

// A writer killed while it holds the lock, inside a call (at its first write
// to the file): the lock goes with it. The next call goes through at once
// and starts the file afresh.
TEST_F(NativeTest, WriterKilledHoldingTheLockTakesItAlong)
{
    const std::string path = Path("killed.log");
    EXPECT_EQ("signal 9", RunHelper("call", path, {kPreload, "TARNWHEEL_KILL_IN_WRITE=" + path}));
    EXPECT_TRUE(LockWatch(path).IsFree());
    DWORD error = 12345;
    double start = Now();
    EXPECT_TRUE(Log(path, "block", "H", 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_LT(Now() - start, 5.0);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 18));
}

// Root, then another user, each log "logs/app.log" in a directory of its
// own: two files, two locks, and both calls go through.
TEST_F(NativeTest, RelativePathsInTwoDirectoriesAreTwoFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to call as another user";
    const uid_t other = 65534;   // nobody
    ASSERT_EQ(0, chmod(directory_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(Path("root").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Path("other").c_str(), 0755));
    ASSERT_EQ(0, chown(Path("other").c_str(), other, other));
    struct Caller {
        const char *directory;
        uid_t user;
    } callers[] = {{"root", 0}, {"other", other}};
    for (const Caller &caller : callers) {
        SCOPED_TRACE(caller.directory);
        ChildCall call = CallInChild(logDataToDisk_, "logs/app.log", [&] {
            if (chdir(Path(caller.directory).c_str()) != 0)
                _exit(4);
            if (caller.user != 0)
                BecomeUser(caller.user);
        });
        EXPECT_EQ("exit 0", call.ending);
        EXPECT_TRUE(call.result);
        EXPECT_EQ(0u, call.error);
        EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(Path(std::string(caller.directory) + "/logs/app.log")), 18));
    }
}

// A missing directory that cannot be made is passed over, and the open then
// fails with 3 (path not found), as on Windows: a subdirectory of a
// directory that the caller may not write to, and one below a file. A log
// file straight in that directory gets the open's own 5 (access denied).
TEST_F(NativeTest, DirectoryThatCannotBeMadeFailsTheOpenWith3)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to call as another user";
    ASSERT_EQ(0, chmod(directory_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(Path("readonly").c_str(), 0555));
    WriteWholeFile(Path("file"), "x");
    struct Case {
        const char *path;
        DWORD error;
    } cases[] = {
        {"readonly/sub/app.log", 3},
        {"readonly/sub/deeper/app.log", 3},
        {"file/sub/app.log", 3},
        {"readonly/app.log", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ChildCall call = CallInChild(logDataToDisk_, Path(c.path), [] { BecomeUser(65534); });
        EXPECT_EQ("exit 0", call.ending);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(c.error, call.error);
    }
    EXPECT_FALSE(FileExists(Path("readonly/sub")));
}

// Where versions before this one kept the lock of `path`, a file in the
// shared memory file system that any user could make first.
std::string EarlierLockObjectOf(const std::string &path)
{
    std::string name = "/dev/shm/tarnwheel.";
    for (char c : path)
        name += c == '/' ? "-" : c == '%' ? "%25" : std::string(1, c);
    return name;
}

// Another user does what it can against root's log. One that may not open
// it makes a file where earlier versions kept the lock, and tries the log:
// root's writer goes on. One that may read the log puts a read lock on the
// whole of it, which keeps any write lock out: root's writer fails at once
// with 33 (ERROR_LOCK_VIOLATION), the file as it was, instead of waiting,
// and goes on once the read lock is gone.
TEST_F(NativeTest, AnotherUserCannotHoldRootsWriterUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to call as another user";
    const uid_t other = 65534;
    ASSERT_EQ(0, chmod(directory_.c_str(), 0755));
    struct Case {
        const char *name;
        mode_t mode;
        DWORD error;
    } cases[] = {
        {"private.log", 0600, 0},
        {"readable.log", 0644, 33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A log that no call of this boot has written yet.
        const std::string path = Path(c.name);
        WriteWholeFile(path, std::string("BEG\x11\0\0\0END\r\nHDabc", 17) + std::string(37, '*'));
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        const std::string before = ReadWholeFile(path);
        int ready[2], release[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
        pid_t squatter = Fork([&] {
            close(release[1]);
            BecomeUser(other);
            close(open(EarlierLockObjectOf(path).c_str(), O_RDWR | O_CREAT, 0644));
            int log = open(path.c_str(), O_RDWR);
            if (log < 0)
                log = open(path.c_str(), O_RDONLY);
            if (log >= 0) {
                struct flock whole = {};
                whole.l_type = F_RDLCK;
                whole.l_whence = SEEK_SET;
                fcntl(log, F_OFD_SETLK, &whole);
            }
            char byte = log >= 0 ? 'r' : 'n';
            if (write(ready[1], &byte, 1) != 1)
                return 1;
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            return 0;
        });
        ASSERT_LT(0, squatter);
        close(ready[1]);
        close(release[0]);
        char opened = 0;
        ASSERT_EQ(1, read(ready[0], &opened, 1));
        EXPECT_EQ(c.mode & S_IROTH ? 'r' : 'n', opened);

        DWORD error = 12345;
        double start = Now();
        BOOL result = Log(path, "second", "H", 1, &error);
        EXPECT_LT(Now() - start, 5.0);
        EXPECT_EQ(c.error == 0, (bool)result);
        EXPECT_EQ(c.error, error);
        if (c.error != 0) {
            EXPECT_EQ(before, ReadWholeFile(path));
        }

        close(release[1]);
        close(ready[0]);
        EXPECT_EQ("exit 0", Wait(squatter));
        unlink(EarlierLockObjectOf(path).c_str());
        EXPECT_TRUE(Log(path, "third", "H", 1, &error));
        EXPECT_EQ(0u, error);
    }
}

// A call needs one descriptor, the file's, which also holds the lock. With
// none left: 4 (ERROR_TOO_MANY_OPEN_FILES), and the file as it was; with
// one, the call goes through.
TEST_F(NativeTest, CallNeedsOneDescriptorAndFailsWith4WithoutIt)
{
    const std::string path = Path("descriptors.log");
    DWORD error = 12345;
    ASSERT_TRUE(Log(path, "first", "H", 1, &error));
    for (int left : {0, 1}) {
        SCOPED_TRACE(std::to_string(left) + " left");
        const std::string before = ReadWholeFile(path);
        ChildCall call = CallInChild(logDataToDisk_, path, [left] {
            struct rlimit limit = {64, 64};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(4);
            int last = -1;
            for (int descriptor; (descriptor = open("/dev/null", O_RDONLY)) >= 0;)
                last = descriptor;
            if (left == 1)
                close(last);
        });
        EXPECT_EQ("exit 0", call.ending);
        EXPECT_EQ(left == 1, (bool)call.result);
        EXPECT_EQ(left == 1 ? 0u : 4u, call.error);
        if (left == 0)
            EXPECT_EQ(before, ReadWholeFile(path));
        else
            EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 23));
    }
}

// There is no lock name to make on Linux: a path may take the whole of the
// call's buffer, 359 characters.
TEST_F(NativeTest, PathAsLongAsTheBufferTakes)
{
    std::string path = directory_ + std::string(200, 'd') + "/";
    path += std::string(359 - path.size() - 4, 'f') + ".log";
    ASSERT_EQ(359u, path.size());
    DWORD error = 12345;
    EXPECT_TRUE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 17));
}

// A holder that keeps the lock for more than a minute: the call gives up
// after 60 s with 258, the file as it was.
TEST_F(NativeTest, HolderPastAMinuteTimesOutWith258)
{
    const std::string path = Path("held.log");
    DWORD error = 12345;
    ASSERT_TRUE(Log(path, "first", "H", 1, &error));
    const std::string before = ReadWholeFile(path);
    LockWatch holder(path);
    ASSERT_TRUE(holder.Take());
    double start = Now();
    EXPECT_FALSE(Log(path, "late", "H", 1, &error));
    double waited = Now() - start;
    EXPECT_EQ(kWaitTimeout, error);
    EXPECT_GE(waited, 60.0);   // the wait is bounded at 60 s, not cut short
    EXPECT_EQ(before, ReadWholeFile(path));
}

// A writer killed at some moment of its calls, perhaps in the middle of one:
// its lock goes with it, the next call goes through, and the file then holds
// whole blocks up to its live marker.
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
        DWORD error = 12345;
        ASSERT_TRUE(Log(path, block, kHeader.c_str(), 1, &error)) << error;
        EXPECT_EQ(0u, error);
        EXPECT_TRUE(HoldsWholeTaggedBlocks(ReadWholeFile(path), kHeader));
    }
}

// What the library's fault handler must leave alone, after it is installed:
// faults outside any call, a SIGSEGV sent to a thread inside a call, a fault
// in a handler of the program's that interrupted a call, and any fault after
// the library was unloaded. Each goes to the handler the program had (exit
// 42), is ignored where the program ignores it (exit 42), or kills the
// program as it would have without the library. The helper runs each case
// in a process of its own; for the two that must happen inside a call, the
// test holds the lock so that the call stands at its wait.
TEST_F(NativeTest, FaultsThatAreNotTheCallsAreNotTheLibrarysToCatch)
{
    struct Case {
        const char *mode;
        const char *ending;
        bool holdLock;
    } cases[] = {
        {"chained", "exit 42", false},         // the program's own handler ran
        {"default", "signal 11", false},       // no handler before: death by SIGSEGV
        {"other-thread", "exit 42", false},    // a fault outside while another thread is in a call
        {"sent-in-call", "exit 42", true},     // not a fault: si_code says sent
        {"handler-in-call", "exit 42", true},  // the program's code faulted, not ours
        {"after-dlclose", "exit 42", false},   // the handler outlives the unload
        {"ignored-sent", "exit 42", false},    // SIG_IGN: a SIGSEGV sent stays ignored
        {"ignored-fault", "signal 11", false}, // ... a fault kills, as the kernel has it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = Path(std::string(c.mode) + ".log");
        LockWatch lock(path);
        if (c.holdLock) {
            ASSERT_TRUE(lock.Take());
        }
        // Under the interposer, whose gates tell the helper when its call
        // stands inside: at the lock it found held, or in its first write.
        std::vector<std::string> environment;
        if (c.holdLock || c.mode == std::string("other-thread"))
            environment.push_back(kPreload);
        EXPECT_EQ(c.ending, RunHelper(c.mode, path, environment));
    }
}

// A FIFO would keep the read of the control record waiting for a writer
// that never comes, with the lock held; a socket cannot be opened; a device
// swallows the blocks; a file of procfs takes them as a setting (here the
// calling process's name, in a child that can lose it). Each fails at once
// with 222, the lock given back.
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

    for (const std::string &path : {fifo, socketPath, device, std::string("/proc/self/comm")}) {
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

// A close that fails, as on a file system that reports a deferred write
// error only then: the call fails with that error (EIO: 1117), and still
// gives up the lock, as the helper sees right after the call.
TEST_F(NativeTest, FailedCloseFailsTheCallAndReleasesTheLock)
{
    const std::string path = Path("close-fails.log");
    WriteWholeFile(path, "");
    std::string output;
    EXPECT_EQ("exit 0", RunHelper("call", path, {kPreload, "TARNWHEEL_FAIL_CLOSE=" + path}, &output));
    EXPECT_EQ("0 1117 free\n", output);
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

// A thread cancelled (pthread_cancel) while its call stands in its first
// write, the lock held (the interposer's gate): the call is no cancellation
// point, so it finishes, gives back the lock and its descriptor, and the
// thread is cancelled at its next cancellation point.
TEST_F(NativeTest, ThreadCancelledInsideACallFinishesItFirst)
{
    const std::string path = Path("cancelled.log");
    std::string output;
    EXPECT_EQ("exit 0", RunHelper("cancel", path, {kPreload}, &output));
    EXPECT_EQ("1 0 free cancelled 0\n", output);   // result, error, lock, thread, descriptors left
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 18));
}

// Kills a process and reaps it on the way out of a test.
struct KilledAtEnd {
    pid_t pid;
    ~KilledAtEnd()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A child forked without exec while another thread's call stands in its first
// write, and then the writer killed with SIGKILL, its call unfinished: the
// child closed its copy of the file as it was forked, so the lock went with
// the writer while the child lives on, and the next call goes through at once.
TEST_F(NativeTest, ChildForkedDuringACallKeepsNoLockOnceTheWriterDies)
{
    const std::string path = Path("forked.log");
    // The orphaned child comes to this process, to be reaped.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::string output;
    EXPECT_EQ("signal 9", RunHelper("fork-in-call", path, {kPreload}, &output));
    KilledAtEnd child = {atoi(output.c_str())};
    ASSERT_LT(0, child.pid) << output;
    ASSERT_EQ(0, kill(child.pid, 0)) << "the child must live while the lock is looked at";
    ASSERT_TRUE(LockWatch(path).IsFree());
    DWORD error = 12345;
    double start = Now();
    EXPECT_TRUE(Log(path, "next", "H", 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_LT(Now() - start, 5.0);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 17));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Whether `a` and `b` block the same signals.
bool SameSignals(const sigset_t &a, const sigset_t &b)
{
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&a, signal) != sigismember(&b, signal))
            return false;
    return true;
}

// Worker threads of programs that take their signals with sigwait block them
// all, SIGSEGV and SIGBUS among them, and the kernel kills a process whose
// thread faults with the signal blocked. A fault inside the call still ends
// it with FALSE and 0, and the thread's mask is afterwards what it was,
// after a fault and after a call that goes through. In a child, for the
// process the fault would kill.
TEST_F(NativeTest, FaultInsideACallIsCaughtWhateverTheThreadBlocks)
{
    const std::string path = Path("masked.log");
    pid_t child = Fork([&] {
        sigset_t everything, segv;
        sigfillset(&everything);
        sigemptyset(&segv);
        sigaddset(&segv, SIGSEGV);
        struct Case {
            const char *what;
            const sigset_t *mask;
            const char *header;
            BOOL result;
        } cases[] = {
            {"everything blocked, a fault", &everything, (const char *)NoAccessPage(), 0},
            {"everything blocked, a call that goes through", &everything, "H", 1},
            {"SIGSEGV blocked, a fault", &segv, (const char *)NoAccessPage(), 0},
        };
        int failures = 0;
        for (const Case &c : cases) {
            sigset_t before, after;
            pthread_sigmask(SIG_SETMASK, c.mask, nullptr);
            pthread_sigmask(SIG_BLOCK, nullptr, &before);
            unlink(path.c_str());
            DWORD error = 12345;
            BOOL result = logDataToDisk_(path.c_str(), "block", 5, c.header, 1, &error);
            pthread_sigmask(SIG_BLOCK, nullptr, &after);
            if (result != c.result || error != 0 || !SameSignals(before, after)) {
                fprintf(stderr, "%s: result %d, error %u, mask %s\n", c.what, result, (unsigned)error,
                        SameSignals(before, after) ? "kept" : "changed");
                ++failures;
            }
        }
        return failures;
    });
    EXPECT_EQ("exit 0", Wait(child));
}

// A file-size limit (RLIMIT_FSIZE) below the log's: a block whose end marker
// would reach past it fails with 223 before anything is written, and the
// caller gets no SIGXFSZ (which would kill it); one that ends right at the
// limit goes through. In a child, for the process the signal would kill.
TEST_F(NativeTest, FileSizeLimitFailsWith223BeforeAnythingIsWritten)
{
    const std::string path = Path("limited.log");
    pid_t child = Fork([&] {
        struct Step {
            rlim_t limit;
            size_t size;
            DWORD error;
        } steps[] = {
            {1050, 1000, 0},               // 12 + 1 + 1000 + 37: ends at the limit
            {1050, 1, 223},                // 1013 + 1 + 37: one byte past it
            {1051, 1, 0},                  // ends at it
            {64 * 1024, 100 * 1024, 223},  // far past it
        };
        int failures = 0;
        for (const Step &step : steps) {
            struct rlimit limit = {step.limit, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            std::string before = ReadWholeFile(path);
            DWORD error = 12345;
            BOOL result = Log(path, Pattern(step.size, 7), "H", 1, &error);
            bool untouched = ReadWholeFile(path) == before;
            if (result != (step.error == 0) || error != step.error || (step.error != 0 && !untouched)) {
                fprintf(stderr, "limit %u, block %zu: result %d, error %u, file %s\n",
                        (unsigned)step.limit, step.size, result, (unsigned)error,
                        untouched ? "untouched" : "written");
                ++failures;
            }
        }
        return failures;
    });
    EXPECT_EQ("exit 0", Wait(child));
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 1014));
}

// While a writer waits for the lock (the interposer's gate says when it found
// the lock held), the log is renamed away, removed, or renamed with a new
// file made at the path, as log rotation does; then the lock is let go. The
// waiter's block goes into the file that the path names once it has the
// lock, a fresh start there, and a renamed file keeps what it held.
TEST_F(NativeTest, WriterThatWaitsWritesIntoTheFileThePathNamesThen)
{
    struct Case {
        const char *what;
        bool renamed;
        bool madeAnew;
    } cases[] = {
        {"renamed", true, false},
        {"removed", false, false},
        {"renamed, a new file at the path", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("rotated.log"), moved = path + ".1";
        unlink(moved.c_str());
        DWORD error = 12345;
        ASSERT_TRUE(Log(path, "first", "H", 1, &error));
        const std::string before = ReadWholeFile(path);
        LockWatch holder(path);
        ASSERT_TRUE(holder.Take());
        int note[2], go[2];
        ASSERT_EQ(0, pipe(note));
        ASSERT_EQ(0, pipe(go));
        std::string gate = "TARNWHEEL_GATE=missed:" + std::to_string(note[1]) + ":" +
                           std::to_string(go[0]) + ":" + path;
        Helper helper = StartHelper("call", path, {kPreload, gate});
        close(note[1]);
        close(go[0]);
        char byte = 0;
        ASSERT_EQ(1, read(note[0], &byte, 1)) << "the writer never found the lock held";
        if (c.renamed)
            ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        else
            ASSERT_EQ(0, unlink(path.c_str()));
        if (c.madeAnew)
            WriteWholeFile(path, "");
        EXPECT_EQ(1, write(go[1], "g", 1));
        holder.Give();
        std::string output;
        EXPECT_EQ("exit 0", FinishHelper(helper, &output));
        EXPECT_EQ("1 0 free\n", output);
        close(note[0]);
        close(go[1]);
        std::string contents = ReadWholeFile(path);
        EXPECT_EQ("Hblock", contents.substr(std::min<size_t>(12, contents.size()), 6));
        EXPECT_TRUE(IsLogWithMarkerAt(contents, 18));
        if (c.renamed) {
            EXPECT_EQ(before, ReadWholeFile(moved));
        }
    }
}

// The steady state, a call that continues a log whose file and directory are
// there, at the floor: ten system calls, in the order docs/performance.md
// gives, as strace sees them around 20 calls of a helper.
TEST_F(NativeTest, SteadyCallMakesTheTenSystemCallsOfTheDocs)
{
    const std::vector<std::string> expected = {"rt_sigprocmask", "openat", "fcntl", "statx",
                                               "pread64", "prlimit64", "pwritev", "pwritev",
                                               "fcntl", "close"};
    const std::string path = Path("steady.log"), trace = Path("steady.trace");
    pid_t child = fork();
    ASSERT_LE(0, child);
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);   // LeakSanitizer cannot run traced
        execlp("strace", "strace", "-qq", "-o", trace.c_str(), TARNWHEEL_FAULT_HELPER, "steady",
               path.c_str(), (char *)NULL);
        _exit(127);
    }
    std::string ending = Wait(child);
    if (ending == "exit 127")
        GTEST_SKIP() << "no strace here";
    ASSERT_EQ("exit 0", ending);
    std::ifstream lines(trace);
    std::vector<std::string> calls;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/tw-steady-") != std::string::npos) {
            inside = line.find("/tw-steady-begin") != std::string::npos;
            continue;
        }
        if (inside)
            calls.push_back(line.substr(0, line.find('(')));
    }
    if (calls.empty() && !FileExists(path))
        GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(20 * expected.size(), calls.size());
    for (size_t call = 0; call < 20; ++call) {
        std::vector<std::string> one(calls.begin() + call * expected.size(),
                                     calls.begin() + (call + 1) * expected.size());
        EXPECT_EQ(expected, one) << "call " << call;
    }
}

// A writer of the soak: tagged blocks of 0.1 to 16 KiB at a limit of 1 MiB
// (a wrap every hundred calls or so) until the test says stop.
void SoakWriter(LogDataToDiskProc logDataToDisk, const std::string &path, unsigned slot,
                SoakFigures *figures)
{
    std::mt19937 random((unsigned)time(nullptr) * 16 + slot);   // getpid() may be 1 for several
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
// random moments, most of them inside a call, and started again. Each names
// the file its own way (absolute, relative, "./", "..", through a symbolic
// link), and every other one runs as PID 1 of a PID namespace of its own
// where the system allows it. No call fails: a writer's lock goes with it.
// Afterwards the calls go through, the file is a good log that the reader
// reads, and no call took longer than the lock's minute.
TEST_F(NativeTest, CrashSoak)
{
    const double seconds = SoakSeconds();
    const std::string directory = directory_.substr(0, directory_.size() - 1);
    const std::string path = Path("soak.log");
    ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(directory.c_str(), Path("link").c_str()));
    const std::string spellings[] = {path, "soak.log", "./soak.log", "sub/../soak.log", "link/soak.log",
                                     Path("link/soak.log")};
    std::string why;
    const bool namespaces = PidNamespacesAllowed(&why);
    if (!namespaces)
        printf("soak: all writers in this PID namespace: %s\n", why.c_str());
    SoakFigures *figures = (SoakFigures *)mmap(nullptr, sizeof(SoakFigures), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, (void *)figures);
    struct Writer {
        pid_t child;    // what to wait for
        pid_t writer;   // what to kill: the child, or PID 1 of its namespace
    };
    auto start = [&](unsigned slot) {
        auto body = [&, slot] {
            if (chdir(directory.c_str()) != 0)
                return 2;
            SoakWriter(logDataToDisk_, spellings[slot], slot, figures);
            return 0;
        };
        Writer writer = {-1, -1};
        if (namespaces && slot % 2 == 1)
            writer.child = ForkInPidNamespace(body, &writer.writer);
        else
            writer.child = writer.writer = Fork(body);
        return writer;
    };
    const unsigned steady = 3, victims = 3;
    std::vector<Writer> writers;
    for (unsigned slot = 0; slot < steady + victims; ++slot) {
        writers.push_back(start(slot));
        ASSERT_LT(0, writers.back().writer);
    }

    std::mt19937 random((unsigned)time(nullptr));
    double end = Now() + seconds;
    auto killWriter = [&](unsigned slot) {
        kill(writers[slot].writer, SIGKILL);
        waitpid(writers[slot].child, nullptr, 0);
        __atomic_fetch_add(&figures->kills, 1, __ATOMIC_RELAXED);
    };
    while (Now() < end) {
        unsigned slot = steady + random() % victims;
        usleep(random() % 20000);
        killWriter(slot);
        writers[slot] = start(slot);
        ASSERT_LT(0, writers[slot].writer);
    }
    __atomic_store_n(&figures->stop, 1, __ATOMIC_RELEASE);
    for (unsigned slot = 0; slot < steady; ++slot)
        EXPECT_EQ("exit 0", Wait(writers[slot].child)) << "steady writer " << slot;
    for (unsigned slot = steady; slot < steady + victims; ++slot)
        killWriter(slot);
    ExpectSoakOutcome(*figures, seconds, steady + victims, logDataToDisk_, path, kHeader, false);
    EXPECT_TRUE(HoldsWholeTaggedBlocks(ReadWholeFile(path), kHeader));
    std::string read = std::string(TARNWHEEL_READER) + " " + path + " >/dev/null";
    EXPECT_EQ(0, system(read.c_str())) << read;
    munmap(figures, sizeof(SoakFigures));
}

}  // namespace

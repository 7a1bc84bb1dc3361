// NativeTest.cpp - what only the Linux build can show: eight processes on one
// file, writers killed with SIGKILL, the name of the lock object, and how the
// fault handler behaves towards faults outside a call.

#include "TestSupport.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "LogLock.h"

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

// A fault outside any call, after the library has installed its handler,
// reaches the handler the program had, or kills the program as it would have
// without the library. FaultHelper runs each case in a process of its own.
TEST_F(NativeTest, FaultsOutsideACallAreNotTheLibrarysToCatch)
{
    struct Case {
        const char *mode;
        const char *ending;
    } cases[] = {
        {"chained", "exit 42"},        // the program's own handler ran
        {"default", "signal 11"},      // no handler before: death by SIGSEGV
        {"other-thread", "exit 42"},   // another thread faults during a call
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = Path(std::string(c.mode) + ".log");
        pid_t child = fork();
        ASSERT_LE(0, child);
        if (child == 0) {
            // The sanitizer's own handler would be the one before ours.
            setenv("ASAN_OPTIONS", "handle_segv=0", 1);
            execl(TARNWHEEL_FAULT_HELPER, TARNWHEEL_FAULT_HELPER, c.mode, path.c_str(), (char *)NULL);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_EQ(c.ending, Ending(status));
    }
}

}  // namespace

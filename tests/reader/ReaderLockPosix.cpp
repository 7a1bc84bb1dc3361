// ReaderLockPosix.cpp - natively, the reader waits on the same lock that the
// writer library takes for the same path: taken here with the writer's own
// TakeLogLock, it keeps a plain read waiting, and --no-lock reads at once.

#include "ReaderFixture.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "LockName.h"
#include "LogLock.h"

namespace {

using ReaderLockTest = ReaderTest;

// The exit code once the process ended within `ms`, or -1 while it runs on.
int WaitForExit(pid_t pid, int ms)
{
    for (int waited = 0;; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (waited >= ms)
            return -1;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

TEST_F(ReaderLockTest, ReaderTakesTheWritersLock)
{
    std::string path = Path("locked.log");
    LogComposer composer;
    composer.Log(std::string(1000, 'b'), "H", 1);
    WriteFile(path, composer.Bytes());

    char lockName[kPathBufferSize] = {};
    HANDLE volatile lock = NULL;
    ASSERT_EQ(0u, TakeLogLock(path.c_str(), lockName, &lock));
    EXPECT_EQ(LockNameForPath(path), lockName);

    RunResult unlocked = Read({"--no-lock", path});
    EXPECT_EQ(0, unlocked.exitCode);
    EXPECT_TRUE(composer.Surviving() == unlocked.out);

    std::string outPath = Path("locked.out");
    pid_t reader = SpawnReader({path}, outPath, Path("locked.err"));
    ASSERT_GT(reader, 0);
    EXPECT_EQ(-1, WaitForExit(reader, 500)) << "read while the lock was held";
    GiveUpLogLock(&lock);
    EXPECT_EQ(0, WaitForExit(reader, 60000));
    EXPECT_TRUE(composer.Surviving() == ReadFile(outPath));
    // The writer library leaves one small object per lock name behind.
    shm_unlink(("/tarnwheel." + std::string(lockName)).c_str());
}

}  // namespace

// ReaderFixturePosix.cpp - the native fixture: files composed by the test,
// the reader started with posix_spawn, its output caught in files.

#include "ReaderFixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

void ReaderTest::SetUp()
{
    std::string name = ScratchDirectoryName();
    directory_ = ::testing::TempDir() + name + "/";
    std::string command = "rm -rf '" + directory_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
    ASSERT_EQ(0, mkdir(directory_.c_str(), 0755)) << directory_;
}

void ReaderTest::TearDown()
{
    if (!HasFailure()) {
        std::string command = "rm -rf '" + directory_ + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }
}

std::string ReaderTest::Path(const std::string &name) const
{
    return directory_ + name;
}

void ReaderTest::WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), (std::streamsize)bytes.size());
    ASSERT_TRUE(file.good()) << path;
}

std::string ReaderTest::ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void ReaderTest::Apply(const std::string &path, const std::vector<LogStep> &steps, LogComposer *composer)
{
    for (const LogStep &step : steps)
        ApplyToComposer(step, composer);
    WriteFile(path, composer->Bytes());
}

pid_t SpawnReader(const std::vector<std::string> &arguments, const std::string &outPath,
                  const std::string &errPath)
{
    std::vector<std::string> words = {TARNWHEEL_READER};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(0, spawned) << "cannot start " << argv[0];
    return spawned == 0 ? pid : -1;
}

RunResult ReaderTest::Read(const std::vector<std::string> &arguments)
{
    RunResult result;
    std::string outPath = directory_ + "reader.out";
    std::string errPath = directory_ + "reader.err";
    pid_t pid = SpawnReader(arguments, outPath, errPath);
    if (pid < 0)
        return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

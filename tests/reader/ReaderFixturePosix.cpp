// ReaderFixturePosix.cpp - the native fixture: files composed by the test,
// the reader started with posix_spawn, its output caught in files or a pipe.

#include "ReaderFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"

namespace {

// Runs the reader as a child process and keeps each test's files in a scratch directory of its
// own. Spawn does every start: Read and StartToFile come to it through SpawnReader with a file for
// the output, Start and ReadIntoClosedPipe with a pipe. Read waits for the exit on the spot, while
// a ReaderProcess runs on until Ended, Finish or the destructor reaps it. Ended trades pid_ for
// status_ at that moment, and the other methods tell from these two whether a child is left.
std::vector<char *> Argv(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    // The pointers lead into the strings themselves, so words must stay alive and unchanged until
    // the spawn is done.
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return argv;
}

int ExitCodeOf(int status)
{
    // Death by a signal is given as shells give it: SIGKILL, number 9, becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the reader with its standard output on `outFd` (closing
// `closeFd` in it) and its standard error to `errPath`.
pid_t Spawn(const std::vector<std::string> &arguments, int outFd, int closeFd, const std::string &errPath)
{
    std::vector<std::string> words = {TARNWHEEL_READER};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv = Argv(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 stays open across the exec, while the callers' descriptors, opened
    // with O_CLOEXEC, close there.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (closeFd >= 0)
        posix_spawn_file_actions_addclose(&actions, closeFd);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and pid means nothing unless
    // it returned 0.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(0, spawned) << "cannot start " << argv[0];
    return spawned == 0 ? pid : -1;
}

}  // namespace

void ReaderTest::SetUp()
{
    // A name of its own, so that the same test of another build tree, run
    // at the same time, keeps to its own files.
    std::string name = ::testing::TempDir() + ScratchDirectoryName() + "-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so directory_ can be set only
    // afterwards.
    ASSERT_NE(nullptr, mkdtemp(&name[0])) << name;
    directory_ = name + "/";
}

void ReaderTest::TearDown()
{
    for (const std::string &name : variables_)
        unsetenv(name.c_str());
    // A failed test keeps its directory, with the logs and outputs in it. The variables above are
    // unset either way, since later tests in this process would pass them on to their readers.
    if (!HasFailure()) {
        std::string command = "rm -rf '" + directory_ + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }
}

std::string ReaderTest::Path(const std::string &name) const
{
    return directory_ + name;
}

bool ReaderTest::MakeDirectory(const std::string &path)
{
    return mkdir(path.c_str(), 0700) == 0;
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
    // A file that cannot be opened gives an empty string, the same as an empty file.
    bytes << file.rdbuf();
    return bytes.str();
}

void ReaderTest::MakeSparseFile(const std::string &path, uint64_t size,
                                const std::vector<std::pair<uint64_t, std::string>> &pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Growing the file this way leaves a hole that reads as zeros; a piece that reaches past size
    // would make the file longer.
    EXPECT_EQ(0, ftruncate(fd, (off_t)size));
    for (const auto &piece : pieces)
        EXPECT_EQ((ssize_t)piece.second.size(),
                  pwrite(fd, piece.second.data(), piece.second.size(), (off_t)piece.first));
    close(fd);
}

void ReaderTest::Apply(const std::string &path, const std::vector<LogStep> &steps, LogComposer *composer)
{
    for (const LogStep &step : steps)
        ApplyToComposer(step, composer);
    // Only the state after the last step reaches the disk, and it includes whatever the composer
    // held before this call.
    WriteFile(path, composer->Bytes());
}

void ReaderTest::SetReaderVariable(const std::string &name, const std::string &value)
{
    if (value.empty()) {
        unsetenv(name.c_str());
    } else {
        setenv(name.c_str(), value.c_str(), 1);
        variables_.push_back(name);
    }
}

pid_t SpawnReader(const std::vector<std::string> &arguments, const std::string &outPath,
                  const std::string &errPath)
{
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0) << outPath;
    pid_t pid = Spawn(arguments, out, -1, errPath);
    close(out);
    return pid;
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
    result.exitCode = ExitCodeOf(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

RunResult ReaderTest::ReadIntoClosedPipe(const std::vector<std::string> &arguments)
{
    RunResult result;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return result;
    }
    // Closed before the reader starts, so that its very first write already finds no one at the
    // other end.
    close(ends[0]);
    std::string errPath = directory_ + "reader.err";
    pid_t pid = Spawn(arguments, ends[1], -1, errPath);
    close(ends[1]);
    if (pid < 0)
        return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = ExitCodeOf(status);
    result.err = ReadFile(errPath);
    return result;
}

ReaderProcess::ReaderProcess() {}

ReaderProcess::~ReaderProcess()
{
    // pid_ is positive only while the child is unreaped. SIGKILL also ends a reader that Pause has
    // stopped, and the wait keeps it from staying a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
        close(output_);
}

bool ReaderProcess::Start(const std::vector<std::string> &arguments, const std::string &errPath)
{
    // One object may run several readers in turn; the last one's status would make Ended true at
    // once. The last one must be reaped by then, because pid_ is overwritten.
    status_ = -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    pid_ = Spawn(arguments, ends[1], ends[0], errPath);
    // While the test held a writing end itself, reading would never come to an end of file.
    close(ends[1]);
    output_ = ends[0];
    return pid_ > 0;
}

bool ReaderProcess::StartToFile(const std::vector<std::string> &arguments, const std::string &outPath,
                                const std::string &errPath)
{
    status_ = -1;
    pid_ = SpawnReader(arguments, outPath, errPath);
    return pid_ > 0;
}

size_t ReaderProcess::ReadOutput(char *buffer, size_t length)
{
    // Sampled before the read, because a reader that has exited no longer shows its memory in
    // /proc.
    SampleMemory();
    for (;;) {
        ssize_t n = read(output_, buffer, length);
        if (n >= 0)
            return (size_t)n;
        if (errno != EINTR)
            return 0;
    }
}

int ReaderProcess::Finish(const std::function<void(const char *, size_t)> &consume)
{
    std::vector<char> buffer(1 << 20);
    // The pipe is emptied before the wait: a reader blocked on a full one would never exit. After
    // StartToFile, output_ is -1 and the loop is skipped.
    while (output_ >= 0) {
        size_t n = ReadOutput(buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (consume)
            consume(buffer.data(), n);
    }
    Ended();
    while (status_ < 0 && pid_ > 0) {
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        Ended();
    }
    return status_ < 0 ? -1 : ExitCodeOf(status_);
}

bool ReaderProcess::Ended()
{
    if (status_ >= 0)
        return true;
    int status = 0;
    // Without WUNTRACED only a real end is reported, so a paused reader does not count as ended.
    // One that never started gives false as well.
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    status_ = status;
    // The system may give a reaped id to another process, so it must not be signalled again.
    pid_ = -1;
    return true;
}

// The reader's peak resident set so far, while it runs. (What wait4 tells
// of a child includes the peak of the process that spawned it, whose memory
// the child shared until its exec.)
void ReaderProcess::SampleMemory()
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            peakMemory_ = std::max<uint64_t>(peakMemory_, std::stoull(line.substr(6)) * 1024);
}

static void Signal(int pid, int signal)
{
    // To kill, 0 means the test's own process group and -1 every process it may signal, so neither
    // may get through.
    if (pid > 0)
        kill(pid, signal);
}

void ReaderProcess::Pause()
{
    Signal(pid_, SIGSTOP);
}

void ReaderProcess::Resume()
{
    Signal(pid_, SIGCONT);
}

void ReaderProcess::Kill()
{
    Signal(pid_, SIGKILL);
}

void ReaderProcess::Interrupt()
{
    // This only sends the signal; Finish or Ended has to follow to learn how the reader ended.
    Signal(pid_, SIGINT);
}

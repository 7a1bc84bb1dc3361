// ReaderFixtureWin32.cpp - the fixture under Wine: the DLL writes the blocks,
// the reader beside it is started with CreateProcess, its output caught in
// files or a pipe.

#include "ReaderFixture.h"

#include <psapi.h>

#include "ProcessWin32.h"
#include "TestSupport.h"

// Runs the tests' scenarios on Windows: each test gets its own scratch directory, logs are written
// there through the DLL, and the reader is started as a separate process. Read runs it to its end
// with output sent to files, while ReaderProcess keeps it running so that a test can drain,
// suspend or kill it. A ReaderProcess is started once, through a pipe or into a file, and Finish
// then collects the exit code; its destructor ends whatever was not finished. The process, thread
// and pipe handles are the state its methods share.
void ReaderTest::SetUp()
{
    std::string name = ScratchDirectoryName();
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    directory_ = std::string(temp) + name;
    // CreateDirectoryA fails on a directory that exists, and TearDown leaves one behind after a
    // failed test, so an old one goes first.
    RemoveTree(directory_);
    ASSERT_TRUE(CreateDirectoryA(directory_.c_str(), NULL)) << directory_;
    // Added only after creation; from here on Path and the others join names by plain
    // concatenation, and TearDown cuts this one character off again.
    directory_ += "\\";
}

void ReaderTest::TearDown()
{
    for (const std::string &name : variables_)
        SetEnvironmentVariableA(name.c_str(), NULL);
    // A failed test keeps its files for inspection.
    if (!HasFailure())
        RemoveTree(directory_.substr(0, directory_.size() - 1));
}

std::string ReaderTest::Path(const std::string &name) const
{
    return directory_ + name;
}

bool ReaderTest::MakeDirectory(const std::string &path)
{
    return CreateDirectoryA(path.c_str(), NULL) != 0;
}

void ReaderTest::WriteFile(const std::string &path, const std::string &bytes)
{
    WriteWholeFile(path, bytes);
}

std::string ReaderTest::ReadFile(const std::string &path)
{
    return ReadWholeFile(path);
}

void ReaderTest::MakeSparseFile(const std::string &path, uint64_t size,
                                const std::vector<std::pair<uint64_t, std::string>> &pieces)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
    DWORD returned = 0;
    // Marked sparse before the size is set, so that the gaps between the pieces need not take up
    // disk space.
    DeviceIoControl(file, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &returned, NULL);
    LARGE_INTEGER end;
    end.QuadPart = (LONGLONG)size;
    EXPECT_TRUE(SetFilePointerEx(file, end, NULL, FILE_BEGIN) && SetEndOfFile(file));
    for (const auto &piece : pieces) {
        // The OVERLAPPED carries the 64-bit file position in two halves: offset 0x100000005
        // becomes Offset 5 and OffsetHigh 1. The pieces can thus come in any order, without moving
        // the file pointer.
        OVERLAPPED at = {};
        at.Offset = (DWORD)piece.first;
        at.OffsetHigh = (DWORD)(piece.first >> 32);
        DWORD written = 0;
        EXPECT_TRUE(::WriteFile(file, piece.second.data(), (DWORD)piece.second.size(), &written, &at));
    }
    CloseHandle(file);
}

void ReaderTest::Apply(const std::string &path, const std::vector<LogStep> &steps, LogComposer *composer)
{
    LogDataToDiskProc logDataToDisk = LoadLogDataToDisk();
    ASSERT_NE(nullptr, logDataToDisk);
    for (const LogStep &step : steps) {
        // The composer takes the step first, so its bytes already include it when a step other
        // than kLog is written out whole below.
        ApplyToComposer(step, composer);
        if (step.kind != LogStep::kLog) {
            WriteWholeFile(path, composer->Bytes());
            continue;
        }
        std::string block = TestBlock(step.size, step.seed);
        DWORD error = 0;
        ASSERT_TRUE(logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), step.header.c_str(),
                                  step.maxSizeMB, &error))
            << error;
    }
    // The composer must have placed everything where the DLL did.
    std::string contents = ReadWholeFile(path);
    // Only the length and the stored offset are compared, not the bytes. The ASSERTs return from
    // Apply alone, so a caller has to check HasFatalFailure before it goes on.
    ASSERT_EQ(composer->Bytes().size(), contents.size());
    ASSERT_EQ(composer->Offset(), StoredOffset(contents));
}

void ReaderTest::SetReaderVariable(const std::string &name, const std::string &value)
{
    // An empty value removes the variable instead of setting it to nothing, and then TearDown has
    // nothing to undo.
    SetEnvironmentVariableA(name.c_str(), value.empty() ? NULL : value.c_str());
    if (!value.empty())
        variables_.push_back(name);
}

RunResult ReaderTest::Read(const std::vector<std::string> &arguments)
{
    RunResult result;
    std::string outPath = directory_ + "reader.out";
    std::string errPath = directory_ + "reader.err";
    HANDLE out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE process = StartProgram("tarnwheel-read.exe", arguments, out, err);
    CloseHandle(out);
    CloseHandle(err);
    if (process == NULL)
        return result;
    result.exitCode = (int)WaitForExit(process, 120000);
    EXPECT_NE(-1, result.exitCode) << "the reader did not end";
    if (result.exitCode == -1)
        TerminateProcess(process, 1);
    CloseHandle(process);
    // Read only once the process has ended, when its output is complete.
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

RunResult ReaderTest::ReadIntoClosedPipe(const std::vector<std::string> &arguments)
{
    RunResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd = NULL, writeEnd = NULL;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        ADD_FAILURE() << "no pipe";
        return result;
    }
    // Closed before the reader starts: the handle is inheritable, and a copy in the child would
    // keep the pipe open, so its writes would not fail.
    CloseHandle(readEnd);
    std::string errPath = directory_ + "reader.err";
    HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE process = StartProgram("tarnwheel-read.exe", arguments, writeEnd, err);
    CloseHandle(writeEnd);
    CloseHandle(err);
    if (process == NULL)
        return result;
    result.exitCode = (int)WaitForExit(process, 120000);
    if (result.exitCode == -1)
        TerminateProcess(process, 1);
    CloseHandle(process);
    result.err = ReadWholeFile(errPath);
    return result;
}

ReaderProcess::ReaderProcess() {}

ReaderProcess::~ReaderProcess()
{
    // Finish sets process_ to null, so this runs only for a reader that was not collected.
    // Termination is asynchronous, hence the wait before the handle is closed.
    if (process_ != nullptr) {
        TerminateProcess((HANDLE)process_, 1);
        WaitForSingleObject((HANDLE)process_, 10000);
        CloseHandle((HANDLE)process_);
    }
    if (thread_ != nullptr)
        CloseHandle((HANDLE)thread_);
    if (output_ != nullptr)
        CloseHandle((HANDLE)output_);
}

bool ReaderProcess::Start(const std::vector<std::string> &arguments, const std::string &errPath)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd = NULL, writeEnd = NULL;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    // Keeps our end out of the child, which would otherwise hold its own pipe open for reading
    // after this side closed it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    output_ = readEnd;
    HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE thread = NULL;
    process_ = StartProgram("tarnwheel-read.exe", arguments, writeEnd, err, &thread);
    thread_ = thread;
    // With our copy of the write end still open, ReadOutput would never see the end of the output
    // after the reader exits.
    CloseHandle(writeEnd);
    CloseHandle(err);
    return process_ != nullptr;
}

bool ReaderProcess::StartToFile(const std::vector<std::string> &arguments, const std::string &outPath,
                                const std::string &errPath)
{
    HANDLE out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE thread = NULL;
    process_ = StartProgram("tarnwheel-read.exe", arguments, out, err, &thread);
    thread_ = thread;
    CloseHandle(out);
    CloseHandle(err);
    return process_ != nullptr;
}

// The reader's peak so far, while it still runs: Wine tells nothing of a
// process that ended.
void ReaderProcess::SampleMemory()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo((HANDLE)process_, &counters, sizeof counters))
        peakMemory_ = std::max<uint64_t>(peakMemory_, counters.PeakWorkingSetSize);
}

// Blocks until some output arrives. Gives 0 once the pipe is broken, which is how Finish learns
// that the reader is done. Memory is sampled before the read, as the process may be gone after it.
size_t ReaderProcess::ReadOutput(char *buffer, size_t length)
{
    SampleMemory();
    DWORD read = 0;
    if (!::ReadFile((HANDLE)output_, buffer, (DWORD)length, &read, NULL))
        return 0;
    return read;
}

// Drains the pipe before waiting, since a reader facing a full pipe would block and never exit.
// Without a pipe, as after StartToFile, it goes straight to the wait. An empty consume discards
// the output.
int ReaderProcess::Finish(const std::function<void(const char *, size_t)> &consume)
{
    std::vector<char> buffer(1 << 20);
    while (output_ != nullptr) {
        size_t n = ReadOutput(buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (consume)
            consume(buffer.data(), n);
    }
    int code = (int)WaitForExit((HANDLE)process_, 120000);
    CloseHandle((HANDLE)process_);
    process_ = nullptr;
    return code;
}

void ReaderProcess::Pause()
{
    // Suspends only the thread whose handle the start gave back. Suspensions are counted, so each
    // Pause needs its own Resume.
    SuspendThread((HANDLE)thread_);
}

void ReaderProcess::Resume()
{
    ResumeThread((HANDLE)thread_);
}

void ReaderProcess::Kill()
{
    // Does not wait or close the handle; Finish can still collect the exit code, which is 1 if
    // this call ended the process.
    TerminateProcess((HANDLE)process_, 1);
}

void ReaderProcess::Interrupt()
{
    // The reader is terminated outright here, so it gets no chance to react to an interrupt.
    Kill();
}

bool ReaderProcess::Ended()
{
    // A zero timeout only polls. A null process_ counts as ended, which covers both a collected
    // reader and one that never started.
    return process_ == nullptr || WaitForSingleObject((HANDLE)process_, 0) == WAIT_OBJECT_0;
}

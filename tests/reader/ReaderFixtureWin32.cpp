// ReaderFixtureWin32.cpp - the fixture under Wine: the DLL writes the blocks,
// the reader beside it is started with CreateProcess, its output caught in
// files.

#include "ReaderFixture.h"

#include "TestSupport.h"

// Quoted as the C runtime splits a command line: backslashes only matter
// before a quote.
static std::string Quote(const std::string &word)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

static HANDLE InheritableFile(const std::string &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

void ReaderTest::SetUp()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tw-") + info->test_suite_name() + "-" + info->name();
    for (char &c : name)
        if (c == '/')
            c = '-';
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    directory_ = std::string(temp) + name;
    RemoveTree(directory_);
    ASSERT_TRUE(CreateDirectoryA(directory_.c_str(), NULL)) << directory_;
    directory_ += "\\";
}

void ReaderTest::TearDown()
{
    if (!HasFailure())
        RemoveTree(directory_.substr(0, directory_.size() - 1));
}

std::string ReaderTest::Path(const std::string &name) const
{
    return directory_ + name;
}

void ReaderTest::WriteFile(const std::string &path, const std::string &bytes)
{
    WriteWholeFile(path, bytes);
}

std::string ReaderTest::ReadFile(const std::string &path)
{
    return ReadWholeFile(path);
}

void ReaderTest::Apply(const std::string &path, const std::vector<LogStep> &steps, LogComposer *composer)
{
    LogDataToDiskProc logDataToDisk = LoadLogDataToDisk();
    ASSERT_NE(nullptr, logDataToDisk);
    for (const LogStep &step : steps) {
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
    ASSERT_EQ(composer->Bytes().size(), contents.size());
    ASSERT_EQ(composer->Offset(), StoredOffset(contents));
}

RunResult ReaderTest::Read(const std::vector<std::string> &arguments)
{
    RunResult result;
    std::string outPath = directory_ + "reader.out";
    std::string errPath = directory_ + "reader.err";
    std::string program = ProgramDirectory() + "tarnwheel-read.exe";
    std::string command = Quote(program);
    for (const std::string &argument : arguments)
        command += " " + Quote(argument);

    HANDLE out = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE in = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessA(program.c_str(), &command[0], NULL, NULL, TRUE, 0, NULL, NULL,
                                  &startup, &process);
    DWORD startError = GetLastError();
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    EXPECT_TRUE(started) << "cannot start " << program << ": " << startError;
    if (!started)
        return result;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 120000));
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.exitCode = (int)code;
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

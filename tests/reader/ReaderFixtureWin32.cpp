// ReaderFixtureWin32.cpp - the fixture under Wine: the DLL writes the blocks,
// the reader beside it is started with CreateProcess, its output caught in
// files.

#include "ReaderFixture.h"

#include "ProcessWin32.h"
#include "TestSupport.h"

void ReaderTest::SetUp()
{
    std::string name = ScratchDirectoryName();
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
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

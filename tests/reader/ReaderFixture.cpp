// ReaderFixture.cpp - the parts of the fixture both builds share.

#include "ReaderFixture.h"

#include <fstream>

#include "TestSupport.h"

// Turns test steps into log contents and gives tests their direct access to a log file. The small
// builder functions only fill a LogStep; nothing happens until ApplyToComposer carries it out on a
// composer, where the block is made from its size and seed. WriteAt and Log work on a real file
// instead, the second through the loaded writer.
std::string ScratchDirectoryName()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tw-") + info->test_suite_name() + "-" + info->name();
    // Names of parameterized tests contain slashes; with dashes the result stays a single path
    // component.
    for (char &c : name)
        if (c == '/')
            c = '-';
    return name;
}

LogStep LogBlock(size_t size, unsigned seed, const std::string &header, uint32_t maxSizeMB)
{
    return LogStep{LogStep::kLog, size, seed, header, maxSizeMB};
}

LogStep ForeignFile(size_t size, unsigned seed)
{
    return LogStep{LogStep::kForeign, size, seed, "", 0};
}

LogStep EmptyCycle()
{
    return LogStep{LogStep::kEmptyCycle, 0, 0, "", 0};
}

LogStep BreakRecord()
{
    return LogStep{LogStep::kBreakRecord, 0, 0, "", 0};
}

void ApplyToComposer(const LogStep &step, LogComposer *composer)
{
    switch (step.kind) {
    case LogStep::kLog:
        composer->Log(TestBlock(step.size, step.seed), step.header, step.maxSizeMB);
        break;
    case LogStep::kForeign:
        composer->Foreign(TestBlock(step.size, step.seed));
        break;
    case LogStep::kEmptyCycle:
        composer->EmptyCycle();
        break;
    case LogStep::kBreakRecord:
        composer->BreakRecord();
        break;
    }
}

void ReaderTest::WriteAt(const std::string &path, uint64_t offset, const std::string &bytes)
{
    // Opening for both reading and writing keeps the contents and fails if the file does not
    // exist.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open()) << path;
    file.seekp((std::streamoff)offset);
    file.write(bytes.data(), (std::streamsize)bytes.size());
    ASSERT_TRUE(file.good()) << path;
}

LogDataToDiskProc ReaderTest::Writer()
{
    return LoadLogDataToDisk();
}

void ReaderTest::Log(const std::string &path, const std::string &block, const std::string &header,
                     uint32_t maxSizeMB)
{
    LogDataToDiskProc logDataToDisk = Writer();
    ASSERT_NE(nullptr, logDataToDisk);
    DWORD error = 0;
    // A failed assertion leaves only this function, so the calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), header.c_str(), maxSizeMB, &error))
        << "error " << error;
}

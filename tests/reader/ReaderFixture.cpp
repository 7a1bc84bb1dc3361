// ReaderFixture.cpp - the parts of the fixture both builds share.

#include "ReaderFixture.h"

std::string ScratchDirectoryName()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tw-") + info->test_suite_name() + "-" + info->name();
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

// CallTest.cpp - what only the Windows build can show of LogDataToDisk: the
// share mode of its open. The cases both builds share are in
// shared/CallCases.cpp, built into this same program.

#include "TestSupport.h"

namespace {

using CallTest = LogDllTest;

// A file that another program holds open without allowing writes: the open
// fails with the system's sharing error, and nothing is written.
TEST_F(CallTest, OpenHeldByAnotherProgramFailsWithSharingViolation)
{
    std::string path = Path("held.log");
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "first", NULL, 1, &error));
    std::string before = ReadWholeFile(path);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    EXPECT_FALSE(Log(path, "second", NULL, 1, &error));
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, error);
    CloseHandle(reader);
    EXPECT_EQ(before, ReadWholeFile(path));
    EXPECT_TRUE(Log(path, "second", NULL, 1, &error));
    EXPECT_EQ("firstsecond", ReadWholeFile(path).substr(12, 11));
}

}  // namespace

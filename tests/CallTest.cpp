// CallTest.cpp - what only the Windows builds can show of LogDataToDisk: the
// share mode of its open, and faults outside a call. The cases all builds
// share are in shared/CallCases.cpp, built into this same program.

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

// Once a call has caught a fault, a fault outside any call still reaches the
// program's own handler (exit 42): the guarded frame is in force only while
// a call runs, on its own thread. TestHelper runs each case in a process of
// its own.
TEST_F(CallTest, FaultsOutsideACallReachTheProgramsOwnHandler)
{
    for (const char *mode : {"fault-outside", "fault-beside"}) {
        SCOPED_TRACE(mode);
        HANDLE helper = StartHelper(std::string(mode) + " \"" + Path(std::string(mode) + ".log") + "\"");
        ASSERT_NE(nullptr, helper);
        EXPECT_EQ(42u, WaitForExit(helper, 60000));
        CloseHandle(helper);
    }
}

}  // namespace

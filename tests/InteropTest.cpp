// InteropTest.cpp - 32-bit and 64-bit writers of one file at once: the two
// DLLs derive the same lock name from the path and write the same format, so
// they take turns on the file like writers of one kind. Built in the 64-bit
// tree; the 32-bit writer is the 32-bit tree's TestHelper.exe, which loads
// the 32-bit Tarnwheel.dll beside it, named in TARNWHEEL_WIN32_BIN. Both run
// in this prefix, under one wineserver, which holds the named mutexes.

#include "TestSupport.h"

#include <cstdlib>
#include <set>

namespace {

using InteropTest = LogDllTest;

// Two 32-bit and two 64-bit processes of three threads each append 150
// blocks of 0.5 to 4.5 KiB to one file at a limit of 1 MiB, about four
// cycles, all released at once. Without one lock for both kinds, their
// overlapping opens would fail with a sharing violation.
TEST_F(InteropTest, ThirtyTwoAndSixtyFourBitWritersShareOneFile)
{
    const char *win32Bin = std::getenv("TARNWHEEL_WIN32_BIN");
    const std::string helper32 = win32Bin != nullptr ? std::string(win32Bin) + "\\TestHelper.exe" : "";
    if (helper32.empty() || !FileExists(helper32) || !FileExists(std::string(win32Bin) + "\\Tarnwheel.dll"))
        GTEST_SKIP() << "no 32-bit tree's TestHelper.exe and Tarnwheel.dll in TARNWHEEL_WIN32_BIN ("
                     << (win32Bin != nullptr ? win32Bin : "unset") << "): the 32-bit tree is built first";
    const std::string helper64 = ProgramDirectory() + "TestHelper.exe";
    DWORD type = 0;
    ASSERT_TRUE(GetBinaryTypeA(helper32.c_str(), &type));
    ASSERT_EQ((DWORD)SCS_32BIT_BINARY, type);
    ASSERT_TRUE(GetBinaryTypeA(helper64.c_str(), &type));
    ASSERT_EQ((DWORD)SCS_64BIT_BINARY, type);

    const std::string path = Path("shared.log");
    const std::string header = "CONCURRENT\r\n";
    const std::string gate = "tw-interop-" + std::to_string(GetCurrentProcessId());
    HANDLE ready = CreateSemaphoreA(NULL, 0, 16, (gate + "-ready").c_str());
    HANDLE start = CreateEventA(NULL, TRUE, FALSE, (gate + "-start").c_str());
    ASSERT_NE(nullptr, ready);
    ASSERT_NE(nullptr, start);

    // Writers 0 and 1 are 32-bit, 2 and 3 64-bit; thread t of writer w tags
    // its blocks w * 16 + t.
    const unsigned processes = 4, threads = 3, count = 150;
    std::vector<HANDLE> writers;
    for (unsigned w = 0; w < processes; ++w) {
        HANDLE writer = StartProgram(w < 2 ? helper32 : helper64,
                                     "write \"" + path + "\" " + std::to_string(w) + " " +
                                         std::to_string(threads) + " " + std::to_string(count) +
                                         " 1 " + gate);
        ASSERT_NE(nullptr, writer);
        writers.push_back(writer);
    }
    for (unsigned w = 0; w < processes; ++w)
        ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(ready, 60000)) << "writers not ready";
    SetEvent(start);
    for (HANDLE writer : writers) {
        EXPECT_EQ(0u, WaitForExit(writer, 300000)) << "calls failed in a writer";
        CloseHandle(writer);
    }
    CloseHandle(start);
    CloseHandle(ready);

    // The current cycle splits into whole blocks, each writer's in order,
    // and holds blocks of both kinds.
    std::string contents = ReadWholeFile(path);
    ASSERT_TRUE(HoldsWholeTaggedBlocks(contents, header));
    uint32_t w = StoredOffset(contents);
    std::vector<TaggedBlockId> blocks;
    std::string why;
    ASSERT_TRUE(SplitTaggedBlocks(contents.substr(12 + header.size(), w - 12 - header.size()), &blocks, &why))
        << why;
    std::set<bool> kinds;
    for (const TaggedBlockId &b : blocks)
        kinds.insert(b.writer / 16 >= 2);
    EXPECT_EQ(2u, kinds.size()) << "the current cycle holds one kind of writer only";
    EXPECT_GT(contents.size(), 1000000u);
}

}  // namespace

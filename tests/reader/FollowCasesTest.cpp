// FollowCasesTest.cpp - --follow against a writer that goes faster than the
// reader looks. The reader runs under its test-only look gate: it looks
// only when the test says so, so that any number of the real writer's calls
// fall between two looks, deterministically.

#include "ReaderFixture.h"

#include <stdio.h>

#include <chrono>
#include <thread>

#include "LogFormat.h"

namespace {

const uint32_t kLimitMB = 1;
const std::string kHeader = "H\r\n";
const size_t kKiB = 1024;

struct Block {
    size_t size;
    unsigned seed;
};

std::string Bytes(const Block &block)
{
    return TestBlock(block.size, block.seed);
}

class FollowCasesTest : public ReaderTest {
protected:
    void TearDown() override
    {
        SetReaderVariable("TARNWHEEL_READ_TEST_GATE", "");
        ReaderTest::TearDown();
    }

    void LogBlocks(const std::string &path, const std::vector<Block> &blocks)
    {
        for (const Block &block : blocks)
            Log(path, Bytes(block), kHeader, kLimitMB);
    }

    // Starts the follower and waits until it printed the log as it is.
    void StartFollowing(const std::string &path)
    {
        gate_ = Path("gate");
        SetReaderVariable("TARNWHEEL_READ_TEST_GATE", gate_);
        ASSERT_TRUE(reader_.StartToFile({"--follow", path}, Path("follow.out"), Path("follow.err")));
        WaitUntilDone();
    }

    // One look of the follower, and all it printed for it.
    void LookOnce()
    {
        WriteFile(gate_ + ".go", "");
        WaitUntilDone();
    }

    void WaitUntilDone()
    {
        std::string done = gate_ + ".done";
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (FILE *file = fopen(done.c_str(), "rb")) {
                fclose(file);
                // On Windows a file still open in the follower cannot be
                // removed yet; one left behind would end the next wait early.
                while (remove(done.c_str()) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            ASSERT_FALSE(reader_.Ended()) << "the follower ended: " << Err();
            ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the follower hangs";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string Out() { return ReadFile(Path("follow.out")); }
    std::string Err() { return ReadFile(Path("follow.err")); }

    // Ctrl-C ends a follower with exit code 0 (natively; under Wine, with
    // no console to send it to, the follower is ended from outside).
    void Stop()
    {
        reader_.Interrupt();
        int code = reader_.Finish();
#ifndef _WIN32
        EXPECT_EQ(0, code);
#else
        (void)code;
#endif
    }

    std::string gate_;
    ReaderProcess reader_;
};

struct LapCase {
    const char *what;
    std::vector<Block> before;    // logged before the follower starts
    std::vector<Block> between;   // then, between two of its looks
    bool sameSecond;              // the live marker then as it was: a lap within the second
    std::string (*added)();       // what the follower must print for the look
    const char *said;             // on standard error; "" for nothing
};

const Block b300_1 = {300 * kKiB, 1}, b300_2 = {300 * kKiB, 2}, b300_3 = {300 * kKiB, 3},
            b300_4 = {300 * kKiB, 4}, b300_5 = {300 * kKiB, 5}, b300_6 = {300 * kKiB, 6}, b500_6 = {500 * kKiB, 6};

// At 1 MiB, a header of 3 bytes and blocks of 300 KiB, a cycle holds three
// blocks: W 307215, 614415, 921615, then the next block wraps.
std::vector<LapCase> LapCases()
{
    return {
        {"the cycle grew", {b300_1}, {b300_2}, false, [] { return Bytes(b300_2); }, ""},
        {"a lap back to the same W within the second: size, record and marker as they were",
         {b300_1, b300_2, b300_3}, {b300_4, b300_5, b300_6}, true,
         [] { return kHeader + Bytes(b300_4) + Bytes(b300_5) + Bytes(b300_6); }, ""},
        {"the old cycle grew, then a lap back to the same W: its first 37 new bytes are under the live marker",
         {b300_1, b300_2}, {b300_3, b300_4, b300_5}, true,
         [] { return Bytes(b300_3).substr(37) + kHeader + Bytes(b300_4) + Bytes(b300_5); },
         "went round the log once since the last look; at least 37 bytes were overwritten"},
        // The middle cycle ends at 614415 with b4 and b5; the one after it,
        // a block of 500 KiB, covers it up to 512052.
        {"two wraps: what the middle cycle left is shown, and what it lost is said",
         {b300_1, b300_2, b300_3}, {b300_4, b300_5, b500_6}, false,
         [] { return Bytes(b300_5).substr(512052 - 307215) + kHeader + Bytes(b500_6); },
         "went round the log 2 times since the last look; at least 512040 bytes were overwritten"},
    };
}

TEST_F(FollowCasesTest, EveryLapIsShownOrSaid)
{
    int number = 0;
    for (const LapCase &c : LapCases()) {
        SCOPED_TRACE(c.what);
        std::string path = Path("lap-" + std::to_string(++number) + ".log");
        LogBlocks(path, c.before);
        std::string file = ReadFile(path);
        uint32_t w = GetControlRecordOffset((const unsigned char *)file.data());
        std::string timestamp = file.substr(w + 9, 19);
        StartFollowing(path);
        ASSERT_FALSE(HasFatalFailure());
        std::string shown = Out();
        ASSERT_EQ(file.size() - 12 - 37, shown.size());

        LogBlocks(path, c.between);
        if (c.sameSecond) {
            std::string now = ReadFile(path);
            ASSERT_EQ(w, GetControlRecordOffset((const unsigned char *)now.data()));
            WriteAt(path, w + 9, timestamp);
        }
        LookOnce();
        ASSERT_FALSE(HasFatalFailure());
        std::string expected = shown + c.added();
        std::string out = Out();
        EXPECT_EQ(expected.size(), out.size());
        EXPECT_TRUE(expected == out) << "same length, other bytes";
        std::string err = Err();
        if (*c.said == '\0')
            EXPECT_EQ("", err);
        else
            EXPECT_NE(std::string::npos, err.find(c.said)) << err;
        Stop();
    }
}

// A look that finds the file in a bad way changes nothing: the next good
// one goes on from what was printed, and nothing is printed twice.
TEST_F(FollowCasesTest, NothingIsPrintedTwiceAfterABadLook)
{
    std::string path = Path("bad-looks.log");
    LogBlocks(path, {b300_1});
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    std::string expected = kHeader + Bytes(b300_1);
    const uint64_t w = 15 + 300 * kKiB;

    // A writer killed in the middle of its block: the marker at W covered.
    WriteAt(path, w, TestBlock(1000, 99));
    LookOnce();
    EXPECT_NE(std::string::npos, Err().find("no end marker at the write offset " + std::to_string(w) + "; waiting"))
        << Err();
    LogBlocks(path, {{1000, 2}});
    LookOnce();
    expected += Bytes({1000, 2});
    EXPECT_TRUE(expected == Out());

    // The file away for a moment.
    ASSERT_EQ(0, rename(path.c_str(), (path + ".away").c_str()));
    LookOnce();
    EXPECT_NE(std::string::npos, Err().find("cannot read")) << Err();
    ASSERT_EQ(0, rename((path + ".away").c_str(), path.c_str()));
    LookOnce();
    EXPECT_TRUE(expected == Out());
    LogBlocks(path, {{1000, 3}});
    LookOnce();
    expected += Bytes({1000, 3});
    EXPECT_TRUE(expected == Out());

    // The control record broken, and mended.
    WriteAt(path, 0, "X");
    LookOnce();
    EXPECT_NE(std::string::npos, Err().find("not a log file of this format")) << Err();
    WriteAt(path, 0, "B");
    LookOnce();
    LogBlocks(path, {{1000, 4}});
    LookOnce();
    expected += Bytes({1000, 4});
    std::string out = Out();
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    Stop();
}

}  // namespace

// DumpCasesTest.cpp - dumps of logs that hold end markers where no call
// leaves one: a writer caught between the end of a wrap and its control
// record (the wrap's block and end marker are in the file, its record still
// says the old W), and blocks that hold a marker's text among older data.

#include "GatedReader.h"

#include "LogFormat.h"

namespace {

const std::string kHeader = std::string(4998, '=') + "\r\n";   // over 4 KiB
const size_t kBlock = 300 * 1024;

class DumpCasesTest : public GatedReaderTest {
protected:
    // Three blocks, then the fourth written as a wrap writes it, without
    // the control record; `composer` knows the log as the wrap leaves it.
    void MakeWrapInProgress(LogComposer *composer)
    {
        path_ = Path("in-wrap.log");
        for (unsigned seed = 1; seed <= 3; ++seed) {
            Log(path_, TestBlock(kBlock, seed), kHeader, 1);
            composer->Log(TestBlock(kBlock, seed), kHeader, 1);
        }
        std::string file = ReadFile(path_);
        std::string timestamp = file.substr(GetControlRecordOffset((const unsigned char *)file.data()) + 9, 19);
        composer->Log(TestBlock(kBlock, 4), kHeader, 1, timestamp);
        wrapW_ = composer->Offset();
        WriteAt(path_, 12, kHeader + TestBlock(kBlock, 4) + Marker(timestamp));
        stopped_ = ReadFile(path_);
    }

    std::string path_;
    std::string stopped_;   // the file with the wrap written but for its record
    uint32_t wrapW_ = 0;
};

// The writer stays stopped: the cycle is printed as the file holds it, and
// the end marker inside it is said.
TEST_F(DumpCasesTest, AWrapThatStaysWithoutItsRecordIsSaid)
{
    LogComposer composer;
    MakeWrapInProgress(&composer);
    ASSERT_FALSE(HasFatalFailure());
    RunResult result = Read({path_});
    EXPECT_EQ(0, result.exitCode);
    uint32_t w = GetControlRecordOffset((const unsigned char *)stopped_.data());
    std::string expected = stopped_.substr(12, w - 12);
    EXPECT_EQ(expected.size(), result.out.size());
    EXPECT_TRUE(expected == result.out) << "same length, other bytes";
    EXPECT_NE(std::string::npos, result.err.find("the current cycle holds an end marker at offset " +
                                                 std::to_string(wrapW_)))
        << result.err;
}

// The record comes while the dump waits for it: the log is read again, and
// printed as the wrap left it, with nothing said.
TEST_F(DumpCasesTest, AWrapWhoseRecordComesDuringTheDumpIsReadAgain)
{
    LogComposer composer;
    MakeWrapInProgress(&composer);
    ASSERT_FALSE(HasFatalFailure());
    Arm("settle");
    StartReader({path_});
    ASSERT_FALSE(HasFatalFailure());
    WaitAt("settle");
    ASSERT_FALSE(HasFatalFailure());
    unsigned char record[kControlRecordSize];
    MakeFreshControlRecord(record);
    SetControlRecordOffset(record, wrapW_);
    WriteAt(path_, 0, std::string((const char *)record, kControlRecordSize));
    Go();
    EXPECT_EQ(0, reader_.Finish());
    std::string expected = composer.Surviving();
    std::string out = Out();
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    EXPECT_EQ("", Err());
}

// A block that holds a marker's text in its middle, then a wrap over the
// start: among the older data, the text dated 2001 is older than the stale
// marker beyond it, and the one dated 2099 newer than the live marker, which
// no stale marker can be. Either is data: the block is printed whole, in
// order, by the dump, by the summary's figures and by a follower, and said.
TEST_F(DumpCasesTest, AMarkerOutOfOrderAmongOlderDataIsPrintedAsData)
{
    for (const char *timestamp : {"2001-01-01 00:00:00", "2099-12-31 23:59:59"}) {
        SCOPED_TRACE(timestamp);
        const std::string header = "H\r\n";
        path_ = Path(std::string("shaped-") + std::string(timestamp, 4) + ".log");
        const std::string marker = Marker(timestamp);
        const std::string shaped = TestBlock(150 * 1024, 2) + marker + TestBlock(150 * 1024 - marker.size(), 3);
        LogComposer composer;
        for (const std::string &block :
             {TestBlock(kBlock, 1), shaped, TestBlock(kBlock, 4), TestBlock(200 * 1024, 5)}) {
            Log(path_, block, header, 1);
            composer.Log(block, header, 1);
        }
        const uint64_t at = 15 + kBlock + 150 * 1024;   // the text, among the older data
        const std::string note = path_ + ": the older data holds an end marker at offset " + std::to_string(at) +
                                 " out of order with the others";
        const std::string expected = composer.Surviving();

        RunResult dump = Read({path_});
        EXPECT_EQ(0, dump.exitCode);
        EXPECT_EQ(expected.size(), dump.out.size());
        EXPECT_TRUE(expected == dump.out) << "same length, other bytes";
        EXPECT_NE(std::string::npos, dump.err.find(note)) << dump.err;

        RunResult info = Read({"--info", path_});
        EXPECT_EQ(0, info.exitCode);
        EXPECT_NE(std::string::npos, info.out.find("stale markers:  1\n")) << info.out;
        const uint64_t w = 15 + 200 * 1024;   // after the wrap
        EXPECT_NE(std::string::npos,
                  info.out.find("older data:     " + std::to_string(15 + 3 * kBlock - (w + 37)) + " bytes in 1 run"))
            << info.out;
        EXPECT_NE(std::string::npos, info.err.find(note)) << info.err;

        StartFollowing(path_);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(expected == Out()) << Out().size() << " bytes";
        EXPECT_NE(std::string::npos, Err().find(note)) << Err();
        Stop();
    }
}

// The summary tries three times while writers keep appending, the last time
// with a look after each piece it reads. Writers cover a marker dated 2099
// among the older data just after that piece is read: what they covered the
// summary leaves out and says so, the marker among it too, which is no
// longer the log's to be said to be out of order.
TEST_F(DumpCasesTest, ASummaryLeavesOutAMarkerWritersCoveredWhileItWasRead)
{
    path_ = Path("covered.log");
    // Ten blocks of 100 KiB fill a cycle; eight more make W 819215, and
    // 200 KiB of older data are left, under a piece.
    for (unsigned seed = 1; seed <= 18; ++seed)
        Log(path_, TestBlock(100 * 1024, seed), "H\r\n", 1);
    const uint64_t shaped = 819215 + 37 + 50000;
    WriteAt(path_, shaped, Marker("2099-12-31 23:59:59"));
    ASSERT_NE(std::string::npos, Read({"--info", path_}).err.find("out of order")) << "a marker out of order";

    Arm("piece");
    StartReader({"--info", path_});
    ASSERT_FALSE(HasFatalFailure());
    const size_t appended[] = {1000, 1000, 60000};   // the last reaches past the marker
    for (size_t i = 0; i < 3; ++i) {
        WaitAt("piece");
        ASSERT_FALSE(HasFatalFailure());
        Log(path_, TestBlock(appended[i], 100 + (unsigned)i), "H\r\n", 1);
        if (i < 2)
            Arm("piece");
        Go();
    }
    EXPECT_EQ(0, reader_.Finish());
    EXPECT_NE(std::string::npos, Err().find("while the log was read; the summary leaves it out")) << Err();
    EXPECT_EQ(std::string::npos, Err().find("out of order")) << Err();
}

}  // namespace

// FollowCasesTest.cpp - --follow against a writer that goes faster than the
// reader looks. The reader runs under its test-only look gate: it looks
// only when the test says so, so that any number of the real writer's calls
// fall between two looks, or in the middle of a read, deterministically.

#include "GatedReader.h"

#include <stdio.h>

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

std::string Record(uint32_t w)
{
    unsigned char record[kControlRecordSize];
    MakeFreshControlRecord(record);
    SetControlRecordOffset(record, w);
    return std::string((const char *)record, kControlRecordSize);
}

class FollowCasesTest : public GatedReaderTest {
protected:
    void LogBlocks(const std::string &path, const std::vector<Block> &blocks)
    {
        for (const Block &block : blocks)
            Log(path, Bytes(block), kHeader, kLimitMB);
    }

    // Expects the follower to have printed `expected` and said nothing but
    // `said` ("" for nothing).
    void ExpectShown(const std::string &expected, const std::string &said = "")
    {
        std::string out = Out();
        EXPECT_EQ(expected.size(), out.size());
        EXPECT_TRUE(expected == out) << "same length, other bytes";
        std::string err = Err();
        if (said.empty())
            EXPECT_EQ("", err);
        else
            EXPECT_NE(std::string::npos, err.find(said)) << err;
    }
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
         "went round the log at least once since the last look; at least 37 bytes were overwritten"},
        // The middle cycle ends at 614415 with b4 and b5; the one after it,
        // a block of 500 KiB, covers it up to 512052.
        {"two wraps: what the middle cycle left is shown, and what it lost is said",
         {b300_1, b300_2, b300_3}, {b300_4, b300_5, b500_6}, false,
         [] { return Bytes(b300_5).substr(512052 - 307215) + kHeader + Bytes(b500_6); },
         "went round the log at least 2 times since the last look; at least 512040 bytes were overwritten"},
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

// A writer that has just created the log leaves it empty until its first
// write, and one stopped or killed inside its first control record leaves a
// few bytes: the follower waits, saying so once, and prints the first block
// once the writer has logged it.
TEST_F(FollowCasesTest, ALogShorterThanARecordIsWaitedFor)
{
    for (size_t size : {0, 5}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string path = Path("short-" + std::to_string(size) + ".log");
        WriteFile(path, std::string("BEG\x0f\0", size));
        StartFollowing(path);
        ASSERT_FALSE(HasFatalFailure());
        ExpectShown("", path + ": file of " + std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
                            " is too short for a control record (12 bytes); waiting");
        LookOnce();
        ASSERT_FALSE(HasFatalFailure());
        LogBlocks(path, {b300_1});
        LookOnce();
        ASSERT_FALSE(HasFatalFailure());
        ExpectShown(kHeader + Bytes(b300_1), "waiting");
        std::string err = Err();
        EXPECT_EQ(err.find("tarnwheel-read:"), err.rfind("tarnwheel-read:")) << "said once: " << err;
        Stop();
    }
}

// The follower held (stopped, or slow) while writers log some 3.6 MB into a
// log of 1 MiB in blocks of one size: each cycle ends where the one before
// it ended and rewrites its marker there, so the file shows one lap where
// there were three. The note gives the most the file tells, as at least
// that much, and says that more may be gone.
TEST_F(FollowCasesTest, ALossNoteSaysItIsALowerBound)
{
    std::string path = Path("lower-bound.log");
    const size_t size = 30000;
    LogComposer composer;
    unsigned n = 0;
    auto logNext = [&] {
        Log(path, TestBlock(size, n), kHeader, kLimitMB);
        composer.Log(TestBlock(size, n++), kHeader, kLimitMB);
    };
    while (n < 40)
        logNext();
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    const std::string before = Out();
    std::string file = ReadFile(path);
    const uint64_t w = GetControlRecordOffset((const unsigned char *)file.data());
    while (n < 160)
        logNext();
    LookOnce();
    ASSERT_FALSE(HasFatalFailure());
    // What the file shows: the last full cycle's end beyond the new W, taken
    // for the old cycle's, carried on, then the new cycle.
    ExpectShown(before + composer.Surviving(), "went round");
    file = ReadFile(path);
    const uint64_t newW = GetControlRecordOffset((const unsigned char *)file.data());
    std::string err = Err();
    EXPECT_NE(std::string::npos,
              err.find(path + ": writers went round the log at least once since the last look; at least " +
                       std::to_string(newW + 37 - w) +
                       " bytes were overwritten before they could be read, more if they went round more often: a "
                       "cycle that a later one covers whole leaves no trace"))
        << err;
    Stop();
}

// A long header and records that begin and end alike: the first 4 KiB of
// each cycle and the bytes before W are the same in every lap. After
// records 1 to 10 were printed, the writer logged a lap and two more: W
// went on, and yet writers went round.
TEST_F(FollowCasesTest, ALapThatEndsFurtherOnIsNoAppend)
{
    const std::string header = std::string(4998, '=') + "\r\n";   // 5000 bytes
    const size_t size = 40000;   // 26 records to a cycle
    std::string path = Path("alike.log");
    auto record = [&](unsigned n) { return NumberedRecord(size, n); };
    std::string expected = header;
    for (unsigned n = 1; n <= 10; ++n) {
        Log(path, record(n), header, kLimitMB);
        expected += record(n);
    }
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    ExpectShown(expected);

    for (unsigned n = 11; n <= 38; ++n)
        Log(path, record(n), header, kLimitMB);
    LookOnce();
    // The lap wrote records 27 to 38 from 12 on, over 1 to 12 and the first
    // 37 bytes of 13, past the old W at the end of 10.
    expected += record(13).substr(37);
    for (unsigned n = 14; n <= 26; ++n)
        expected += record(n);
    expected += header;
    for (unsigned n = 27; n <= 38; ++n)
        expected += record(n);
    ExpectShown(expected, "went round the log at least once since the last look; at least 80037 bytes were overwritten");
    Stop();
}

// More stale markers than the reader used to keep (64): the cycle that
// carried on past the 65th, and then wrapped, is printed.
TEST_F(FollowCasesTest, ACycleBeyondManyStaleMarkersIsPrinted)
{
    std::string path = Path("many.log");
    // Single blocks each shorter than the last, each a wrap: 69 stale
    // markers 6000 bytes apart, W at 15 + 586000.
    for (unsigned i = 0; i < 70; ++i)
        Log(path, TestBlock(1000000 - 6000 * i, i + 1), kHeader, kLimitMB);
    std::string expected = Read({path}).out;
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    ExpectShown(expected);

    // The cycle goes on past the 65th marker out from W (at 15 + 976000),
    // then a block wraps.
    for (unsigned n = 1; n <= 196; ++n) {
        Log(path, NumberedRecord(2000, n), kHeader, kLimitMB);
        expected += NumberedRecord(2000, n);
    }
    Log(path, TestBlock(75000, 99), kHeader, kLimitMB);
    expected += kHeader + TestBlock(75000, 99);
    LookOnce();
    ExpectShown(expected);
    Stop();
}

// Writers went round while the follower read an append: the bytes of the
// append the wrap did not reach are printed all the same.
TEST_F(FollowCasesTest, AWrapDuringTheReadOfAnAppendLeavesOutNothingStillThere)
{
    std::string path = Path("read-wrap.log");
    LogBlocks(path, {{200 * kKiB, 1}, {200 * kKiB, 2}});
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    LogBlocks(path, {{200 * kKiB, 3}, {200 * kKiB, 4}});   // W 819215
    Arm("piece");
    Go();
    WaitAt("piece");
    ASSERT_FALSE(HasFatalFailure());
    LogBlocks(path, {{240 * kKiB, 5}});   // a wrap over the first 240 KiB
    Go();
    WaitUntilDone();
    LookOnce();
    ExpectShown(kHeader + Bytes({200 * kKiB, 1}) + Bytes({200 * kKiB, 2}) + Bytes({200 * kKiB, 3}) +
                Bytes({200 * kKiB, 4}) + kHeader + Bytes({240 * kKiB, 5}));
    Stop();
}

// A healthy writer, a hundred blocks of 100 KiB into 1 MiB, the follower
// looking after every three, and twice catching the writer in the middle
// of a wrap (header, block and marker written, its record still to come,
// W further on since the last look): every block once, in order, and no
// word.
TEST_F(FollowCasesTest, AHealthyWriterGetsEveryBlockOnceAndNoWord)
{
    std::string path = Path("healthy.log");
    LogComposer composer;
    std::string expected;
    auto place = [&](const std::string &block) {
        composer.Log(block, kHeader, kLimitMB);
        bool newCycle = composer.Offset() == 12 + kHeader.size() + block.size();
        expected += (newCycle ? kHeader : std::string()) + block;
        return newCycle;
    };
    Log(path, TestBlock(100 * kKiB, 1), kHeader, kLimitMB);
    place(TestBlock(100 * kKiB, 1));
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    for (unsigned seed = 2; seed <= 100; ++seed) {
        std::string block = TestBlock(100 * kKiB, seed);
        if (seed == 31 || seed == 61) {
            std::string file = ReadFile(path);
            std::string timestamp = file.substr(GetControlRecordOffset((const unsigned char *)file.data()) + 9, 19);
            ASSERT_TRUE(place(block)) << "a wrap";
            WriteAt(path, 12, kHeader + block + Marker(timestamp));
            Arm("settle");
            Go();
            WaitAt("settle");
            ASSERT_FALSE(HasFatalFailure());
            WriteAt(path, 0, Record(composer.Offset()));
            Go();
            WaitUntilDone();
            ASSERT_FALSE(HasFatalFailure());
            continue;
        }
        Log(path, block, kHeader, kLimitMB);
        place(block);
        if (seed % 3 == 1 || seed == 100) {
            LookOnce();
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    ExpectShown(expected);
    Stop();
}

// A writer stopped between the end of a wrap and its control record: the
// follower waits for it and says so once; when the record comes, the wrap
// is printed, and nothing twice.
TEST_F(FollowCasesTest, AWrapWithoutItsRecordIsWaitedFor)
{
    std::string path = Path("stopped-wrap.log");
    LogBlocks(path, {{300 * kKiB, 1}, {300 * kKiB, 2}, {300 * kKiB, 3}});
    std::string file = ReadFile(path);
    std::string marker = file.substr(GetControlRecordOffset((const unsigned char *)file.data()), 37);
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    std::string expected = Out();

    const uint32_t q = (uint32_t)(12 + kHeader.size() + 100 * kKiB);
    WriteAt(path, 12, kHeader + Bytes({100 * kKiB, 4}) + marker);
    LookOnce();
    ExpectShown(expected, "a writer has written a wrap up to its end marker at offset " + std::to_string(q) +
                              " but not its control record");
    WriteAt(path, 0, Record(q));
    LookOnce();
    ExpectShown(expected + kHeader + Bytes({100 * kKiB, 4}), "waiting for it");
    std::string err = Err();
    EXPECT_EQ(err.find("tarnwheel-read:"), err.rfind("tarnwheel-read:")) << "said once: " << err;
    Stop();
}

// A log of more stale markers than the follower remembers (4096): appends
// past all it remembers, with a look between them and the wrap, make it
// read the markers again; with no look between, what it cannot tell apart
// is said, with its size.
TEST_F(FollowCasesTest, PastTheRememberedMarkersItReadsAgainOrSaysWhatItLeavesOut)
{
    for (bool lookBetween : {true, false}) {
        SCOPED_TRACE(lookBetween ? "a look between" : "no look between");
        std::string path = Path(lookBetween ? "again.log" : "unsure.log");
        // W at 15 + 600000; 4200 stale markers 97 bytes apart beyond it.
        const uint32_t w = 15 + 600000;
        std::string bytes = Record(w) + kHeader + TestBlock(600000, 1) + Marker("2024-05-06 07:08:09");
        for (unsigned i = 0; i < 4200; ++i)
            bytes += TestBlock(60, 100 + i) + Marker("2024-05-06 07:08:08");
        WriteFile(path, bytes);
        std::string expected = Read({path}).out;
        StartFollowing(path);
        ASSERT_FALSE(HasFatalFailure());
        ExpectShown(expected);

        // Past 4097 markers (4097 * 97 = 397409 bytes), then a wrap.
        for (unsigned n = 1; n <= 200; ++n) {
            Log(path, NumberedRecord(2000, n), kHeader, kLimitMB);
            if (lookBetween)
                expected += NumberedRecord(2000, n);
        }
        if (lookBetween) {
            LookOnce();
            ASSERT_FALSE(HasFatalFailure());
        }
        Log(path, TestBlock(50000, 2), kHeader, kLimitMB);
        expected += kHeader + TestBlock(50000, 2);
        LookOnce();
        if (lookBetween)
            ExpectShown(expected);
        else
            ExpectShown(expected, "the stale markers are more than the 4096 remembered: cycles that ended there "
                                  "since the last look cannot be told from older data");
        Stop();
    }
}

// Writers that change the control record during every try of the first
// look (the follower stopped between its two reads of the record, which the
// test changes each time): no fault of the log's, so said and waited for, as
// at any later look, and the log printed whole once they let it be.
TEST_F(FollowCasesTest, WritersBusyAtTheStartAreWaitedFor)
{
    const std::string path = Path("busy.log");
    LogBlocks(path, {{1000, 1}, {1000, 2}});
    const std::string log = Read({path}).out;
    const std::string records[] = {Record(1015), ReadFile(path).substr(0, kControlRecordSize)};
    Arm("record");
    StartReader({"--follow", path});
    ASSERT_FALSE(HasFatalFailure());
    int tries = 0;
    while (WaitAtOrDone("record")) {
        WriteAt(path, 0, records[tries++ % 2]);
        Arm("record");
        Go();
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(tries, 1);
    EXPECT_EQ("", Out());
    EXPECT_NE(std::string::npos, Err().find("writers changed the control record during every look; waiting")) << Err();
    WriteAt(path, 0, records[1]);
    remove((gate_ + ".arm-record").c_str());
    LookOnce();
    EXPECT_TRUE(log == Out()) << Out().size() << " bytes";
    Stop();
}

// Between two looks writers went round twice; then, while the follower
// printed the first cycle's surviving end, they appended into the older
// data, their marker a second later than the live one, just before the walk
// of the middle cycle's end read it. The walk took that marker for one out
// of order among the older data; the look that vouches for the walk shows
// the appends, so nothing of what they covered is printed, nor said to be
// data shaped like a marker.
TEST_F(FollowCasesTest, AMarkerWritersWereWritingIsNotTakenForData)
{
    const std::string path = Path("walked.log");
    const std::string then = "2024-05-06 07:08:09", later = "2024-05-06 07:08:10";
    LogComposer composer;
    auto log = [&](size_t size, unsigned seed, const std::string &timestamp) {
        composer.Log(TestBlock(size, seed), kHeader, kLimitMB, timestamp);
    };
    // Cycle A of ten blocks of 100000 bytes ends at 1000015; cycle B has
    // three at the first look (W 300015).
    for (unsigned seed = 1; seed <= 13; ++seed)
        log(100000, seed, then);
    ASSERT_EQ(300015u, composer.Offset());
    WriteFile(path, composer.Bytes());
    StartFollowing(path);
    ASSERT_FALSE(HasFatalFailure());
    const std::string shown = Out();

    // B goes on to 950015, C ends at 900015, D's one block ends at 150015.
    for (unsigned seed = 14; seed <= 19; ++seed)
        log(100000, seed, then);
    log(50000, 20, then);
    for (unsigned seed = 21; seed <= 29; ++seed)
        log(100000, seed, then);
    log(150000, 30, then);
    ASSERT_EQ(150015u, composer.Offset());
    const std::string lapped = composer.Bytes();
    WriteAt(path, 0, lapped);
    // The follower prints what is left of B, [900052, 950015), then walks
    // what C left, [150052, 900015); D's next block reaches 350052 first.
    Arm("piece");
    Go();
    WaitAt("piece");
    ASSERT_FALSE(HasFatalFailure());
    log(200000, 31, later);
    WriteAt(path, 0, composer.Bytes());
    Go();
    WaitUntilDone();
    std::string expected = shown + lapped.substr(900052, 950015 - 900052) + lapped.substr(350052, 900015 - 350052) +
                           lapped.substr(12, 150015 - 12);
    ExpectShown(expected, "writers overwrote 200000 bytes of older data (at offsets 150052 to 350052)");
    EXPECT_NE(std::string::npos, Err().find("went round the log at least 2 times")) << Err();
    EXPECT_EQ(std::string::npos, Err().find("out of order")) << Err();

    const std::string said = Err();
    LookOnce();
    EXPECT_TRUE(expected + TestBlock(200000, 31) == Out()) << Out().size() << " bytes";
    EXPECT_EQ(said, Err());
    Stop();
}

// Writers went round the log, past the W of the follower's look, after that
// look and before the hashes of its windows were taken: hashes of the new
// cycle under the look's record, by which a later look takes the lap for
// appends. Cycle B carries on short of the previous cycle's end, so that
// neither the file's size nor that stale marker changes. At a later look the
// lap must be printed as a lap: what is left of B beyond the new W, then the
// new cycle, with what was overwritten said; not the new cycle's bytes after
// B's as if writers had only appended. At the first look the log must be
// printed as it stands after the lap.
TEST_F(FollowCasesTest, ALapBetweenALookAndItsWindowsIsALap)
{
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "the first look" : "a later look");
        const std::string path = Path(first ? "digest-first.log" : "digest-later.log");
        // Cycle A ends at 1024015; B has four blocks at the look (W
        // 409615), at a later one after a look that found three (W 307215).
        for (unsigned seed = 1; seed <= 13; ++seed)
            LogBlocks(path, {{100 * kKiB, seed}});
        std::string shown;
        if (!first) {
            StartFollowing(path);
            ASSERT_FALSE(HasFatalFailure());
            shown = Out();
        }
        LogBlocks(path, {{100 * kKiB, 14}});
        Arm("digest");
        if (first)
            StartReader({"--follow", path});
        else
            Go();
        WaitAt("digest");
        ASSERT_FALSE(HasFatalFailure());
        // B goes on to 921615; a block of 200 KiB wraps, and C ends at
        // 512015.
        for (unsigned seed = 15; seed <= 19; ++seed)
            LogBlocks(path, {{100 * kKiB, seed}});
        LogBlocks(path, {{200 * kKiB, 20}, {100 * kKiB, 21}, {100 * kKiB, 22}, {100 * kKiB, 23}});
        const std::string file = ReadFile(path);
        ASSERT_EQ(512015u, GetControlRecordOffset((const unsigned char *)file.data()));
        Go();
        WaitUntilDone();
        ASSERT_FALSE(HasFatalFailure());
        if (first) {
            ExpectShown(Read({path}).out);
        } else {
            LookOnce();
            ASSERT_FALSE(HasFatalFailure());
            ExpectShown(shown + file.substr(512052, 921615 - 512052) + file.substr(12, 512015 - 12),
                        "went round the log at least once since the last look; at least " +
                            std::to_string(512052 - 307215) + " bytes were overwritten");
        }
        Stop();
    }
}

// A block's text shaped like an end marker in what the lap scan reads: in
// what writers logged since the last look (the old cycle carried on), or in
// the cycle that look printed. Cycle A ends at 1000015 (markers a second
// older than B's), B has three blocks of 100000 at the look (W 300015), then
// goes on to 900015; a block of `wrap` bytes wraps. The text is no cycle's
// end: its time breaks the order (dated 2001, or 2099, later than the live
// marker), or the bytes around it show it, where the old cycle's bytes up to
// and after the look's W are still there, or where its own bytes are the
// look's as they were. So B's bytes come out in the order they were logged,
// the text among them, and the lap's figures are those of one lap.
TEST_F(FollowCasesTest, AMarkerTextInALapIsData)
{
    struct TextCase {
        const char *what;
        uint64_t at;           // where the text lies
        const char *time;      // its time
        size_t wrap;           // the new cycle's one block
        const char *said;      // besides the text's note, "" for nothing
    };
    const std::string older = "2024-05-06 07:08:08", then = "2024-05-06 07:08:09";
    const TextCase cases[] = {
        {"carried on, dated 2001, the new cycle past the look's W", 500015, "2001-02-03 04:05:06", 350000,
         "went round the log at least once since the last look; at least 50037 bytes were overwritten"},
        {"carried on, dated later than the live marker", 500015, "2099-01-01 00:00:00", 350000,
         "went round the log at least once since the last look; at least 50037 bytes were overwritten"},
        {"carried on, dated as the cycle's markers, the look's W still there", 350015, "2024-05-06 07:08:09",
         150000, ""},
        {"in the cycle printed, dated as its markers", 250015, "2024-05-06 07:08:09", 150000, ""},
    };
    int number = 0;
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("text-" + std::to_string(++number) + ".log");
        LogComposer composer;
        // A block of 100000 bytes from `from` on, with the text in it where
        // it lies.
        auto block = [&](uint64_t from, unsigned seed) {
            std::string bytes = TestBlock(100000, seed);
            if (c.at >= from && c.at < from + 100000)
                bytes.replace((size_t)(c.at - from), 37, Marker(c.time));
            return bytes;
        };
        for (unsigned seed = 1; seed <= 10; ++seed)
            composer.Log(TestBlock(100000, seed), kHeader, kLimitMB, older);
        for (unsigned seed = 11; seed <= 13; ++seed)
            composer.Log(block(composer.Offset() == 1000015 ? 15 : composer.Offset(), seed), kHeader, kLimitMB,
                         then);
        ASSERT_EQ(300015u, composer.Offset());
        WriteFile(path, composer.Bytes());
        StartFollowing(path);
        ASSERT_FALSE(HasFatalFailure());
        const std::string shown = Out();

        for (unsigned seed = 14; seed <= 19; ++seed)
            composer.Log(block(composer.Offset(), seed), kHeader, kLimitMB, then);
        ASSERT_EQ(900015u, composer.Offset());
        composer.Log(TestBlock(c.wrap, 20), kHeader, kLimitMB, then);
        const std::string lapped = composer.Bytes();
        const uint64_t w = composer.Offset();
        WriteFile(path, lapped);
        LookOnce();
        ASSERT_FALSE(HasFatalFailure());
        const uint64_t from = std::max<uint64_t>(300015, w + 37);
        std::string expected = shown + lapped.substr(from, 900015 - from) + lapped.substr(12, w - 12);
        std::string out = Out(), err = Err();
        EXPECT_EQ(expected.size(), out.size());
        EXPECT_TRUE(expected == out) << "same length, other bytes";
        EXPECT_NE(std::string::npos, err.find(c.said)) << err;
        EXPECT_EQ(std::string::npos, err.find("2 times")) << err;
        if (*c.said == '\0') {
            EXPECT_EQ(std::string::npos, err.find("went round")) << err;
        }
        if (c.at > 300015) {
            EXPECT_NE(std::string::npos,
                      err.find("the older data holds an end marker at offset " + std::to_string(c.at) +
                               " out of order with the others (dated " + c.time + ")"))
                << err;
        }

        // The text stays a stale marker of the log's, as the file holds it:
        // appends that stop short of it are appends.
        composer.Log(TestBlock(50000, 21), kHeader, kLimitMB, then);
        WriteFile(path, composer.Bytes());
        LookOnce();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(expected + TestBlock(50000, 21) == Out()) << Out().size() << " bytes";
        EXPECT_EQ(err, Err());
        Stop();
    }
}

}  // namespace

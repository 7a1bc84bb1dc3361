// FollowLapsTest.cpp - laps that the looks' random windows alone would often
// miss: a log of 8 MiB whose current cycle is a small share of it, made of
// identical blocks. Between two looks of the gated follower, writers finish
// the cycle, wrap, and write a new one that ends 64 KiB past the old W, so
// that the record alone shows appends. The places of the random windows come
// from a seed the test fixes, so that each outcome is decided, not drawn.

#include "GatedReader.h"

#include "LogFormat.h"

namespace {

const uint32_t kLimitMB = 8;
const std::string kHeader = "H\r\n";
const size_t kBlock = 4096;
// 2047 blocks of 4 KiB after the header fill a cycle at 8 MiB: the next one
// wraps.
const unsigned kBlocksToAWrap = 2047;
const uint64_t kFullCycleEnd = 15 + kBlocksToAWrap * (uint64_t)kBlock;

std::string Same()
{
    return TestBlock(kBlock, 1000);
}

struct SparseLap {
    const char *what;
    unsigned cycleBlocks;   // the current cycle at the reference look
    // The cycle before it: none (the log had not wrapped), one that ended
    // 3904 bytes further than a cycle of identical blocks ends, or one of
    // identical blocks, its end marker dated 2001.
    enum { kNone, kEndedFurther, kEndedThere } previous;
    bool changed;           // all but the new cycle's first and last 4 blocks differ from the old
};

// The new cycle: as many blocks as the old one and 16 more.
std::vector<std::string> NewCycle(const SparseLap &lap)
{
    std::vector<std::string> blocks;
    for (unsigned i = 0; i < lap.cycleBlocks + 16; ++i) {
        bool differs = lap.changed && i >= 4 && i + 4 < lap.cycleBlocks;
        blocks.push_back(differs ? TestBlock(kBlock, 2000 + i) : Same());
    }
    return blocks;
}

class FollowLapsTest : public GatedReaderTest {
protected:
    void LogSame(const std::string &path, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            Log(path, Same(), kHeader, kLimitMB);
    }
};

TEST_F(FollowLapsTest, ALapOverASmallShareOfTheFileIsFound)
{
    const SparseLap laps[] = {
        {"the issue's shape: a cycle of 1 MiB, 248 of its 256 blocks rewritten otherwise", 256,
         SparseLap::kEndedFurther, true},
        {"a cycle of 320 KiB, a twenty-sixth of the file", 80, SparseLap::kEndedFurther, true},
        {"identical blocks: the previous cycle's end marker rewritten with another time", 256,
         SparseLap::kEndedThere, false},
        {"identical blocks in a log that had not wrapped: the file grew past the new cycle's end", 256,
         SparseLap::kNone, false},
    };
    SetReaderVariable("TARNWHEEL_READ_TEST_SEED", "12");
    int number = 0;
    for (const SparseLap &lap : laps) {
        SCOPED_TRACE(lap.what);
        std::string path = Path("sparse-" + std::to_string(++number) + ".log");
        if (lap.previous == SparseLap::kEndedFurther) {
            LogSame(path, kBlocksToAWrap - 1);
            Log(path, Same() + TestBlock(3904, 999), kHeader, kLimitMB);
        } else if (lap.previous == SparseLap::kEndedThere) {
            LogSame(path, kBlocksToAWrap);
            WriteAt(path, kFullCycleEnd + 9, "2001-01-01 00:00:00");
        }
        LogSame(path, lap.cycleBlocks);
        const uint64_t w = 15 + lap.cycleBlocks * (uint64_t)kBlock;
        const std::string dump = Read({path}).out;
        StartFollowing(path);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(dump == Out()) << "the log as it stood";

        LogSame(path, kBlocksToAWrap - lap.cycleBlocks);
        std::string added = kHeader;
        for (const std::string &block : NewCycle(lap)) {
            Log(path, block, kHeader, kLimitMB);
            added += block;
        }
        std::string file = ReadFile(path);
        const uint64_t newW = GetControlRecordOffset((const unsigned char *)file.data());
        ASSERT_EQ(w + 65536, newW);
        LookOnce();
        ASSERT_FALSE(HasFatalFailure());

        // The old cycle carried on up to where the wrap came, less what the
        // new cycle wrote over, then the new cycle.
        std::string carriedOn = kHeader;
        for (unsigned i = 0; i < kBlocksToAWrap; ++i)
            carriedOn += Same();
        std::string expected = dump + carriedOn.substr(newW + 37 - 12) + added;
        std::string out = Out();
        EXPECT_EQ(expected.size(), out.size());
        EXPECT_TRUE(expected == out) << "same length, other bytes";
        EXPECT_NE(std::string::npos, Err().find("went round the log at least once since the last look; at least " +
                                                std::to_string(newW + 37 - w) + " bytes were overwritten"))
            << Err();
        Stop();
    }
}

}  // namespace

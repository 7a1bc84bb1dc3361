// FollowResumeTest.cpp - --follow --state: a follower killed and started
// again goes on where it stopped, says what writers overwrote meanwhile,
// prints again at most what it printed since it last wrote the state, and
// sets aside a state file that is not of the log it follows.

#include "GatedReader.h"

#include <stdio.h>

#include <functional>

namespace {

const uint32_t kLimitMB = 1;
const std::string kHeader = "H\r\n";
const size_t kKiB = 1024;

class FollowResumeTest : public GatedReaderTest {
protected:
    void SetUp() override
    {
        GatedReaderTest::SetUp();
        state_ = Path("follow.state");
    }

    void LogSeeds(const std::string &path, size_t size, unsigned from, unsigned to, uint32_t limitMB = kLimitMB)
    {
        for (unsigned seed = from; seed <= to; ++seed)
            Log(path, TestBlock(size, seed), kHeader, limitMB);
    }

    void Follow(const std::string &path) { StartFollowing(path, {"--state", state_}); }

    std::string state_;
};

// Killed after a look, started again after more blocks and a wrap that
// overwrote nothing unread: every block once, and nothing said.
TEST_F(FollowResumeTest, GoesOnWhereItStopped)
{
    std::string path = Path("resume.log");
    LogSeeds(path, 200 * kKiB, 1, 2);
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    LogSeeds(path, 200 * kKiB, 3, 3);
    LookOnce();
    ASSERT_FALSE(HasFatalFailure());
    Kill();

    LogSeeds(path, 200 * kKiB, 4, 6);   // the 6th wraps
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    LogSeeds(path, 200 * kKiB, 7, 7);
    LookOnce();
    std::string expected = kHeader;
    for (unsigned seed = 1; seed <= 5; ++seed)
        expected += TestBlock(200 * kKiB, seed);
    expected += kHeader + TestBlock(200 * kKiB, 6) + TestBlock(200 * kKiB, 7);
    std::string out = OutAll();
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    EXPECT_EQ("", ErrAll());
    Stop();
}

// While it was down, writers went round twice: what survived is printed,
// and what they overwrote before it could be read is said.
TEST_F(FollowResumeTest, SaysWhatWritersOverwroteWhileItWasDown)
{
    std::string path = Path("laps.log");
    LogSeeds(path, 300 * kKiB, 1, 3);   // W 921615
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    Kill();
    Log(path, TestBlock(300 * kKiB, 4), kHeader, kLimitMB);   // wraps: W 307215
    Log(path, TestBlock(300 * kKiB, 5), kHeader, kLimitMB);   // W 614415
    Log(path, TestBlock(500 * kKiB, 6), kHeader, kLimitMB);   // wraps: W 512015
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    std::string expected = kHeader + TestBlock(300 * kKiB, 1) + TestBlock(300 * kKiB, 2) + TestBlock(300 * kKiB, 3) +
                           TestBlock(300 * kKiB, 5).substr(512052 - 307215) + kHeader + TestBlock(500 * kKiB, 6);
    std::string out = OutAll();
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    EXPECT_NE(std::string::npos,
              Err().find("went round the log at least 2 times since the last look; at least 512040 bytes were overwritten"))
        << Err();
    Stop();
}

// A log truncated in place and written anew (as copytruncate leaves it)
// that has grown past its old size by the next look, or by the restart of a
// follower stopped meanwhile: a new log, said so, printed from its start,
// and no word of writers going round it.
TEST_F(FollowResumeTest, ALogMadeAnewInPlaceIsANewLog)
{
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "stopped meanwhile, with --state" : "following");
        std::string path = Path(restarted ? "anew-restarted.log" : "anew.log");
        remove(state_.c_str());
        LogSeeds(path, 30000, 1, 30);
        const std::string before = Read({path}).out;
        const uint64_t oldSize = ReadFile(path).size();
        const int first = started_ + 1;
        Follow(path);
        ASSERT_FALSE(HasFatalFailure());
        if (restarted)
            Kill();
        WriteFile(path, "");
        std::string anew = kHeader;
        for (unsigned seed = 101; ReadFile(path).size() <= oldSize; ++seed) {
            Log(path, TestBlock(30000, seed), kHeader, kLimitMB);
            anew += TestBlock(30000, seed);
        }
        if (restarted)
            Follow(path);
        else
            LookOnce();
        ASSERT_FALSE(HasFatalFailure());
        std::string expected = before + anew, out = OutAll(first);
        EXPECT_EQ(expected.size(), out.size());
        EXPECT_TRUE(expected == out) << "same length, other bytes";
        std::string err = ErrAll(first);
        EXPECT_NE(std::string::npos, err.find(path + " was started afresh")) << err;
        EXPECT_EQ(std::string::npos, err.find("went round")) << err;
        Stop();
    }
}

// Killed in the middle of printing a log of several pieces: started again,
// it prints the rest, and again at most what came since the state was last
// written (one piece, kCopyChunk bytes).
TEST_F(FollowResumeTest, PrintsAgainAtMostOnePiece)
{
    const size_t kMiB = 1024 * kKiB;
    std::string path = Path("pieces.log");
    LogSeeds(path, kMiB, 1, 20, 32);
    const std::string expected = Read({path}).out;
    for (int stopAt : {3, 5}) {
        SCOPED_TRACE("killed at piece " + std::to_string(stopAt));
        remove(state_.c_str());
        const int first = started_ + 1;
        Arm("piece");
        StartReader({"--follow", "--state", state_, path});
        ASSERT_FALSE(HasFatalFailure());
        for (int piece = 1; piece <= stopAt; ++piece) {
            WaitAt("piece");
            ASSERT_FALSE(HasFatalFailure());
            if (piece < stopAt) {
                Arm("piece");
                Go();
            }
        }
        Kill();
        StartFollowing(path, {"--state", state_});
        ASSERT_FALSE(HasFatalFailure());
        std::string before = ReadFile(Path("follow-" + std::to_string(first) + ".out"));
        std::string after = Out();
        ASSERT_LE(before.size(), expected.size());
        EXPECT_TRUE(expected.compare(0, before.size(), before) == 0) << "the first printed what the log holds";
        ASSERT_GE(before.size() + after.size(), expected.size()) << "nothing left out";
        size_t again = before.size() + after.size() - expected.size();
        EXPECT_LE(again, (size_t)(4 << 20)) << "printed again";
        EXPECT_TRUE(expected.compare(before.size() - again, std::string::npos, after) == 0);
        EXPECT_EQ("", Err());
        Stop();
    }
}

// A state file of another log, of this log before it was made anew, or no
// state file at all: said (but for the last) and set aside; the log is
// printed from its start.
TEST_F(FollowResumeTest, AStateFileThatDoesNotFitIsSaidAndIgnored)
{
    std::string path = Path("mine.log"), other = Path("other.log");
    LogSeeds(path, 100 * kKiB, 1, 3);
    LogSeeds(other, 100 * kKiB, 11, 12);
    const std::string whole = Read({path}).out;
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string said;
    } cases[] = {
        {"none", [&] { remove(state_.c_str()); }, ""},
        {"another log's",
         [&] {
             remove(state_.c_str());
             StartFollowing(other, {"--state", state_});
             Kill();
         },
         "it was written for another file (" + other + ")"},
        {"not a state file", [&] { WriteFile(state_, "tarnwheel-read follow state 1\nlog 00\n"); },
         "not a whole state file of this tarnwheel-read"},
        {"of the log before it was made anew",
         [&] {
             remove(state_.c_str());
             std::string copy = Path("copy.log");
             LogSeeds(copy, 100 * kKiB, 1, 5);
             StartFollowing(copy, {"--state", state_});
             Kill();
             // The same file, started afresh by some other program: shorter.
             WriteFile(copy, ReadFile(path));
         },
         "it was written for this log before it was made anew"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        ASSERT_FALSE(HasFatalFailure());
        std::string target = std::string(c.what).find("made anew") != std::string::npos ? Path("copy.log") : path;
        StartFollowing(target, {"--state", state_});
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(whole == Out()) << Out().size() << " bytes";
        if (c.said.empty())
            EXPECT_EQ("", Err());
        else
            EXPECT_NE(std::string::npos, Err().find(c.said + "; it is ignored, and " + target +
                                                    " is printed from its start"))
                << Err();
        Stop();
    }
}

}  // namespace

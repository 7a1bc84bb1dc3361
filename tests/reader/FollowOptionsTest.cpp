// FollowOptionsTest.cpp - --follow with --tail, --lines and --times, under
// the gate: a follower that starts at the end, or at the newest blocks; a
// state that wins over --tail once it is there; a log that comes later,
// printed whole; the time of what writers add.

#include "GatedReader.h"
#include "LogFormat.h"

#include <stdio.h>

#include <regex>

namespace {

const uint32_t kLimitMB = 1;
const size_t kKiB = 1024;

using FollowOptionsTest = GatedReaderTest;

// --tail 0: nothing of the log as it is, then what writers add, as tail -n 0
// -f does; with --lines, what is added to a line whose start was not printed
// is marked, and not so when the log's end ended a line.
TEST_F(FollowOptionsTest, TailZeroPrintsOnlyWhatComesNext)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string before, added, expected;
    } cases[] = {
        {"as it is", {"-n", "0"}, "one\ntwo", "three\n", "three\n"},
        {"lines after a whole line", {"--tail=0", "--lines"}, "one\n", "two\n", "two\n"},
        {"lines after the start of one", {"-n0", "--lines"}, "one\npar", "t\nfour\n", "[cut] t\nfour\n"},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Path("zero-" + std::to_string(++number) + ".log");
        Log(path, c.before, "", kLimitMB);
        StartFollowing(path, c.options);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ("", Out());
        Log(path, c.added, "", kLimitMB);
        LookOnce();
        EXPECT_EQ(c.expected, Out());
        EXPECT_EQ("", Err());
        Stop();
    }
}

// --tail 1 with --state: the first start prints the current cycle alone;
// started again, the state says where it stopped, and --tail is no more.
TEST_F(FollowOptionsTest, AStateWinsOverTailOnceItIsThere)
{
    std::string path = Path("tail.log"), state = Path("tail.state");
    const std::string header = "H\r\n";
    for (unsigned seed = 1; seed <= 4; ++seed)   // the 4th wraps
        Log(path, TestBlock(300 * kKiB, seed), header, kLimitMB);
    StartFollowing(path, {"-n", "1", "--state", state});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(header + TestBlock(300 * kKiB, 4) == Out()) << Out().size() << " bytes";
    Kill();
    Log(path, TestBlock(100 * kKiB, 5), header, kLimitMB);
    StartFollowing(path, {"-n", "1", "--state", state});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(TestBlock(100 * kKiB, 5) == Out()) << Out().size() << " bytes";
    EXPECT_EQ("", ErrAll());
    Stop();
}

// A log that is not there when the follower starts, or has no block yet,
// comes whole: all of it is new to it, whatever --tail says.
TEST_F(FollowOptionsTest, ALogThatComesLaterIsPrintedWhole)
{
    for (const char *start : {"", "W = 0"}) {
        SCOPED_TRACE(*start == '\0' ? "empty" : start);
        std::string path = Path(std::string("empty-") + (*start == '\0' ? "1" : "2") + ".log");
        if (*start == '\0') {
            WriteFile(path, "");
        } else {
            LogComposer composer;
            composer.Log("x", "", kLimitMB);
            std::string bytes = composer.Bytes();
            bytes[3] = 0;   // the record of a fresh start that went no further
            WriteFile(path, bytes);
        }
        StartFollowing(path, {"-n", "0"});
        ASSERT_FALSE(HasFatalFailure());
        Log(path, "first\n", "", kLimitMB);
        LookOnce();
        EXPECT_EQ("first\n", Out());
        Stop();
    }
    std::string path = Path("later.log"), elsewhere = Path("elsewhere.log");
    Log(elsewhere, "first\n", "", kLimitMB);
    Log(elsewhere, "second\n", "", kLimitMB);
    StartReader({"--follow", "-n", "0", path});
    ASSERT_FALSE(HasFatalFailure());
    const std::string waiting = "waiting for " + path + " to appear";
    WaitUntil([&] { return Err().find(waiting) != std::string::npos; }, "saying it waits");
    ASSERT_FALSE(HasFatalFailure());
    // Whole at once, as a writer's first call never leaves it.
    ASSERT_EQ(0, rename(elsewhere.c_str(), path.c_str()));
    WaitUntilDone();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("first\nsecond\n", Out());
    Stop();
}

// A follower's first look gives the lines a dump gives: the older data's
// first line marked, its last one, without a line feed, no part of the
// current cycle's first.
TEST_F(FollowOptionsTest, LinesOfTheFirstLookAreTheDumps)
{
    std::string path = Path("dump.log"), older, newer;
    for (unsigned n = 0; older.size() < 600000; ++n)
        older += "older line " + std::to_string(n) + "\n";
    for (unsigned n = 0; newer.size() < 500000; ++n)
        newer += "newer line " + std::to_string(n) + "\n";
    Log(path, older + "no line feed", "", kLimitMB);
    Log(path, newer, "", kLimitMB);   // wraps
    const std::string dump = Read({"--lines", path}).out;
    ASSERT_NE(std::string::npos, dump.find("no line feed\nnewer line 0\n"));
    ASSERT_EQ(0u, dump.find("[cut] "));
    StartFollowing(path, {"--lines"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(dump == Out()) << Out().substr(0, 100);
    Stop();
}

// --times --lines: every line with the time of the live marker the look
// found after it, the time of the call that ended the stretch.
TEST_F(FollowOptionsTest, TimesOfWhatWritersAdd)
{
#ifndef _WIN32
    SetReaderVariable("TZ", "UTC");
#endif
    std::string path = Path("times.log");
    // The time of the live marker, as --times shows it, less the offset.
    auto liveTime = [&] {
        std::string file = ReadFile(path);
        std::string time = file.substr(GetControlRecordOffset((const unsigned char *)file.data()) + 9, 19);
        time[10] = 'T';
        return time;
    };
    Log(path, "one\ntwo\n", "", kLimitMB);
    StartFollowing(path, {"--times", "--lines"});
    ASSERT_FALSE(HasFatalFailure());
    std::string first = liveTime();
    Log(path, "three\n", "", kLimitMB);
    LookOnce();
    std::string second = liveTime();
#ifdef _WIN32
    std::string shown = std::regex_replace(Out(), std::regex("(T[0-9:]{8})[+-][0-9]{2}:[0-9]{2} "), "$1+00:00 ");
#else
    std::string shown = Out();
#endif
    EXPECT_EQ(first + "+00:00 one\n" + first + "+00:00 two\n" + second + "+00:00 three\n", shown);
    Stop();
}

}  // namespace

// FollowLinesTest.cpp - --follow --lines: whole lines for a log daemon, each
// ending in a line feed, with the bytes that would break one escaped.

#include "GatedReader.h"

namespace {

const uint32_t kLimitMB = 1;

class FollowLinesTest : public GatedReaderTest {
protected:
    void LogText(const std::string &path, const std::string &text) { Log(path, text, "", kLimitMB); }
};

struct LinesCase {
    const char *what;
    // What is logged before each look, and what that look prints; the first
    // before the follower starts.
    std::vector<std::pair<std::string, std::string>> looks;
    const char *said;
};

std::vector<LinesCase> LinesCases()
{
    return {
        {"LF and CR LF end a line; a cut one waits for its end",
         {{"one\ntwo\r\nthr", "one\ntwo\n"}, {"ee\n", "three\n"}},
         ""},
        {"a CR at the end of the data waits for what follows it",
         {{"a\r", ""}, {"\nb\rc\n", "a\nb\\x0dc\n"}},
         ""},
        {"control bytes are escaped; tab, backslash and bytes from 0x80 up are not",
         {{std::string("n\0u\x1b[1m\tt\\x\x7f\xc3\xa9\n", 15), "n\\x00u\\x1b[1m\tt\\x\\x7f\xc3\xa9\n"}},
         ""},
        {"a line longer than the limit comes in parts",
         {{std::string(70000, 'x') + "\n", std::string(65536, 'x') + "\n" + std::string(4464, 'x') + "\n"}},
         "a line longer than 65536 bytes is printed in parts of at most that many"},
    };
}

TEST_F(FollowLinesTest, WholeLinesEscaped)
{
    int number = 0;
    for (const LinesCase &c : LinesCases()) {
        SCOPED_TRACE(c.what);
        std::string path = Path("lines-" + std::to_string(++number) + ".log");
        std::string expected;
        for (size_t look = 0; look < c.looks.size(); ++look) {
            LogText(path, c.looks[look].first);
            if (look == 0)
                StartFollowing(path, {"--lines"});
            else
                LookOnce();
            ASSERT_FALSE(HasFatalFailure());
            expected += c.looks[look].second;
            EXPECT_EQ(expected, Out());
        }
        if (*c.said == '\0')
            EXPECT_EQ("", Err());
        else
            EXPECT_NE(std::string::npos, Err().find(c.said)) << Err();
        Stop();
    }
}

// Writers overwrote the end of a line before it could be read: its start
// goes out as a line of its own, and the loss is said. (The wrap passes the
// old end of a log that had not gone round yet, and leaves nothing of it:
// the file is the same as that of a log made anew, and said as such.)
TEST_F(FollowLinesTest, ALineCutByALossEndsThere)
{
    std::string path = Path("cut.log");
    std::string first;
    while (first.size() < 600000)
        first += "a line of the first cycle, number " + std::to_string(first.size()) + "\n";
    LogText(path, first + "the start of a line");
    StartFollowing(path, {"--lines"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(first, Out());
    LogText(path, " and its end\n");
    std::string second;
    while (second.size() < 700000)
        second += "a line of the second cycle, number " + std::to_string(second.size()) + "\n";
    LogText(path, second);   // wraps over all of the first cycle's end
    LookOnce();
    EXPECT_TRUE(first + "the start of a line\n" + second == Out()) << Out().size() << " bytes";
    EXPECT_NE(std::string::npos, Err().find("what that log got after offset " + std::to_string(first.size() + 31) +
                                            " since then, if anything, is not printed"))
        << Err();
    // Writers went round: a copytruncate leaves the same file, and the note
    // names both.
    EXPECT_NE(std::string::npos, Err().find("was started afresh, or writers went round it past its old end")) << Err();
    Stop();
}

#ifndef _WIN32
// Stopped (SIGINT, as by Ctrl-C, or SIGTERM from a log daemon): a line that
// waits for its end goes out as it is.
TEST_F(FollowLinesTest, AWaitingLineGoesOutWhenItStops)
{
    std::string path = Path("stop.log");
    LogText(path, "whole\nhalf");
    StartFollowing(path, {"--lines"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("whole\n", Out());
    Stop();
    EXPECT_EQ("whole\nhalf\n", Out());
}
#endif

// A line that waits for its end when the follower is killed is kept in the
// state file, and goes out whole, once, when its end comes after a restart.
TEST_F(FollowLinesTest, AWaitingLineOutlivesARestart)
{
    std::string path = Path("restart.log"), state = Path("lines.state");
    LogText(path, "abc");
    StartFollowing(path, {"--lines", "--state", state});
    ASSERT_FALSE(HasFatalFailure());
    Kill();
    LogText(path, "def\nghi\n");
    StartFollowing(path, {"--lines", "--state", state});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("abcdef\nghi\n", OutAll());
    EXPECT_EQ("", ErrAll());
    Stop();
}

}  // namespace

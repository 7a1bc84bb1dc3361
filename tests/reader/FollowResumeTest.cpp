// FollowResumeTest.cpp - --follow --state: a follower killed and started
// again goes on where it stopped, says what writers overwrote meanwhile,
// prints again at most what it printed since it last wrote the state, and
// sets aside a state file that is not of the log it follows, or that is no
// plain file of a state's size and numbers; it writes the state through a
// file of its own that nothing planted redirects, and one it cannot write
// keeps it from starting.

#include "GatedReader.h"

#include <stdio.h>

#include <functional>
#include <sstream>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "FollowState.h"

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

// The state text with the word `index` (0 is the first) of the first line
// that begins with `keyword` set to `value`, and the check made anew, as if
// a follower had written it so. An empty keyword names the first window.
std::string EditState(const std::string &state, const std::string &keyword, size_t index, const std::string &value)
{
    std::istringstream lines(state.substr(0, state.rfind("check ")));
    std::string text;
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        bool match = !words.empty() && (keyword.empty() ? words.size() == 3 && isdigit((unsigned char)words[0][0])
                                                        : words[0] == keyword);
        if (match && ++seen == 1 && index < words.size()) {
            words[index] = value;
            line.clear();
            for (const std::string &word : words)
                line += (line.empty() ? "" : " ") + word;
        }
        text += line + "\n";
    }
    return WithStateCheck(text);
}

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
// and no word of bytes that writers going round it overwrote. (Writers who
// went round past the old end leave the same file: the note names both.)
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
        EXPECT_EQ(std::string::npos, err.find("overwritten")) << err;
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

namespace {

// A state file that is no plain file of what a follower writes (numbers out
// of range, too large, a link, a FIFO) is said and set aside: the log is
// printed from its start, and the state written anew in its place. The
// numbers of each case are those a follower reads as offsets.
TEST_F(FollowResumeTest, AStateThatIsNoPlainStateIsSaidAndIgnored)
{
    std::string path = Path("plain.log");
    LogSeeds(path, 300 * kKiB, 1, 4);   // a wrap: one stale marker, known to the state
    const std::string whole = Read({path}).out;
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    Kill();
    const std::string good = ReadFile(state_);
    ASSERT_NE(std::string::npos, good.find("\nknown 1 ")) << good;
    const std::string contents = "its contents do not hold together";
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string said;
    } cases[] = {
        {"a number of 20 digits, beyond 64 bits",
         [&] { WriteFile(state_, EditState(good, "look", 2, "99999999999999999999")); }, contents},
        {"a window whose end wraps past 2^64 into the file",
         [&] { WriteFile(state_, EditState(good, "", 0, "18446744073709551000")); }, contents},
        {"a stale marker whose data begins after it",
         [&] {
             std::istringstream in(good.substr(good.find("\nknown 1 ") + 1));
             std::string line, offset;
             std::getline(in, line);
             in >> offset;
             WriteFile(state_, EditState(good, offset, 1, std::to_string(std::stoull(offset) + 1)));
         },
         contents},
        {"as long as a state can be", [&] { WriteFile(state_, std::string(kMostStateBytes, 'x')); },
         "not a whole state file of this tarnwheel-read"},
        {"longer than a state can be", [&] { WriteFile(state_, std::string(kMostStateBytes + 1, 'x')); },
         "cannot be read (" + std::to_string(kMostStateBytes + 1) + " bytes long, more than " +
             std::to_string(kMostStateBytes) + " bytes)"},
#ifndef _WIN32
        {"a link to /dev/zero",
         [&] {
             remove(state_.c_str());
             ASSERT_EQ(0, symlink("/dev/zero", state_.c_str()));
         },
         "cannot be read (a symbolic link, which is not followed)"},
        {"a link to a good state of this log",
         [&] {
             remove(state_.c_str());
             WriteFile(Path("elsewhere.state"), good);
             ASSERT_EQ(0, symlink(Path("elsewhere.state").c_str(), state_.c_str()));
         },
         "cannot be read (a symbolic link, which is not followed)"},
        {"a FIFO, with no writer",
         [&] {
             remove(state_.c_str());
             ASSERT_EQ(0, mkfifo(state_.c_str(), 0600));
         },
         "cannot be read (not a regular file)"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        ASSERT_FALSE(HasFatalFailure());
        Follow(path);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(whole == Out()) << Out().size() << " bytes";
        EXPECT_NE(std::string::npos, Err().find(state_ + ": " + c.said + "; it is ignored, and " + path +
                                                " is printed from its start"))
            << Err();
        Stop();
#ifndef _WIN32
        struct stat status;
        ASSERT_EQ(0, lstat(state_.c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode)) << "written anew in its place";
#endif
        EXPECT_EQ(0u, ReadFile(state_).find("tarnwheel-read follow state 1\n")) << "a state of its own";
    }
}

#ifndef _WIN32
// A link planted where the state is written first (STATE.new), by anyone who
// may write the state's directory, redirects nothing: the file it points to
// stays as it was, the state is a file of its owner's alone, and no working
// file is left.
TEST_F(FollowResumeTest, ALinkAtTheWorkingFileRedirectsNothing)
{
    std::string path = Path("redirect.log"), victim = Path("victim.txt");
    LogSeeds(path, 100 * kKiB, 1, 2);
    WriteFile(victim, "not the follower's\n");
    ASSERT_EQ(0, symlink(victim.c_str(), (state_ + ".new").c_str()));
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    LogSeeds(path, 100 * kKiB, 3, 3);
    LookOnce();
    Stop();
    EXPECT_EQ("not the follower's\n", ReadFile(victim));
    struct stat status;
    ASSERT_EQ(0, lstat(state_.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_NE(0, lstat((state_ + ".new").c_str(), &status)) << "a working file left";
    EXPECT_EQ("", ErrAll());
}
#endif

// A follower stopped while the log has no block in it (emptied for a
// moment, say) has nothing to keep, and leaves the state as it was: started
// again once the log is back, it goes on from there (found by fuzzing: it
// wrote a state of no log, and the next start printed the log again from
// its start).
TEST_F(FollowResumeTest, AFollowerStoppedWithoutALogKeepsTheState)
{
    std::string path = Path("emptied.log");
    LogSeeds(path, 100 * kKiB, 1, 2);
    const std::string log = ReadFile(path);
    StartFollowing(path, {"--lines", "--state", state_});
    ASSERT_FALSE(HasFatalFailure());
    Kill();
    const std::string saved = ReadFile(state_);
    WriteFile(path, "");   // in place: the same file
    StartFollowing(path, {"--lines", "--state", state_});
    ASSERT_FALSE(HasFatalFailure());
    Stop();
    EXPECT_TRUE(saved == ReadFile(state_));
    WriteFile(path, log);
    StartFollowing(path, {"--lines", "--state", state_});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("", Out());
    EXPECT_EQ("", Err());
    Stop();
}

// A working file left by a follower killed while it wrote the state is no
// obstacle, and none is left behind.
TEST_F(FollowResumeTest, AWorkingFileLeftBehindIsReplaced)
{
    std::string path = Path("left.log");
    LogSeeds(path, 100 * kKiB, 1, 2);
    WriteFile(state_ + ".new", "half a state");
    Follow(path);
    ASSERT_FALSE(HasFatalFailure());
    Stop();
    EXPECT_FALSE(Exists(state_ + ".new"));
    EXPECT_NE(std::string::npos, ReadFile(state_).find("tarnwheel-read follow state 1\n"));
    EXPECT_EQ("", ErrAll());
}

// A state that cannot be written stops the follower before it prints
// anything, with an exit code of its own, whether the log is there yet or
// not; --state-may-fail follows all the same, and says so.
TEST_F(FollowResumeTest, AStateThatCannotBeWrittenStopsTheStart)
{
    std::string path = Path("unwritable.log");
    LogSeeds(path, 100 * kKiB, 1, 2);
    const std::string whole = Read({path}).out;
    const std::string directory = Path("a-directory");
    ASSERT_TRUE(MakeDirectory(directory));
    struct Case {
        const char *what;
        std::string log, state, said;
    } cases[] = {
        {"a state in a folder that is not there", path, Path("missing") + "/x.state", "cannot write the state file"},
        {"the same, and a log not there yet", Path("not-yet.log"), Path("missing") + "/x.state",
         "cannot write the state file"},
        {"a directory at the state's name", path, directory, "cannot be read (a directory)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult result = Read({"--follow", "--state", c.state, c.log});
        EXPECT_EQ(9, result.exitCode) << result.err;
        EXPECT_EQ("", result.out);
        EXPECT_NE(std::string::npos, result.err.find(c.said)) << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("; not following without it (--state-may-fail would follow all the same)"))
            << result.err;
    }
    StartFollowing(path, {"--state", Path("missing") + "/x.state", "--state-may-fail"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(whole == Out());
    EXPECT_NE(std::string::npos, Err().find("; following goes on, but a restart prints again")) << Err();
    Stop();
}

}  // namespace

// DumpOptionsTest.cpp - a dump's --tail, --lines and --times, in both
// builds: the newest blocks alone, the log's text as whole lines with a
// line whose start is gone marked, and each block's end-marker time.

#include "ReaderFixture.h"

#include <regex>

namespace {

const size_t kKiB = 1024;

// The log of three cycles: its current cycle up to W = 307216, the run of
// the cycle before up to its marker at 921616 and that of the one before up
// to 1024016, the end of the file.
const uint64_t kW = 307216, kNewer = 921616, kOlder = 1024016;

std::vector<LogStep> ThreeCycles()
{
    return {LogBlock(200 * kKiB, 1), LogBlock(200 * kKiB, 2), LogBlock(200 * kKiB, 3), LogBlock(200 * kKiB, 4),
            LogBlock(200 * kKiB, 5), LogBlock(300 * kKiB, 6), LogBlock(300 * kKiB, 7), LogBlock(300 * kKiB, 8),
            LogBlock(150 * kKiB, 9), LogBlock(150 * kKiB, 10)};
}

using DumpOptionsTest = ReaderTest;

// --tail N: the newest N blocks, oldest first; a block being data up to an
// end marker, the current cycle is the newest and each run of older data
// one more.
TEST_F(DumpOptionsTest, TailPrintsTheNewestBlocks)
{
    std::string path = Path("tail.log");
    LogComposer composer;
    Apply(path, ThreeCycles(), &composer);
    ASSERT_FALSE(HasFatalFailure());
    const std::string file = ReadFile(path);
    ASSERT_EQ(kOlder + 37, file.size());
    const std::string cycle = file.substr(12, kW - 12), newer = file.substr(kW + 37, kNewer - (kW + 37)),
                      older = file.substr(kNewer + 37, kOlder - (kNewer + 37));
    ASSERT_TRUE(composer.Surviving() == older + newer + cycle);
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {{"--tail", "0"}, ""},           {{"-n", "1"}, cycle},          {{"-n2"}, newer + cycle},
        {{"--tail=3"}, older + newer + cycle}, {{"-n", "1000"}, older + newer + cycle},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        c.arguments.push_back(path);
        RunResult result = Read(c.arguments);
        EXPECT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_EQ(c.expected.size(), result.out.size());
        EXPECT_TRUE(c.expected == result.out) << "same length, other bytes";
    }
}

// Text lines in two cycles: the older cycle cut in the middle of a line by
// the newer one, and ending in a line without its line feed.
struct TwoCycles {
    std::string older, newer;   // the blocks logged, one each
    size_t cutAt;               // where the older block's surviving part begins
};

TwoCycles TextInTwoCycles(LogComposer *composer)
{
    TwoCycles log;
    for (unsigned n = 0; log.older.size() < 600000; ++n)
        log.older += "older line " + std::to_string(n) + " of the first cycle\n";
    log.older += "no line feed";
    for (unsigned n = 0; log.newer.size() < 500000; ++n)
        log.newer += "newer line " + std::to_string(n) + "\r\n";
    composer->Log(log.older, "", 1, "2024-05-06 07:08:09");
    composer->Log(log.newer, "", 1, "2024-05-06 07:08:13");   // wraps
    log.cutAt = log.newer.size() + 37;
    return log;
}

// The lines of `text`, each ending in a single LF, the first marked as
// one whose start is gone, a last one without its end given one.
std::string AsLines(std::string text, bool cut, const std::string &prefix = "")
{
    text = std::regex_replace(text, std::regex("\r\n"), "\n");
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at) + 1;
        out += prefix + (cut && at == 0 ? "[cut] " : "") + text.substr(at, end - at);
        at = end;
    }
    return out;
}

// --lines: the text as whole lines; the first line of older data, whose
// start a later cycle covered, is marked; the last one, without its line
// feed, is no part of the next cycle's first.
TEST_F(DumpOptionsTest, LinesMarkALineWhoseStartIsGone)
{
    std::string path = Path("lines.log");
    LogComposer composer;
    TwoCycles log = TextInTwoCycles(&composer);
    WriteFile(path, composer.Bytes());
    ASSERT_NE('\n', log.older[log.cutAt - 1]) << "the cut falls inside a line";
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {{"--lines"}, AsLines(log.older.substr(log.cutAt), true) + AsLines(log.newer, false)},
        {{"--lines", "-n", "1"}, AsLines(log.newer, false)},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        c.arguments.push_back(path);
        RunResult result = Read(c.arguments);
        EXPECT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_EQ(c.expected.size(), result.out.size());
        EXPECT_TRUE(c.expected == result.out) << result.out.substr(0, 200);
    }
}

// --times: each block's end-marker time, as RFC 3339 with the offset the
// reader's time zone has then: before every line with --lines, else in a
// line of its own before the block.
TEST_F(DumpOptionsTest, TimesAreTheEndMarkers)
{
    std::string path = Path("times.log");
    LogComposer composer;
    TwoCycles log = TextInTwoCycles(&composer);
    WriteFile(path, composer.Bytes());
#ifdef _WIN32
    // Wine gives its programs the zone of the machine: any offset, in form.
    const std::string offset = "[+-][0-9]{2}:[0-9]{2}";
#else
    SetReaderVariable("TZ", "<+0530>-5:30");
    const std::string offset = "\\+05:30";
#endif
    const std::string older = "2024-05-06T07:08:09", newer = "2024-05-06T07:08:13";
    RunResult result = Read({"--times", "--lines", path});
    EXPECT_EQ(0, result.exitCode) << result.err;
    std::string expected = AsLines(log.older.substr(log.cutAt), true, older + "OFFSET ") +
                           AsLines(log.newer, false, newer + "OFFSET ");
    std::string shown = std::regex_replace(result.out, std::regex("(T[0-9:]{8})" + offset + " "), "$1OFFSET ");
    EXPECT_EQ(expected.size(), shown.size());
    EXPECT_TRUE(expected == shown) << result.out.substr(0, 200);

    result = Read({"--times", path});
    EXPECT_EQ(0, result.exitCode) << result.err;
    expected = "==> " + older + "OFFSET <==\n" + log.older.substr(log.cutAt) + "\n==> " + newer + "OFFSET <==\n" +
               log.newer;
    shown = std::regex_replace(result.out, std::regex("(T[0-9:]{8})" + offset + " <=="), "$1OFFSET <==");
    EXPECT_EQ(expected.size(), shown.size());
    EXPECT_TRUE(expected == shown) << result.out.substr(0, 200);
}

}  // namespace

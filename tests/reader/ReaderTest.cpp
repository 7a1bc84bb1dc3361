// ReaderTest.cpp - tarnwheel-read as a user runs it, in both builds: the data
// of logs the writer left, oldest first and byte for byte; its summary; and
// a clear message and exit code for each kind of bad file.

#include "ReaderFixture.h"

#include <nlohmann/json.hpp>

namespace {

const size_t kKiB = 1024;

struct LogCase {
    const char *what;
    std::vector<LogStep> steps;
};

// Sizes at a limit of 1 MiB, chosen so that each wrap's new end marker falls
// inside old data or leaves a cut marker tail long enough to be told apart.
std::vector<LogCase> LogCases()
{
    return {
        {"one cycle", {LogBlock(100 * kKiB, 1), LogBlock(50 * kKiB, 2), LogBlock(1, 3)}},
        {"one wrap leaves the old marker behind",
         {LogBlock(300 * kKiB, 1), LogBlock(300 * kKiB, 2), LogBlock(300 * kKiB, 3), LogBlock(300 * kKiB, 4)}},
        {"three cycles leave two stale markers",
         {LogBlock(200 * kKiB, 1), LogBlock(200 * kKiB, 2), LogBlock(200 * kKiB, 3), LogBlock(200 * kKiB, 4),
          LogBlock(200 * kKiB, 5),                                                      // ends at 1024016
          LogBlock(300 * kKiB, 6), LogBlock(300 * kKiB, 7), LogBlock(300 * kKiB, 8),   // ends at 921616
          LogBlock(150 * kKiB, 9), LogBlock(150 * kKiB, 10)}},                         // live at 307216
        {"a wrap cuts the previous marker in two",
         {LogBlock(450 * kKiB, 1, ""), LogBlock(450 * kKiB, 2, ""),   // marker at 921612
          LogBlock(600 * kKiB, 3, ""),                                // marker at 614412
          LogBlock(614380, 4, "")}},                                  // live at 614392: 20 bytes cut
        {"fresh start over a foreign file", {ForeignFile(5000, 7), LogBlock(100, 1)}},
        {"fresh start over a log with a broken record", {LogBlock(4000, 1), BreakRecord(), LogBlock(100, 2)}},
        {"empty current cycle after a wrap",
         {LogBlock(300 * kKiB, 1), LogBlock(300 * kKiB, 2), EmptyCycle()}},
        {"empty current cycle alone", {EmptyCycle()}},
    };
}

TEST_F(ReaderTest, PrintsWhatSurvivesOldestFirst)
{
    int number = 0;
    for (const LogCase &c : LogCases()) {
        SCOPED_TRACE(c.what);
        std::string path = Path("case-" + std::to_string(++number) + ".log");
        LogComposer composer;
        Apply(path, c.steps, &composer);
        if (HasFatalFailure())
            return;
        RunResult result = Read({path});
        EXPECT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("", result.err);
        std::string expected = composer.Surviving();
        ASSERT_EQ(expected.size(), result.out.size());
        EXPECT_TRUE(expected == result.out) << "same length, other bytes";
    }
}

TEST_F(ReaderTest, BadFilesGetAMessageAndTheirOwnExitCode)
{
    std::string record = std::string("BEG\x14\0\0\0END\r\n", 12);   // W = 20
    std::string marker = "\r\n*$*#@# 2024-05-06 07:08:09 #@#*$*\r\n";
    struct Case {
        const char *what;
        bool exists;
        std::string contents;
        int exitCode;
        const char *message;
    } cases[] = {
        {"missing file", false, "", 3, "cannot read"},
        {"empty file", true, "", 4, "too short for a control record"},
        {"eleven bytes", true, record.substr(0, 11), 4, "too short for a control record"},
        {"foreign text", true, std::string(200, 'Z'), 5, "not a log file of this format"},
        {"record without its end", true, std::string("BEG\x14\0\0\0EN?\r\n", 12) + "abcdefgh" + marker, 5,
         "not a log file of this format"},
        {"W inside the record", true, std::string("BEG\x05\0\0\0END\r\n", 12) + marker, 6,
         "inside the control record"},
        {"W beyond the end", true, record + "abcd", 6, "beyond the end of the file"},
        {"marker cut by the end of the file", true, record + "abcdefgh" + marker.substr(0, 20), 7,
         "cut off by the end of the file"},
        {"no marker at W", true, record + "abcdefgh" + std::string(37, 'x'), 8, "no end marker at the write offset 20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Path(c.exists ? "bad.log" : "missing.log");
        if (c.exists)
            WriteFile(path, c.contents);
        RunResult result = Read({path});
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ("", result.out);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;

        // --force prints any file that is there as it stands.
        if (c.exists) {
            result = Read({"--force", path});
            EXPECT_EQ(0, result.exitCode) << result.err;
            EXPECT_TRUE(c.contents == result.out);
            EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        }
    }
}

TEST_F(ReaderTest, BadArgumentsAreUsageErrors)
{
    std::string path = Path("any.log");
    WriteFile(path, std::string(20, 'Z'));
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {}, {"--follow", "--info", path}, {"--no-such-option", path}, {path, "another"},
             {"--follow", "--interval", "0", path}}) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments[0]);
        RunResult result = Read(arguments);
        EXPECT_EQ(2, result.exitCode) << result.err;
        EXPECT_EQ("", result.out);
        EXPECT_NE("", result.err);
    }
    RunResult help = Read({"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_NE(std::string::npos, help.out.find("--follow"));
}

// The JSON summary, read by a real parser, tells what the file holds.
TEST_F(ReaderTest, JsonSummaryParsesAndMatchesTheFile)
{
    std::string path = Path("summary.log");
    LogComposer composer;
    Apply(path, LogCases()[2].steps, &composer);   // two stale markers
    ASSERT_FALSE(HasFatalFailure());
    std::string file = ReadFile(path);

    RunResult result = Read({"--json", path});
    EXPECT_EQ(0, result.exitCode) << result.err;
    nlohmann::json summary = nlohmann::json::parse(result.out);
    EXPECT_EQ(path, summary["file"]);
    EXPECT_EQ(file.size(), summary["size"]);
    EXPECT_EQ(true, summary["control_record_valid"]);
    EXPECT_EQ(307216u, summary["write_offset"]);
    EXPECT_TRUE(summary["problem"].is_null());
    EXPECT_EQ(file.substr(307216 + 9, 19), summary["live_marker_timestamp"]);
    EXPECT_EQ(307216u - 12, summary["current_cycle_bytes"]);
    ASSERT_EQ(2u, summary["stale_markers"].size());
    const uint64_t stale[] = {921616, 1024016};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(stale[i], summary["stale_markers"][i]["offset"]);
        EXPECT_EQ(file.substr(stale[i] + 9, 19), summary["stale_markers"][i]["timestamp"]);
    }
    EXPECT_EQ(composer.Surviving().size() - (307216 - 12), summary["older_data_bytes"]);

    // The text form says the same for a person.
    result = Read({"--info", path});
    EXPECT_EQ(0, result.exitCode);
    for (const char *line : {"control record: valid\n", "write offset W: 307216\n", "stale markers:  2\n",
                             "current cycle:  307204 bytes"})
        EXPECT_NE(std::string::npos, result.out.find(line)) << line << " in\n" << result.out;

    // A bad file is still summed up, with its exit code.
    WriteFile(path, std::string(200, 'Z'));
    result = Read({"--json", path});
    EXPECT_EQ(5, result.exitCode);
    summary = nlohmann::json::parse(result.out);
    EXPECT_EQ(false, summary["control_record_valid"]);
    EXPECT_TRUE(summary["write_offset"].is_null());
    EXPECT_TRUE(summary["problem"].is_string());
}

// W = 0 is what a fresh start leaves when it fails right after its first
// control record (a full disk): a log with no block in it yet.
TEST_F(ReaderTest, LogWithNoBlockYetIsEmpty)
{
    std::string path = Path("empty.log");
    WriteFile(path, std::string("BEG\0\0\0\0END\r\n", 12) + "left over from before");
    RunResult result = Read({path});
    EXPECT_EQ(0, result.exitCode) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_EQ("", result.err);

    result = Read({"--info", path});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find("write offset W: 0\nno block has been written yet\n")) << result.out;

    result = Read({"--json", path});
    EXPECT_EQ(0, result.exitCode);
    nlohmann::json summary = nlohmann::json::parse(result.out);
    EXPECT_EQ(0u, summary["write_offset"]);
    EXPECT_TRUE(summary["problem"].is_null());
    EXPECT_TRUE(summary["live_marker_timestamp"].is_null());
    EXPECT_EQ(0u, summary["current_cycle_bytes"]);
    EXPECT_EQ(0u, summary["stale_markers"].size());
}

// What each combination of options does, as docs/reader.md says.
TEST_F(ReaderTest, OptionCombinations)
{
    std::string good = Path("good.log"), bad = Path("bad.log");
    LogComposer composer;
    composer.Log(TestBlock(1000, 1), "H", 1);
    WriteFile(good, composer.Bytes());
    WriteFile(bad, std::string(200, 'Z'));

    // --json wins over --info.
    RunResult result = Read({"--info", "--json", good});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(1013u, nlohmann::json::parse(result.out)["write_offset"]);
    // --force changes nothing about a summary: it has the file's exit code.
    result = Read({"--force", "--info", bad});
    EXPECT_EQ(5, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find("problem:        not a log file")) << result.out;
    // --force prints a good log as any read does.
    result = Read({"--force", good});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_TRUE(composer.Surviving() == result.out);
    // --follow takes neither --force nor a summary; on a bad file it ends
    // with the file's exit code; --no-lock is still taken.
    EXPECT_EQ(2, Read({"--follow", "--force", good}).exitCode);
    EXPECT_EQ(2, Read({"--follow", "--json", good}).exitCode);
    EXPECT_EQ(2, Read({"--interval", "100", good}).exitCode);
    result = Read({"--follow", bad});
    EXPECT_EQ(5, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("not a log file of this format")) << result.err;
    result = Read({"--no-lock", good});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_TRUE(composer.Surviving() == result.out);
}

// A directory is no log file, with the same code on both systems.
TEST_F(ReaderTest, DirectoryCannotBeOpened)
{
    std::string directory = directory_.substr(0, directory_.size() - 1);
    for (std::vector<std::string> arguments :
         std::vector<std::vector<std::string>>{{directory}, {"--info", directory}, {"--force", directory}}) {
        SCOPED_TRACE(arguments[0]);
        RunResult result = Read(arguments);
        EXPECT_EQ(3, result.exitCode);
        EXPECT_EQ("", result.out);
        EXPECT_NE(std::string::npos, result.err.find("is a directory")) << result.err;
    }
}

// `tarnwheel-read f | head -c 10`: the reader of the output went away.
TEST_F(ReaderTest, ClosedOutputIsExitCode1)
{
    std::string path = Path("some.log");
    LogComposer composer;
    composer.Log(TestBlock(300000, 1), "H", 1);
    WriteFile(path, composer.Bytes());
    for (std::vector<std::string> arguments :
         std::vector<std::vector<std::string>>{{path}, {"--info", path}, {"--follow", path}}) {
        SCOPED_TRACE(arguments[0]);
        RunResult result = ReadIntoClosedPipe(arguments);
        EXPECT_EQ(1, result.exitCode) << result.err;
    }
}

// A path that is no valid UTF-8 still gives valid JSON: natively each stray
// byte is the character of its number; on Windows the path is converted
// from its code page.
TEST_F(ReaderTest, JsonEscapesAPathThatIsNoUtf8)
{
#ifdef _WIN32
    std::string name = "caf\xe9 \x80.log", shown = "caf\xc3\xa9 \xe2\x82\xac.log";   // code page 1252
#else
    std::string name = "caf\xe9 \xff\xc3\xa9.log", shown = "caf\xc3\xa9 \xc3\xbf\xc3\xa9.log";
#endif
    std::string path = Path(name);
    LogComposer composer;
    composer.Log(TestBlock(100, 1), "", 1);
    WriteFile(path, composer.Bytes());
    RunResult result = Read({"--json", path});
    EXPECT_EQ(0, result.exitCode) << result.err;
    nlohmann::json summary = nlohmann::json::parse(result.out);
    EXPECT_EQ(Path("") + shown, summary["file"].get<std::string>());
}

}  // namespace

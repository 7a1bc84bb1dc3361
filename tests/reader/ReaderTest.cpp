// ReaderTest.cpp - tarnwheel-read as a user runs it, in both builds: the data
// of logs the writer left, oldest first and byte for byte; its summary; and
// a clear message and exit code for each kind of bad file.

#include "ReaderFixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#ifdef _WIN32
#include "TarnwheelVersion.h"
#include "TestSupport.h"
#else
#include <sys/wait.h>
#endif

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

// Each form of the arguments a user may type, with what it gives. A usage
// error says exactly its message after the program's name, then the usage
// line, on standard error alone; the other rows give their exit code with
// a piece of standard error and the start of standard output.
TEST_F(ReaderTest, ArgumentFormsGiveTheirExitCodeAndMessage)
{
    std::string path = Path("any.log");
    WriteFile(path, std::string(20, 'Z'));   // no log: 5 once it is read
    const std::string usage = "Usage: tarnwheel-read [OPTION]... FILE\n";
    const std::string interval = "--interval takes a whole number of milliseconds from 10 to 60000, not ";
    const std::string version = std::string("tarnwheel-read (Tarnwheel) ") + TARNWHEEL_VERSION + "\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string err;   // the message of a usage error; otherwise a piece of standard error
        std::string out;   // how standard output starts
    } cases[] = {
        {{}, 2, "no FILE given: name the log file to read", ""},
        {{"--bogus"}, 2, "unknown option '--bogus'", ""},
        {{"--bogus", path}, 2, "unknown option '--bogus'", ""},
        {{"--bogus", "--version"}, 2, "unknown option '--bogus'", ""},
        {{"-x", path}, 2, "unknown option '-x'", ""},
        {{"-fh", path}, 2, "unknown option '-fh'", ""},
        {{"--fol", path}, 2, "unknown option '--fol'", ""},
        {{"--info=yes", path}, 2, "--info takes no value, but was given '--info=yes'", ""},
        {{"-f=1", path}, 2, "unknown option '-f=1'", ""},
        {{"-f", "--interval=abc", path}, 2, interval + "'abc'", ""},
        {{"-f", "--interval", "9", path}, 2, interval + "'9'", ""},
        {{"-f", "--interval=60001", path}, 2, interval + "'60001'", ""},
        {{"-f", "--interval=99999999999999999999", path}, 2, interval + "'99999999999999999999'", ""},
        {{"-f", "--interval=-5", path}, 2, interval + "'-5'", ""},
        {{"-f", "--interval=", path}, 2, interval + "''", ""},
        {{path, "-f", "--interval"}, 2, "--interval needs a value: --interval=MS", ""},
        {{"--interval=100", path}, 2, "--interval works only with --follow", ""},
        {{"--follow", "--info", path}, 2, "--info cannot be used with --follow", ""},
        {{"--json", "-f", path}, 2, "--json cannot be used with --follow", ""},
        {{"-f", "--force", path}, 2, "--force cannot be used with --follow", ""},
        {{"--tail=abc", path}, 2, "--tail takes a whole number of blocks, 0 or more, not 'abc'", ""},
        {{"-n", "-1", path}, 2, "--tail takes a whole number of blocks, 0 or more, not '-1'", ""},
        {{path, "-n"}, 2, "--tail needs a value: --tail=N", ""},
        {{"-n", "1", "--json", path}, 2, "--tail cannot be used with --json", ""},
        {{"--lines", "--info", path}, 2, "--lines cannot be used with --info", ""},
        {{"--times", "--force", path}, 2, "--times cannot be used with --force", ""},
        {{"-f", "--state-may-fail", path}, 2, "--state-may-fail works only with --state", ""},
        {{"-n5", "--lines", "--times", path}, 5, "not a log file of this format", ""},
        {{path, "another"}, 2, "one FILE at a time: both '" + path + "' and 'another' were given", ""},
        {{"-"}, 2,
         "cannot read a log from standard input ('-'): it is read at several places, so it must be a file; "
         "name the file (./- for one called '-')",
         ""},
        {{"--", "-"}, 2,
         "cannot read a log from standard input ('-'): it is read at several places, so it must be a file; "
         "name the file (./- for one called '-')",
         ""},
        {{"--version"}, 0, "", version},
        {{"--version", "--bogus"}, 0, "", version},
        {{"--help"}, 0, "", usage},
        {{"-h", path}, 0, "", usage},
        {{path, "--info"}, 5, "", "file:           " + path + "\n"},
        {{"--", "--info"}, 3, "cannot read --info", ""},
        {{"-f", "--interval=10", path}, 5, "not a log file of this format", ""},
        {{"--follow", "--interval", "60000", path}, 5, "not a log file of this format", ""},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &argument : c.arguments)
            shown += " " + argument;
        SCOPED_TRACE("tarnwheel-read" + shown);
        RunResult result = Read(c.arguments);
#ifdef _WIN32
        // Standard error is text there: its lines end in CR LF.
        result.err = std::regex_replace(result.err, std::regex("\r\n"), "\n");
#endif
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        EXPECT_EQ(c.out, result.out.substr(0, c.out.size()));
        if (c.exitCode == 2) {
            EXPECT_EQ("", result.out);
            EXPECT_EQ("tarnwheel-read: " + c.err + "\n" + usage + "Try 'tarnwheel-read --help' for more information.\n",
                      result.err);
        } else if (c.err.empty()) {
            EXPECT_EQ("", result.err);
        } else {
            EXPECT_NE(std::string::npos, result.err.find(c.err)) << result.err;
        }
    }
}

// --help and --version are output asked for: one that cannot be written is
// a failed run.
TEST_F(ReaderTest, HelpAndVersionThatCannotBeWrittenFail)
{
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        RunResult result = ReadIntoClosedPipe({option});
        EXPECT_EQ(1, result.exitCode) << result.err;
#ifndef _WIN32
        // `tarnwheel-read --help >/dev/full`
        std::string errPath = directory_ + "full.err";
        pid_t pid = SpawnReader({option}, "/dev/full", errPath);
        ASSERT_GT(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(std::string::npos, ReadFile(errPath).find("tarnwheel-read: cannot write to standard output: "))
            << ReadFile(errPath);
#endif
    }
}

#ifndef _WIN32
// The options named in a list of item heads: the column of --help before
// the descriptions, or the tag of each item of the man page's OPTIONS.
std::set<std::string> OptionsNamed(const std::vector<std::string> &heads)
{
    std::set<std::string> found;
    const std::regex option("--?[a-z][a-z-]*");
    for (const std::string &head : heads)
        for (std::sregex_iterator it(head.begin(), head.end(), option), end; it != end; ++it)
            found.insert(it->str());
    return found;
}

// The man page and --help cannot drift apart: the page has the sections of
// a man page, its OPTIONS name every option --help lists and no other, and
// both list every exit code.
TEST_F(ReaderTest, ManPageListsWhatHelpLists)
{
    std::string page = ReadFile(TARNWHEEL_MAN_PAGE);
    ASSERT_NE("", page) << TARNWHEEL_MAN_PAGE;
    std::map<std::string, std::vector<std::string>> sections;
    std::vector<std::string> *lines = nullptr;
    std::istringstream pageLines(page);
    for (std::string line; std::getline(pageLines, line);) {
        if (line.compare(0, 4, ".SH ") == 0)
            lines = &sections[line.substr(4)];
        else if (lines != nullptr)
            lines->push_back(line);
    }
    for (const char *name : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "FILES",
                             "SEE ALSO"})
        EXPECT_EQ(1u, sections.count(name)) << name;
    // What follows each ".TP" is an item's tag.
    auto tags = [&sections](const std::string &name) {
        std::vector<std::string> found;
        const std::vector<std::string> &lines = sections[name];
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i] != ".TP")
                continue;
            std::string tag = lines[i + 1];
            for (size_t at; (at = tag.find("\\-")) != std::string::npos;)
                tag.erase(at, 1);
            found.push_back(tag);
        }
        return found;
    };

    RunResult help = Read({"--help"});
    ASSERT_EQ(0, help.exitCode);
    std::vector<std::string> heads, codes;
    std::istringstream helpLines(help.out);
    for (std::string line; std::getline(helpLines, line);) {
        size_t begin = line.find_first_not_of(' ');
        if (begin == 2 || begin == 6) {
            std::string head = line.substr(begin, line.find("  ", begin) - begin);
            if (head[0] == '-')
                heads.push_back(head);
            else if (isdigit((unsigned char)head[0]))
                codes.push_back(".B " + head);
        }
    }
    std::set<std::string> listed = OptionsNamed(heads);
    for (const char *option : {"-f", "--follow", "--version"})   // the heads were found at all
        EXPECT_EQ(1u, listed.count(option)) << option << " is not in --help:\n" << help.out;
    EXPECT_EQ(listed, OptionsNamed(tags("OPTIONS")));
    EXPECT_EQ(
        std::vector<std::string>({".B 0", ".B 1", ".B 2", ".B 3", ".B 4", ".B 5", ".B 6", ".B 7", ".B 8", ".B 9"}),
        codes);
    EXPECT_EQ(codes, tags("EXIT STATUS"));
}
#endif

#ifdef _WIN32
// tarnwheel-read.exe tells Explorer and installers what it is, with the
// module's version.
TEST_F(ReaderTest, CarriesAVersionResource)
{
    std::string path = ProgramDirectory() + "tarnwheel-read.exe";
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_NE(0u, size) << path;
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", (void **)&fixed, &length));
    const unsigned version[] = {TARNWHEEL_VERSION_BINARY};
    EXPECT_EQ((version[0] << 16) | version[1], fixed->dwFileVersionMS);
    EXPECT_EQ((version[2] << 16) | version[3], fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
    EXPECT_EQ((DWORD)VFT_APP, fixed->dwFileType);

    EXPECT_EQ(TARNWHEEL_VERSION_TEXT, VersionString(info, "FileVersion"));
    EXPECT_EQ(TARNWHEEL_VERSION_TEXT, VersionString(info, "ProductVersion"));
    EXPECT_EQ("tarnwheel-read.exe", VersionString(info, "OriginalFilename"));
    EXPECT_EQ("the Tarnwheel authors", VersionString(info, "CompanyName"));
    for (const char *name : {"LegalCopyright", "FileDescription", "ProductName"}) {
        std::string value = VersionString(info, name);
        EXPECT_NE(std::string::npos, value.find("Tarnwheel")) << name << ": " << value;
    }
}
#endif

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

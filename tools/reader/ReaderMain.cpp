// ReaderMain.cpp - tarnwheel-read: a log file's data, oldest first, on
// standard output; --info/--json for a summary, --follow to keep watching.

#include <CLI/CLI.hpp>

#include <new>
#include <string>

#include "ExitCodes.h"
#include "Follow.h"
#include "LogScan.h"
#include "Output.h"
#include "Platform.h"
#include "Report.h"
#include "Snapshot.h"

namespace {

struct Options {
    std::string path;
    bool info = false;
    bool json = false;
    bool follow = false;
    bool noLock = false;
    bool force = false;
    unsigned intervalMs = 250;
};

// Prints the data or the summary of one snapshot and returns the exit code. Messages go to
// standard error, so standard output carries nothing but what was asked for.
int ReadOnce(const Options &options)
{
    Snapshot snapshot = TakeSnapshot(options.path, !options.noLock);
    if (snapshot.status != AccessStatus::kOk) {
        Say("cannot read " + options.path + ": " + snapshot.detail);
        return ExitCodeFor(snapshot.status);
    }
    const LogLayout &layout = snapshot.layout;
    // Also the result of --info and --json: a bad log still gets its summary printed, but the exit
    // code tells of the problem.
    int code = ExitCodeFor(layout.problem);
    if (options.info || options.json) {
        // With both flags given, JSON wins.
        if (!WriteData(options.json ? InfoJson(options.path, layout) : InfoText(options.path, layout)))
            return kExitReadFailed;
        return code;
    }
    if (layout.problem != LogProblem::kNone) {
        Say(options.path + ": " + DescribeProblem(layout));
        if (!options.force)
            return code;
        // The raw bytes go out, control record and markers included, and the exit code is that of
        // success even though the log has a problem.
        Say("printing the file as it stands (--force)");
        return WriteData(snapshot.bytes) ? kExitOk : kExitReadFailed;
    }
    return WriteData(OrderedData(snapshot.bytes, layout)) ? kExitOk : kExitReadFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Writes the data of a Tarnwheel log file to standard output, oldest first,\n"
                 "without its control record and end markers.",
                 "tarnwheel-read"};
    // The parser keeps references to these fields and fills them during parse, so `options` must
    // stay alive and in place until then.
    Options options;
    app.add_option("FILE", options.path, "the log file")->required();
    CLI::Option *info = app.add_flag("--info", options.info, "a short summary of the file instead of its data");
    CLI::Option *json = app.add_flag("--json", options.json, "the summary as one JSON object");
    CLI::Option *follow = app.add_flag("-f,--follow", options.follow,
                                       "print the data, then what writers add, until Ctrl-C");
    app.add_flag("--no-lock", options.noLock, "read without taking the writers' lock (Windows)");
    CLI::Option *force = app.add_flag("--force", options.force,
                                      "print a file that is not a good log as it stands");
    // A value outside 10 to 60000 fails the parse and so ends as a usage error.
    CLI::Option *interval = app.add_option("--interval", options.intervalMs,
                                           "milliseconds between two looks when following (default 250)")
                                ->check(CLI::Range(10u, 60000u));
    // Following prints a growing stream of data, which fits neither a one-time summary nor a
    // forced raw dump. An interval without --follow is refused as well.
    follow->excludes(info)->excludes(json)->excludes(force);
    interval->needs(follow);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // --help arrives here as an exception too. exit() prints the fitting text and returns 0
        // for help; its other codes are folded into kExitUsage.
        int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // Has to come before the first data is written, whichever branch below does it.
    UseBinaryStandardOutput();
    try {
        if (options.follow) {
            FollowOptions follower;
            follower.path = options.path;
            follower.useLock = !options.noLock;
            follower.intervalMs = options.intervalMs;
            return Follow(follower);
        }
        return ReadOnce(options);
    } catch (const std::bad_alloc &) {
        // A snapshot holds the whole file, and OrderedData builds a second string beside it, so a
        // plain read can need nearly twice the file's size.
        Say(options.path + ": too large to hold in memory");
        return kExitReadFailed;
    }
}

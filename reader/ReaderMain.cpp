// ReaderMain.cpp - tarnwheel-read: a log file's data, oldest first, on
// standard output; --info/--json for a summary, --follow to keep watching.

#include <CLI/CLI.hpp>

#include <exception>
#include <new>
#include <string>

#include "Dump.h"
#include "ExitCodes.h"
#include "Follow.h"
#include "Output.h"
#include "Platform.h"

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

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Writes the data of a Tarnwheel log file to standard output, oldest first,\n"
                 "without its control record and end markers. It takes no lock: writers\n"
                 "never wait for it, and what they overwrite while it reads is left out\n"
                 "and said on standard error.",
                 "tarnwheel-read"};
    Options options;
    app.add_option("FILE", options.path, "the log file")->required();
    CLI::Option *info = app.add_flag("--info", options.info, "a short summary of the file instead of its data");
    CLI::Option *json = app.add_flag("--json", options.json, "the summary as one JSON object (--info implied)");
    CLI::Option *follow = app.add_flag("-f,--follow", options.follow,
                                       "print the data, then what writers add, until Ctrl-C");
    app.add_flag("--no-lock", options.noLock,
                 "accepted for older scripts; the reader never takes the writers' lock");
    CLI::Option *force = app.add_flag("--force", options.force,
                                      "print a file that is not a good log as it stands (a summary is the same "
                                      "with it or without)");
    CLI::Option *interval = app.add_option("--interval", options.intervalMs,
                                           "milliseconds between two looks when following (default 250)")
                                ->check(CLI::Range(10u, 60000u));
    follow->excludes(info)->excludes(json)->excludes(force);
    interval->needs(follow);
    app.footer("Exit codes: 0 done (also when writers overwrote part of the log while it was read,\n"
               "which is said on standard error); 1 a read failed or standard output went away;\n"
               "2 bad arguments; 3 missing, a directory, or not to be opened; 4 shorter than a\n"
               "control record; 5 no control record; 6 W inside the record or beyond the end;\n"
               "7 the end marker at W cut off by the end of the file; 8 no end marker at W.\n"
               "A summary is printed for any file that could be read, with its exit code.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    PrepareStandardOutput();
    try {
        if (options.follow) {
            FollowOptions follower;
            follower.path = options.path;
            follower.intervalMs = options.intervalMs;
            return Follow(follower);
        }
        if (options.info || options.json)
            return SummarizeLog(options.path, options.json);
        return DumpLog(options.path, options.force);
    } catch (const std::bad_alloc &) {
        Say(options.path + ": not enough memory");
        return kExitReadFailed;
    } catch (const std::exception &error) {
        Say(options.path + ": " + error.what());
        return kExitReadFailed;
    }
}

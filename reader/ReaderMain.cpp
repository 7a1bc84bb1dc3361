// ReaderMain.cpp - tarnwheel-read: a log file's data, oldest first, on
// standard output; --info/--json for a summary, --follow to keep watching.

#include <stdio.h>

#include <exception>
#include <new>
#include <string>

#include "CommandLine.h"
#include "Dump.h"
#include "ExitCodes.h"
#include "Follow.h"
#include "Output.h"
#include "Platform.h"

namespace {

// --help and --version: a text asked for, so one that cannot be written
// fails the run.
int Print(const std::string &text)
{
    StandardOutput out;
    return out.Write(text) && out.Flush() ? kExitOk : kExitReadFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    std::string error;
    Request request = ParseCommandLine(argc, argv, &options, &error);
    PrepareStandardOutput();
    switch (request) {
    case Request::kHelp:
        return Print(HelpText());
    case Request::kVersion:
        return Print(VersionText());
    case Request::kUsageError:
        fprintf(stderr, "tarnwheel-read: %s\n%s", error.c_str(), UsageHint().c_str());
        return kExitUsage;
    case Request::kRun:
        break;
    }

    try {
        if (options.follow) {
            FollowOptions follower;
            follower.path = options.path;
            follower.intervalMs = options.intervalMs;
            follower.statePath = options.statePath;
            follower.stateMayFail = options.stateMayFail;
            follower.data = options.data;
            return Follow(follower);
        }
        if (options.info || options.json)
            return SummarizeLog(options.path, options.json);
        return DumpLog(options.path, options.force, options.data);
    } catch (const std::bad_alloc &) {
        Say(options.path + ": not enough memory");
        return kExitReadFailed;
    } catch (const std::exception &error) {
        Say(options.path + ": " + error.what());
        return kExitReadFailed;
    }
}

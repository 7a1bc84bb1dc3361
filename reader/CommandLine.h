// CommandLine.h - tarnwheel-read's arguments. One table of options (in
// CommandLine.cpp) gives the parser, the --help text and the rules on which
// options go together; an option is one row there and one field here.

#ifndef TARNWHEEL_READER_COMMAND_LINE_H
#define TARNWHEEL_READER_COMMAND_LINE_H

#include <string>

#include "DataOutput.h"

struct Options {
    std::string path;
    bool info = false;
    bool json = false;
    bool follow = false;
    bool force = false;
    unsigned intervalMs = 250;
    std::string statePath;
    bool stateMayFail = false;
    DataOptions data;   // --lines, --times, --tail
};

enum class Request {
    kRun,
    kHelp,
    kVersion,
    kUsageError
};

// Reads the arguments GNU-style: options before and after FILE, long ones
// as --name=VALUE or --name VALUE, "--" to end them. `error` receives what
// is wrong, for a person, on kUsageError.
Request ParseCommandLine(int argc, const char *const *argv, Options *options, std::string *error);

std::string HelpText();
std::string VersionText();
// The lines that follow a usage error's message.
std::string UsageHint();

#endif

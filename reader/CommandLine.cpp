// CommandLine.cpp - the options of tarnwheel-read, their checks and --help.

#include "CommandLine.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "TarnwheelVersion.h"

namespace {

// When an option may be given: in any run; only when the log is read once
// (its data or its summary); only with --follow; only when its data is
// printed (a dump of a good log or --follow, not a summary nor --force);
// only with --state.
enum class Scope {
    kAny,
    kOnce,
    kFollowing,
    kData,
    kWithState
};

// One row of kOptions. valueName decides whether the parser looks for a value at all, and store is
// called without a null check, so each row needs one; an option without a value gets "".
struct OptionSpec {
    char shortName;          // 0 for none
    const char *longName;    // without its dashes
    const char *valueName;   // nullptr for an option that takes no value
    Scope scope;
    Request request;         // kHelp and kVersion end the parsing at once
    const char *help;        // each '\n' starts a line under the first
    // Stores the option; what is wrong with its value, or "".
    std::string (*store)(Options *options, const std::string &value);
};

std::string StoreInterval(Options *options, const std::string &value)
{
    const unsigned kLeast = 10, kMost = 60000;
    std::string wrong = "--interval takes a whole number of milliseconds from " + std::to_string(kLeast) + " to " +
                        std::to_string(kMost) + ", not '" + value + "'";
    // The digit check comes before std::stoul, which throws on text without a number and would
    // accept a sign or leading spaces. Five characters are enough for 60000 and cannot overflow:
    // "00250" passes as 250, while "000250" is refused for its length.
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
        return wrong;
    unsigned milliseconds = (unsigned)std::stoul(value);
    if (milliseconds < kLeast || milliseconds > kMost)
        return wrong;
    options->intervalMs = milliseconds;
    return "";
}

std::string StoreState(Options *options, const std::string &value)
{
    // An empty name has to be refused here, since CheckScopes takes an empty statePath to mean
    // that --state was not given.
    if (value.empty())
        return "--state takes the name of a file";
    options->statePath = value;
    return "";
}

std::string StoreTail(Options *options, const std::string &value)
{
    // The largest value of 18 digits, 999999999999999999, fits in 64 bits, so std::stoull cannot
    // overflow, and no number given can equal kAllBlocks, which stands for no --tail.
    std::string wrong = "--tail takes a whole number of blocks, 0 or more, not '" + value + "'";
    // Up to 18 digits: no count of blocks comes near.
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
        return wrong;
    options->data.tail = std::stoull(value);
    return "";
}

// Serves the rows that set no field. For --help and --version it is not even called, as the parser
// returns before storing.
std::string StoreNothing(Options *, const std::string &)
{
    return "";
}

// The order of the rows is the order of the --help text. The lambdas capture nothing, which is
// what lets them convert to the plain function pointer in store.
const OptionSpec kOptions[] = {
    {'f', "follow", nullptr, Scope::kAny, Request::kRun, "print the data, then what writers add to it, until Ctrl-C",
     [](Options *options, const std::string &) {
         options->follow = true;
         return std::string();
     }},
    {0, "interval", "MS", Scope::kFollowing, Request::kRun,
     "milliseconds between two looks at the log when following:\n10 to 60000, 250 unless given",
     StoreInterval},
    {0, "state", "FILE", Scope::kFollowing, Request::kRun,
     "when following: keep in FILE how far it printed, and go on\nfrom there when started again", StoreState},
    {0, "state-may-fail", nullptr, Scope::kWithState, Request::kRun,
     "with --state: when FILE cannot be written, say so and follow\nall the same (else that is exit status 9)",
     [](Options *options, const std::string &) {
         options->stateMayFail = true;
         return std::string();
     }},
    {'n', "tail", "N", Scope::kData, Request::kRun,
     "only the last N blocks (0: none), then, with --follow, what\n"
     "writers add; a block is data up to an end marker (below)",
     StoreTail},
    {0, "lines", nullptr, Scope::kData, Request::kRun,
     "whole lines, each ending in a line feed, control bytes\n"
     "written \\xHH, a line whose start is gone marked \"[cut] \"\n(for a log daemon)",
     [](Options *options, const std::string &) {
         options->data.lines = true;
         return std::string();
     }},
    {0, "times", nullptr, Scope::kData, Request::kRun,
     "each block's time (its end marker's, as RFC 3339): before\nevery line with --lines, else a line \"==> TIME <==\"",
     [](Options *options, const std::string &) {
         options->data.times = true;
         return std::string();
     }},
    {0, "info", nullptr, Scope::kOnce, Request::kRun, "a short summary of the file instead of its data",
     [](Options *options, const std::string &) {
         options->info = true;
         return std::string();
     }},
    {0, "json", nullptr, Scope::kOnce, Request::kRun, "the summary as one JSON object (--info implied)",
     [](Options *options, const std::string &) {
         options->json = true;
         return std::string();
     }},
    {0, "force", nullptr, Scope::kOnce, Request::kRun,
     "print a file that is not a good log as it stands (a summary\nis the same with it or without)",
     [](Options *options, const std::string &) {
         options->force = true;
         return std::string();
     }},
    {0, "no-lock", nullptr, Scope::kAny, Request::kRun,
     "accepted for older scripts; the reader never takes a lock", StoreNothing},
    {'h', "help", nullptr, Scope::kAny, Request::kHelp, "print this help and exit", StoreNothing},
    {0, "version", nullptr, Scope::kAny, Request::kVersion, "print the version and exit", StoreNothing},
};

std::string Dashed(const OptionSpec &spec)
{
    return std::string("--") + spec.longName;
}

// Names must match in full: "--foll" is not taken for --follow. Returns nullptr for an unknown
// name, which the parser turns into its error.
const OptionSpec *FindLong(const std::string &name)
{
    for (const OptionSpec &spec : kOptions)
        if (name == spec.longName)
            return &spec;
    return nullptr;
}

const OptionSpec *FindShort(char name)
{
    for (const OptionSpec &spec : kOptions)
        if (spec.shortName != 0 && spec.shortName == name)
            return &spec;
    return nullptr;
}

// What is wrong with the options given together, or "".
std::string CheckScopes(const Options &options, const std::vector<const OptionSpec *> &given)
{
    // Runs once all arguments are stored, so their order does not matter: "--interval=100
    // --follow" and "--follow --interval=100" both pass. The first option given that breaks a rule
    // is the one named.
    for (const OptionSpec *spec : given) {
        if (spec->scope == Scope::kOnce && options.follow)
            return Dashed(*spec) + " cannot be used with --follow";
        if (spec->scope == Scope::kFollowing && !options.follow)
            return Dashed(*spec) + " works only with --follow";
        // No test of --follow is needed here: a --state given without it is refused by its own
        // row's scope.
        if (spec->scope == Scope::kWithState && options.statePath.empty())
            return Dashed(*spec) + " works only with --state";
        // These three cannot stand beside --follow, by their own scope, so a kData option is left
        // with a plain dump or with following. With both --info and --json given, the message
        // names --info.
        if (spec->scope == Scope::kData && (options.info || options.json || options.force))
            return Dashed(*spec) + " cannot be used with " +
                   (options.info ? "--info" : options.json ? "--json" : "--force");
    }
    return "";
}

}  // namespace

// A single pass that stores each option as it comes, so after kUsageError, kHelp or kVersion
// *options may be partly filled. Only kRun means that a FILE was given and the combination was
// checked. *error is left untouched on kHelp and kVersion.
Request ParseCommandLine(int argc, const char *const *argv, Options *options, std::string *error)
{
    std::vector<const OptionSpec *> given;
    bool optionsEnded = false, havePath = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Only the first "--" is dropped; a second one falls through to the branch below and is
        // taken as the name of the file.
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        // The size test also lets an empty argument through as a FILE, which is why havePath, not
        // an empty path, records that one was given.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            if (argument == "-") {
                *error = "cannot read a log from standard input ('-'): it is read at several places, so it must "
                         "be a file; name the file (./- for one called '-')";
                return Request::kUsageError;
            }
            if (havePath) {
                *error = "one FILE at a time: both '" + options->path + "' and '" + argument + "' were given";
                return Request::kUsageError;
            }
            options->path = argument;
            havePath = true;
            continue;
        }

        const OptionSpec *spec = nullptr;
        std::string value;
        bool hasValue = false;
        if (argument[1] == '-') {
            size_t equals = argument.find('=');
            // For "--interval=100" equals is 10, so eight characters from position 2 give
            // "interval".
            spec = FindLong(argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
            if (equals != std::string::npos) {
                // The first '=' splits, so "--state=a=b" stores "a=b". "--state=" counts as a
                // value, though empty: the next argument is not taken in its place, and StoreState
                // refuses it.
                value = argument.substr(equals + 1);
                hasValue = true;
            }
        } else {
            // -n5 as -n 5; -fh is no -f with a value.
            spec = FindShort(argument[1]);
            // Everything after the letter is the value, so "-n=5" hands "=5" to StoreTail, which
            // refuses it.
            if (spec != nullptr && argument.size() > 2) {
                value = argument.substr(2);
                hasValue = true;
                if (spec->valueName == nullptr)
                    spec = nullptr;
            }
        }
        if (spec == nullptr) {
            *error = "unknown option '" + argument + "'";
            return Request::kUsageError;
        }
        // Only long options such as "--follow=yes" come here with a value; a short one was already
        // made unknown above.
        if (spec->valueName == nullptr && hasValue) {
            *error = Dashed(*spec) + " takes no value, but was given '" + argument + "'";
            return Request::kUsageError;
        }
        if (spec->valueName != nullptr && !hasValue) {
            if (i + 1 == argc) {
                *error = Dashed(*spec) + " needs a value: " + Dashed(*spec) + "=" + spec->valueName;
                return Request::kUsageError;
            }
            // The next argument is taken whatever it looks like: "--state --follow" names a file
            // "--follow". Moving i on keeps the loop from reading it again as an argument.
            value = argv[++i];
        }
        // Returns before the checks for a FILE and for scopes, so "--help" works alone. A mistake
        // in an earlier argument still wins, as it has returned by then.
        if (spec->request != Request::kRun)
            return spec->request;
        std::string wrong = spec->store(options, value);
        if (!wrong.empty()) {
            *error = wrong;
            return Request::kUsageError;
        }
        // A repeated option is listed twice but its field keeps the last value: "-n 3 -n 5" prints
        // five blocks.
        given.push_back(spec);
    }
    if (!havePath) {
        *error = "no FILE given: name the log file to read";
        return Request::kUsageError;
    }
    *error = CheckScopes(*options, given);
    return error->empty() ? Request::kRun : Request::kUsageError;
}

std::string HelpText()
{
    // Two passes: the first builds the names and finds the widest, the second pads to it. left[i]
    // must stay the name of kOptions[i], so no row may be skipped here.
    std::vector<std::string> left;
    size_t width = 0;
    for (const OptionSpec &spec : kOptions) {
        // The four spaces are as wide as "-f, ", which puts the long names in one column.
        std::string names = spec.shortName != 0 ? std::string("-") + spec.shortName + ", " : "    ";
        names += Dashed(spec);
        if (spec.valueName != nullptr)
            names += std::string("=") + spec.valueName;
        width = std::max(width, names.size());
        left.push_back(names);
    }
    std::string text =
        "Usage: tarnwheel-read [OPTION]... FILE\n"
        "Writes the data of the Tarnwheel log file FILE to standard output, oldest\n"
        "first, without its control record and end markers. It takes no lock:\n"
        "writers never wait for it, and what they overwrite while it reads is left\n"
        "out and said on standard error. FILE must be a file, not a pipe.\n"
        "\n"
        "Options:\n";
    // Two spaces before the name, the widest name and two after it: with "    --state-may-fail" at
    // 20 characters, further help lines start at column 24, under the first.
    const std::string indent(2 + width + 2, ' ');
    for (size_t i = 0; i < left.size(); ++i) {
        text += "  " + left[i] + std::string(width - left[i].size() + 2, ' ');
        // Copies the help text line by line. The last piece has no '\n' and leaves by the break,
        // before help would be set from a null end.
        for (const char *help = kOptions[i].help; *help != '\0';) {
            const char *end = strchr(help, '\n');
            size_t length = end != nullptr ? (size_t)(end - help) : strlen(help);
            text.append(help, length);
            text += '\n';
            if (end == nullptr)
                break;
            text += indent;
            help = end + 1;
        }
    }
    text +=
        "\n"
        "Exit status:\n"
        "  0  done, also when writers overwrote part of the log while it was read\n"
        "     (which is said on standard error)\n"
        "  1  a read failed, or standard output went away\n"
        "  2  bad arguments\n"
        "  3  FILE is missing, a directory, or cannot be opened\n"
        "  4  FILE is shorter than a control record (12 bytes)\n"
        "  5  FILE has no control record at its start\n"
        "  6  the write offset W lies inside the control record or beyond the end\n"
        "  7  the end marker at W is cut off by the end of the file\n"
        "  8  there is no end marker at W\n"
        "  9  the --state FILE cannot be written (without --state-may-fail)\n"
        "A summary is printed for any file that could be read, with its exit status.\n"
        "\n"
        "The log keeps no boundary between blocks: each call's end marker is covered\n"
        "by the next block. So a block, to --tail and --times, is data up to an end\n"
        "marker still there: the current cycle up to W; each run of older data up\n"
        "to the stale marker of the cycle that wrote it; when following, what writers\n"
        "added between two looks.\n";
    return text;
}

std::string VersionText()
{
    // The module's version, whose first three parts name the release.
    const unsigned version[] = {TARNWHEEL_VERSION_BINARY};
    return "tarnwheel-read (Tarnwheel) " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) +
           "\n"
           "Copyright (c) the Tarnwheel authors\n"
           "MIT License: free to use, change and pass on, without warranty.\n";
}

std::string UsageHint()
{
    return "Usage: tarnwheel-read [OPTION]... FILE\n"
           "Try 'tarnwheel-read --help' for more information.\n";
}

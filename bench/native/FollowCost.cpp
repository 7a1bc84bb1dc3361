// FollowCost.cpp - what a follower costs a writer at full speed: the time
// per LogDataToDisk call of libtarnwheel.so with no reader, with
// `tarnwheel-read --follow` beside it, and with `--follow --lines --state`,
// interleaved round by round in one run.
//
//   FollowCost READER [DIRECTORY]   prints, for blocks of 1 KiB and 64 KiB into
//                                   a log of 64 MiB, the median time per call
//                                   alone, and the medians of each round's
//                                   ratios to it
//
// Each follower runs for the whole benchmark, its output to /dev/null, and
// is stopped (SIGSTOP) outside its own rounds, so that it costs nothing
// there; in its rounds of a second it looks every 250 ms, as by default,
// and catches up with what came while it was stopped. Built without
// sanitizers and run by bench/reader/run.sh.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Tarnwheel.h"

extern char **environ;

namespace {

const DWORD kLimitMB = 64;
const int kRounds = 11;
const double kRoundSeconds = 1.0;

double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

pid_t Spawn(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        perror(argv[0]);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: FollowCost READER [DIRECTORY]\n");
        return 2;
    }
    std::string reader = argv[1];
    std::string directory = argc > 2 ? argv[2] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    void *library = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW);
    LogDataToDiskProc logDataToDisk =
        library == nullptr ? nullptr : (LogDataToDiskProc)dlsym(library, "LogDataToDisk");
    if (logDataToDisk == nullptr) {
        fprintf(stderr, "FollowCost: cannot load %s\n", TARNWHEEL_LIBRARY);
        return 1;
    }
    printf("%8s %14s %22s %32s\n", "block", "alone us/call", "--follow / alone", "--follow --lines --state / alone");
    for (size_t size : {(size_t)1024, (size_t)65536}) {
        std::string path = directory + "/follow-cost-" + std::to_string(getpid()) + ".log";
        std::string state = path + ".state";
        unlink(path.c_str());
        unlink(state.c_str());
        // Text lines, as a log holds them.
        std::string block;
        while (block.size() < size)
            block += "2024-05-06 07:08:09.123 INFO worker request " + std::to_string(block.size()) + " done\n";
        block.resize(size);
        DWORD error = 0;
        auto logOnce = [&]() {
            if (!logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), "bench\r\n", kLimitMB, &error)) {
                fprintf(stderr, "FollowCost: LogDataToDisk failed with %lu\n", (unsigned long)error);
                exit(1);
            }
        };
        logOnce();
        pid_t followers[2] = {Spawn({reader, "--follow", path}),
                              Spawn({reader, "--follow", "--lines", "--state", state, path})};
        for (pid_t follower : followers)
            kill(follower, SIGSTOP);
        std::vector<double> perCall[3];
        for (int round = 0; round < kRounds; ++round) {
            for (int kind = 0; kind < 3; ++kind) {
                if (kind > 0)
                    kill(followers[kind - 1], SIGCONT);
                double start = Now();
                long calls = 0;
                while (Now() - start < kRoundSeconds) {
                    for (int i = 0; i < 64; ++i)
                        logOnce();
                    calls += 64;
                }
                perCall[kind].push_back((Now() - start) / (double)calls * 1e6);
                if (kind > 0)
                    kill(followers[kind - 1], SIGSTOP);
            }
        }
        for (pid_t follower : followers) {
            kill(follower, SIGKILL);
            kill(follower, SIGCONT);
            waitpid(follower, nullptr, 0);
        }
        // Each round's own ratio, to the writer alone in the same round: the
        // machine's load moves slower than a round.
        std::vector<double> ratios[2];
        for (int round = 0; round < kRounds; ++round)
            for (int kind = 1; kind < 3; ++kind)
                ratios[kind - 1].push_back(perCall[kind][round] / perCall[0][round]);
        printf("%6zu B %14.2f %22.3f %32.3f\n", size, Median(perCall[0]), Median(ratios[0]), Median(ratios[1]));
        fflush(stdout);
        unlink(path.c_str());
        unlink(state.c_str());
    }
    return 0;
}

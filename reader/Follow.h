// Follow.h - --follow: the log in order, then whatever writers add to it.

#ifndef TARNWHEEL_READER_FOLLOW_H
#define TARNWHEEL_READER_FOLLOW_H

#include <string>

#include "DataOutput.h"

struct FollowOptions {
    std::string path;
    unsigned intervalMs = 250;
    std::string statePath;       // --state: where the follower keeps how far it got
    bool stateMayFail = false;   // --state-may-fail: following goes on when it cannot be written
    DataOptions data;            // --lines, --times, and --tail for a first start
};

// Runs until a stop is asked for (Ctrl-C, SIGTERM) and returns the exit
// code: 0 then, another when the first look fails or standard output goes
// away.
int Follow(const FollowOptions &options);

#endif

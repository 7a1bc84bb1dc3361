// FollowState.h - what a follower knows between two looks, and the state
// file (--state) that keeps it across a restart.
//
// A follower prints the log as a reference look found it, in the order it
// was written: a plan of older runs and ranges, then the reference's cycle
// from some point to its W. Once the plan is done, the next look is
// measured against the reference, and a new plan made for what came since.
// The state file holds the reference look (record, marker, the bytes before
// W, the digest of its windows), its stale markers, what is left of the
// plan, and the start of a line not yet finished (--lines): all the
// follower needs to go on where it stopped. It names the file it points
// into (the path as given and the file's identity), so that a state file
// of another log, or of one made anew, is told and set aside.
//
// The file is text, one field a line, byte strings in hex, ending with a
// hash of everything before it:
//
//   tarnwheel-read follow state 1
//   log <path, hex>
//   identity <the file's identity>
//   look <record, hex> <size> <tail, hex> <marker, hex>
//   windows <n>            then n lines: <begin> <length> <hash, hex>
//   known <n> <knownTo>    then n lines: <offset> <runBegin> <marker, hex> <before, hex>
//   plan <n> <cycleFrom> <cycleBreak>   then n lines: range|runs <begin> <end> <break>
//   held <bytes, hex> [cut] [time <time>]
//   check <hash, hex>
//
// (The held line's "cut" and "time" came later: a state without them is
// read as one of a line with neither.)
//
// Pure code: no system calls.

#ifndef TARNWHEEL_READER_FOLLOW_STATE_H
#define TARNWHEEL_READER_FOLLOW_STATE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "LogFormat.h"
#include "LogView.h"

struct PlanStep {
    enum Kind { kRange, kRuns } kind;
    uint64_t begin;
    uint64_t end;
    bool breakBefore;   // the bytes before it were left out, or belong elsewhere
};

struct Plan {
    std::vector<PlanStep> older;     // ranges and runs of the older area, in the order printed
    uint64_t cycleFrom = kNowhere;   // then the cycle from here to W
    bool cycleBreak = false;
};

struct FollowState {
    std::string path;
    std::string identity;
    Look look;              // with its digest
    KnownMarkers known;
    Plan plan;
    std::string held;
    bool heldHeadless = false;   // the line held begins after a gap (Lines.h)
    std::string heldTime;        // its time so far, with --times
};

// What a follower ever holds: a state file that claims more is none. The
// log's path is as given, and no system opens a longer one; the bytes held
// are the start of one line, at most kLineLimit (Lines.h; Follow.cpp holds
// the two together).
const uint64_t kMostWindows = (kWholeDigestLimit / kWindowSize) * 2 + kSampledWindows;
const uint64_t kMostSteps = 16;
const uint64_t kMostPathBytes = 65536;
const uint64_t kMostIdentityBytes = 256;
const uint64_t kMostHeldBytes = 65536;
const uint64_t kMostTimeBytes = 32;
// The longest state file: each line at its longest (20 digits a number).
const uint64_t kMostStateBytes = 64 + (8 + 2 * kMostPathBytes) + (16 + kMostIdentityBytes) +
                                 (8 + 2 * kControlRecordSize + 21 + 2 * kTailSize + 2 * kEndMarkerSize + 4) +
                                 (32 + kMostWindows * (20 + 1 + 20 + 1 + 16 + 1)) +
                                 (48 + kKnownMarkers * (20 + 1 + 20 + 1 + 2 * kEndMarkerSize + 1 + 2 * kTailSize + 1)) +
                                 (48 + kMostSteps * (6 + 20 + 1 + 20 + 1 + 1 + 1)) +
                                 (24 + 2 * kMostHeldBytes + kMostTimeBytes) +
                                 (8 + 16 + 1);

std::string EncodeState(const FollowState &state);
// `text`, the lines of a state before its last, with that last line, the
// check of them.
std::string WithStateCheck(const std::string &text);
// False, with `problem` saying why, for anything but a whole state file.
bool DecodeState(const std::string &text, FollowState *state, std::string *problem);

#endif

// Laps.h - what writers left after they went round the log since a look.
//
// Between a reference look and a later one, writers may have carried on
// the reference's cycle (cycle 0) from its W, wrapped, written cycles in
// between, and begun the current one. Each cycle that ended wrote its end
// marker where it ended. One that a later, longer cycle passed was covered;
// every other one is still a stale marker beyond the new live one, and
// none of them was there at the reference look (known by offset, bytes and
// the bytes before them). So, going out from the new W:
//   - first the markers writers left since, each ending what its cycle
//     kept: the newest cycle nearest W, each further one longer and older;
//   - then the reference's own stale markers, from the first that writers
//     did not reach: nothing there or beyond was written since.
// The furthest new marker ends the oldest cycle that left anything: cycle 0
// when the bytes before it carry on the reference's cycle (its windows
// there unchanged), else one between, and cycle 0 was covered whole.
//
// A block's text may hold a marker's shape. Those the file shows to be none
// are taken for data, their runs joined to the ones around them: one that
// breaks the order of time going out from W, as among any older data
// (MarkerOrder, LogScan.h); one whose bytes are the reference cycle's own,
// as its windows found them; and, where the run that holds the reference's
// W has its bytes up to W as they were (cycle 0 carried on past it), every
// new one but the furthest, since a cycle between that ended beyond would
// have written over that run.
//
// The scan reads the file as it is; a look taken after it (the caller's)
// vouches for what it found.

#ifndef TARNWHEEL_READER_LAPS_H
#define TARNWHEEL_READER_LAPS_H

#include <stdint.h>

#include <string>

#include "Look.h"

struct LapFindings {
    uint64_t newMarkers = 0;           // markers writers left since the reference look
    ByteRange oldest = {0, 0};         // the run of the furthest of them, up to it
    uint64_t secondFurthest = kNowhere;  // the marker nearest the furthest, if any
    bool cycleGoesOn = false;          // the oldest run carries on the reference's cycle
    uint64_t headsLost = 0;            // what the cycles in between lost at their start
    // A cycle that ended under the new live marker, which covered the head
    // of its own marker (kNowhere: none).
    uint64_t coveredEnd = kNowhere;
    // The scan came to the end of the reference's list of stale markers
    // before it met one of them: beyond `unsureFrom`, new markers cannot be
    // told from old ones.
    bool unsure = false;
    uint64_t unsureFrom = kNowhere;
    // How far writers wrote: nothing of the older bytes below `olderFrom`,
    // nor of the reference's cycle below `cycleFrom`, is the reference's.
    uint64_t olderFrom = 0;
    uint64_t cycleFrom = 0;
    KnownMarkers known;                // the later look's stale markers
    // The markers writers left since, as far as kKnownMarkers of them: each
    // one's run, up to it, nearest W first.
    std::vector<ByteRange> ends;
    // The bytes where the reference's tail lay (up to its W, from
    // `tailFrom` on), as the scan found them; empty when they could not be
    // read.
    std::string tail;
    uint64_t tailFrom = 0;
};


enum class LapResult {
    kFound,         // `findings` hold, vouched for by a look after the scan
    kNoLap,         // a new look found no lap after all: `now` and `comparison` say what
    kGaveUp,        // writers kept going round faster than the scan
    kReadFailed
};

// Finds what writers left after `now` (measured against `reference` in
// `comparison`) was found to lap it: scans, then takes a look to vouch for
// the scan, and scans again from a new look while writers went round
// meanwhile. `*reach` receives how far writers appended during the scan
// (W + 37 of the look after it), 0 when they did not.
LapResult FindLap(ReadOnlyFile &file, const Look &reference, const KnownMarkers &known, Look *now,
                  Comparison *comparison, LapFindings *findings, uint64_t *reach, std::string *detail);

#endif

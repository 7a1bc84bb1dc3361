// RunOrder.h - the runs of older data in the order they were written, in
// bounded memory.
//
// A scan finds the runs nearest W first, but the oldest is the one furthest
// into the file. The runs are kept for the way back while there are at most
// `capacity` of them; beyond that only every so many markers are kept as
// places to scan from again, and each stretch between two of them is
// scanned once more, last stretch first, and given out backwards (the same
// again, a level deeper, should a stretch itself hold too many). A log has a
// handful of stale markers and is done in one scan; a file of nothing but
// markers costs a few scans and never more than a few times `capacity`
// entries. Each stretch scanned again begins after a marker kept in order,
// whose time it starts from, and ends at the next such one, so that it
// takes the same markers for data as the first scan did.
//
// Pure code: the bytes come through a ByteSource.

#ifndef TARNWHEEL_READER_RUN_ORDER_H
#define TARNWHEEL_READER_RUN_ORDER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "LogScan.h"

// Where a scan gets the file's bytes.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `length` bytes at `offset` into `buffer`; `*got` may be
    // less only at the end of the file. False when the bytes cannot be had
    // (a failed read, or bytes the source knows to be no longer there).
    virtual bool Read(uint64_t offset, char *buffer, size_t length, size_t *got) = 0;
};

// Feeds the older bytes [begin, end) of `source` through `sink`, reading
// windows into `window` (which it sizes). False when a read failed; true
// when the end was reached or the sink stopped the scan. A scan known to
// stop by `readTo` reads no further ahead than that.
bool ScanOlderArea(ByteSource &source, uint64_t begin, uint64_t end, ScanSink &sink, std::vector<char> &window,
                   uint64_t readTo = UINT64_MAX);

// Where the region of the `runs` newest runs of the older bytes [begin, end)
// ends, the runs split as EmitRunsOldestFirst splits them (`newest` is
// RunWalk's): just past the marker that ends the last of them (runs of data
// only; a marker with nothing before it ends none), `begin` for none, `end`
// when there are no more than that. False when a read failed.
bool NewestRunsEnd(ByteSource &source, const ByteRange &older, uint64_t newest, uint64_t runs,
                   std::vector<char> &window, uint64_t *regionEnd);

// Takes the runs, oldest first; false stops the walk.
class RunSink {
public:
    virtual ~RunSink() = default;
    virtual bool OnRun(const ByteRange &run) = 0;
};

enum class WalkResult { kDone, kReadFailed, kStopped };

struct RunWalk {
    ByteSource *source;
    uint64_t end;                       // of the file
    size_t capacity = 4096;             // runs or markers kept at once, per level (8 or more)
    std::vector<char> *window;
    uint64_t newest = UINT64_MAX;       // MarkerTime of the marker the region follows
    // Receives the markers the first scan took for data, as it read them:
    // bytes writers may have been changing meanwhile. What is said comes
    // from the bytes given out (LogView::DataMarkers).
    MarkerDisorder *disorder = nullptr;
};

// The runs of the older bytes from `begin` (which follows a marker) to the
// end of the file, oldest first, split at the markers that keep the order
// of time and position (MarkerOrder, LogScan.h); a marker that breaks it is
// data of the run it lies in. `observer`, when given, sees every event of
// the first scan in file order, every marker as it stands, and may end the
// region at a marker by returning false from OnMarker. The run that ends the
// region (at that marker, or at the end of the file) is given out only with
// `keepLastRun`.
WalkResult EmitRunsOldestFirst(const RunWalk &walk, uint64_t begin, ScanSink *observer, bool keepLastRun,
                               RunSink &out);

#endif

// LogScan.h - how the reader takes a log file apart: where the live end
// marker is, which stale markers earlier cycles left beyond it, and the runs
// of older data between them. Pure code over bytes already read, so that both
// builds of the reader and its native tests share it.

#ifndef TARNWHEEL_READER_LOG_SCAN_H
#define TARNWHEEL_READER_LOG_SCAN_H

#include <stdint.h>

#include <string>
#include <vector>

enum {
    kEndMarkerSize = 37,    // "\r\n*$*#@# YYYY-MM-DD hh:mm:ss #@#*$*\r\n"
    kMinimumCutTail = 9     // shortest cut marker tail that is told from data
};

// What keeps a file from being read as a log; kNone for a good one.
enum class LogProblem {
    kNone,
    kTooShort,            // fewer than 12 bytes: no room for a control record
    kNoControlRecord,     // the record's "BEG" or "END\r\n" is missing
    kOffsetInsideRecord,  // W of 0 to 11
    kOffsetBeyondEnd,     // W past the end of the file
    kTruncatedMarker,     // the file ends inside the end marker at W
    kNoMarkerAtOffset     // 37 bytes at W, but not an end marker
};

struct StaleMarker {
    uint64_t offset;
    std::string timestamp;
};

// A run of bytes [begin, end) of the file.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

struct LogLayout {
    uint64_t size = 0;
    bool recordValid = false;
    uint32_t offset = 0;                    // W, when the record is valid
    LogProblem problem = LogProblem::kNone;
    std::string liveTimestamp;              // of the marker at W
    std::vector<StaleMarker> staleMarkers;  // by offset, nearest W first
    std::vector<ByteRange> olderData;       // oldest first
    uint64_t cutTailBytes = 0;              // pieces of overwritten markers left out

    uint64_t CurrentCycleBytes() const { return problem == LogProblem::kNone ? offset - 12u : 0; }
    uint64_t OlderDataBytes() const;
};

// True when the 37 bytes at `position` have the shape of an end marker.
bool IsEndMarkerAt(const std::string &bytes, uint64_t position);

// The first end marker at or after `from`, or std::string::npos.
uint64_t FindEndMarker(const std::string &bytes, uint64_t from);

// Length of the tail of an end marker that `bytes` holds at `position`, when
// a newer write cut off the marker's head; 0 when there is none, or when it
// is shorter than kMinimumCutTail (a few bytes such as "\r\n" are as likely
// to be data, and are kept).
uint64_t CutMarkerTailAt(const std::string &bytes, uint64_t position);

// Takes a whole file apart.
LogLayout ScanLog(const std::string &bytes);

// The bytes a plain read writes out, oldest first: the older data, then the
// current cycle from 12 to W. Empty unless the layout has no problem.
std::string OrderedData(const std::string &bytes, const LogLayout &layout);

// One line saying what is wrong, without a trailing newline.
std::string DescribeProblem(const LogLayout &layout);

#endif

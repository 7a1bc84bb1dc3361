// Report.h - the --info summary of a log file, as text or as one JSON
// object. Each comes in three pieces, so that a file with any number of
// stale markers is listed without holding the list: the head up to the
// markers, one piece per marker, and the tail.

#ifndef TARNWHEEL_READER_REPORT_H
#define TARNWHEEL_READER_REPORT_H

#include <stdint.h>

#include <string>

#include "LogScan.h"

struct StaleMarker {
    uint64_t offset;
    char timestamp[kTimestampSize];
};

struct LogSummary {
    std::string path;        // as it is to be shown, UTF-8 for JSON
    LogState state;
    std::string liveTimestamp;
    uint64_t staleMarkers = 0;
    uint64_t olderDataBytes = 0;
    uint64_t olderRuns = 0;
    uint64_t cutTailBytes = 0;
};

std::string InfoTextHead(const LogSummary &summary);
std::string InfoTextTail(const LogSummary &summary);
std::string InfoJsonHead(const LogSummary &summary);
std::string InfoJsonTail(const LogSummary &summary);

// One stale marker's piece, into `line` (emptied first): a file of millions
// of markers is listed through one buffer.
void InfoTextMarker(const StaleMarker &marker, std::string *line);
void InfoJsonMarker(const StaleMarker &marker, bool first, std::string *line);

// `text` as a JSON string with its quotes. Valid UTF-8 passes as it is; each
// byte that is not part of a valid UTF-8 sequence becomes \u00XX, the
// character of the same number, so that the result is always valid JSON.
std::string JsonString(const std::string &text);

#endif

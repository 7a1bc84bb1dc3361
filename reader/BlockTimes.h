// BlockTimes.h - --times: when the data was logged, as a log daemon reads it.
//
// The format keeps no boundary between blocks: each call's end marker is
// covered by the next call's block, so that only the last block of a cycle
// keeps its marker. To a reader, a block is a stretch of data that ends at
// an end marker it can see: the current cycle up to the live marker, each
// run of older data up to the stale marker of the cycle that wrote it, and,
// when following, what writers added between two looks, up to the live
// marker the later look found. Its time is that marker's: for the bytes of
// calls whose own markers were covered, the time of a later call, never an
// earlier one.
//
// A marker holds the writer's local time to the second, with no zone.
// --times gives it as an RFC 3339 timestamp, the form of RFC 5424 syslog
// (2024-05-06T07:08:09+02:00), with the offset that this system's time zone
// has at that local time: the writer's own when the reader runs beside it.

#ifndef TARNWHEEL_READER_BLOCK_TIMES_H
#define TARNWHEEL_READER_BLOCK_TIMES_H

#include <stddef.h>

#include <string>

#include "Output.h"

// The 19 characters of a marker's timestamp ("2024-05-06 07:08:09") as
// --times shows them; without the offset for a time the zone cannot place
// (a month 13, say), and "" for no timestamp at all.
std::string BlockTime(const std::string &markerTimestamp);

// --times without --lines: a line "==> TIME <==" before the bytes of a block
// whose time differs from the one before ("-" for a block without one,
// such as the bytes a fresh start left of another file), after a line feed
// of its own when the bytes before did not end with one.
class TimeHeaders : public DataSink {
public:
    explicit TimeHeaders(DataSink &out) : out_(out) {}

    bool Write(const char *bytes, size_t length) override;
    void Gap() override { out_.Gap(); }
    void LineStart() override { out_.LineStart(); }
    void Time(const std::string &time) override;

private:
    DataSink &out_;
    std::string time_;
    bool started_ = false;     // a header was written
    bool pending_ = false;     // one is due before the next bytes
    bool lineOpen_ = false;    // the bytes written last did not end a line
};

#endif

// BlockTimes.cpp - a marker's time for a log daemon, and the headers of
// --times without --lines.

#include "BlockTimes.h"

#include <stdio.h>
#include <stdlib.h>

#include "Platform.h"

std::string BlockTime(const std::string &markerTimestamp)
{
    // "YYYY-MM-DD hh:mm:ss": digits where IsEndMarker wants them.
    if (markerTimestamp.size() != 19)
        return "";
    // The size check alone guards the substr calls below; the field starts skip the separators, so
    // "2024-05-06 07:08:09" gives 2024, 5, 6, 7, 8, 9.
    int fields[6];
    static const size_t kAt[6] = {0, 5, 8, 11, 14, 17};
    static const size_t kWidth[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i)
        fields[i] = atoi(markerTimestamp.substr(kAt[i], kWidth[i]).c_str());
    std::string time = markerTimestamp;
    time[10] = 'T';
    int minutes = 0;
    // The ranges are tested first, so LocalTimeOffset is asked only about fields within them;
    // second 60 passes, as a leap second.
    bool placed = fields[1] >= 1 && fields[1] <= 12 && fields[2] >= 1 && fields[2] <= 31 && fields[3] <= 23 &&
                  fields[4] <= 59 && fields[5] <= 60 && LocalTimeOffset(fields, &minutes);
    if (!placed)
        return time;
    char offset[8];
    int east = minutes < 0 ? -minutes : minutes;
    // The sign is printed apart from the size: -210 minutes become "-03:30". The % 100 keeps hours
    // to two digits, so the text fits the buffer.
    snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+', east / 60 % 100, east % 60);
    return time + offset;
}

void TimeHeaders::Time(const std::string &time)
{
    // Until a header is written any time makes one due, even an empty one.
    if (!started_ || time != time_)
        pending_ = true;
    time_ = time;
}

bool TimeHeaders::Write(const char *bytes, size_t length)
{
    // An empty write must not use up the pending header, nor reach bytes[length - 1] below.
    if (length == 0)
        return true;
    if (pending_) {
        std::string header = std::string(lineOpen_ ? "\n" : "") + "==> " + (time_.empty() ? "-" : time_) + " <==\n";
        if (!out_.Write(header.data(), header.size()))
            return false;
        pending_ = false;
        started_ = true;
    }
    lineOpen_ = bytes[length - 1] != '\n';
    return out_.Write(bytes, length);
}

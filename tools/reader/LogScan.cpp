// LogScan.cpp - finding the markers and the runs of data between them.

#include "LogScan.h"

#include "LogFormat.h"

namespace {

// '9' stands for any decimal digit.
const char kMarkerShape[] = "\r\n*$*#@# 9999-99-99 99:99:99 #@#*$*\r\n";
const char kMarkerLead[] = "\r\n*$*#@# ";
// The lead is 9 bytes, so a marker's timestamp starts at marker + 9. With 19 bytes of timestamp
// and 9 closing bytes that makes the 37.
const size_t kLeadSize = sizeof(kMarkerLead) - 1;
const size_t kTimestampSize = 19;

static_assert(sizeof(kMarkerShape) - 1 == kEndMarkerSize, "marker shape is 37 bytes");

// Compares `length` bytes of the file with the part of the shape that starts at `shapeStart`, so
// one helper serves whole markers, heads cut by the end of the file and tails cut by a newer
// write. Only the file side is bounds-checked: callers must keep shapeStart + length within 37.
bool MatchesShape(const std::string &bytes, uint64_t position, size_t shapeStart, size_t length)
{
    if (position + length > bytes.size())
        return false;
    for (size_t i = 0; i < length; ++i) {
        char want = kMarkerShape[shapeStart + i];
        char c = bytes[position + i];
        bool good = want == '9' ? (c >= '0' && c <= '9') : c == want;
        if (!good)
            return false;
    }
    return true;
}

// Moves `position` past any cut marker tails found there; each older cycle
// whose marker was cut can leave one, right behind the next.
uint64_t SkipCutTails(const std::string &bytes, uint64_t position, uint64_t *skipped)
{
    // Each step forward is at least kMinimumCutTail bytes, so the loop ends at the latest when the
    // file runs out.
    for (;;) {
        uint64_t cut = CutMarkerTailAt(bytes, position);
        if (cut == 0)
            return position;
        position += cut;
        *skipped += cut;
    }
}

}  // namespace

uint64_t LogLayout::OlderDataBytes() const
{
    uint64_t total = 0;
    for (const ByteRange &range : olderData)
        total += range.end - range.begin;
    return total;
}

bool IsEndMarkerAt(const std::string &bytes, uint64_t position)
{
    return MatchesShape(bytes, position, 0, kEndMarkerSize);
}

uint64_t FindEndMarker(const std::string &bytes, uint64_t from)
{
    // The search jumps between copies of the fixed lead, and the full shape is checked only there.
    // Data that merely contains the lead is passed by moving on one byte.
    for (size_t at = from; (at = bytes.find(kMarkerLead, at, kLeadSize)) != std::string::npos; ++at)
        if (IsEndMarkerAt(bytes, at))
            return at;
    return std::string::npos;
}

// A tail of n bytes is compared with the last n bytes of the shape, for n from 9 to 36. If a
// marker at 100 was overwritten up to 120, 17 bytes are left, "hh:mm:ss #@#*$*\r\n", and n = 17 is
// the first to fit. A whole marker is not a tail; FindEndMarker deals with it.
uint64_t CutMarkerTailAt(const std::string &bytes, uint64_t position)
{
    // The shortest tail that fits: a longer one would mean the data after a
    // short tail happened to repeat the marker's tail, which is less likely
    // than the data after a long one not doing so.
    for (size_t length = kMinimumCutTail; length < kEndMarkerSize; ++length)
        if (MatchesShape(bytes, position, kEndMarkerSize - length, length))
            return length;
    return 0;
}

// The checks build on each other, so their order matters: the record is read only once 12 bytes
// are known to exist, and the marker is looked for only once W is known to lie in the file. A
// failed check returns at once, leaving the marker and run lists empty.
LogLayout ScanLog(const std::string &bytes)
{
    LogLayout layout;
    layout.size = bytes.size();
    if (bytes.size() < kControlRecordSize) {
        layout.problem = LogProblem::kTooShort;
        return layout;
    }
    const unsigned char *record = (const unsigned char *)bytes.data();
    layout.recordValid = HasControlRecordMarkers(record);
    if (!layout.recordValid) {
        layout.problem = LogProblem::kNoControlRecord;
        return layout;
    }
    layout.offset = GetControlRecordOffset(record);
    // Widened to 64 bits so that adding the marker size cannot wrap when W is close to 4 GB.
    uint64_t w = layout.offset;
    if (w < kDataAreaStart) {
        layout.problem = LogProblem::kOffsetInsideRecord;
        return layout;
    }
    if (w > bytes.size()) {
        layout.problem = LogProblem::kOffsetBeyondEnd;
        return layout;
    }
    if (w + kEndMarkerSize > bytes.size()) {
        // When W equals the file size there are no bytes to compare and the match succeeds, so a
        // file that stops exactly at W counts as having a truncated marker.
        bool prefix = MatchesShape(bytes, w, 0, bytes.size() - w);
        layout.problem = prefix ? LogProblem::kTruncatedMarker : LogProblem::kNoMarkerAtOffset;
        return layout;
    }
    if (!IsEndMarkerAt(bytes, w)) {
        layout.problem = LogProblem::kNoMarkerAtOffset;
        return layout;
    }
    layout.liveTimestamp = bytes.substr(w + kLeadSize, kTimestampSize);

    // Beyond the live marker, newest first: each stale marker ends the run of
    // the cycle that wrote it, and what lies further on is older still.
    std::vector<ByteRange> newestFirst;
    uint64_t position = SkipCutTails(bytes, w + kEndMarkerSize, &layout.cutTailBytes);
    for (;;) {
        uint64_t marker = FindEndMarker(bytes, position);
        // Without a further marker the last run reaches to the end of the file. Two markers back
        // to back leave an empty run, which is not recorded.
        uint64_t end = marker == std::string::npos ? bytes.size() : marker;
        if (end > position)
            newestFirst.push_back(ByteRange{position, end});
        if (marker == std::string::npos)
            break;
        layout.staleMarkers.push_back(StaleMarker{marker, bytes.substr(marker + kLeadSize, kTimestampSize)});
        position = SkipCutTails(bytes, marker + kEndMarkerSize, &layout.cutTailBytes);
    }
    // With W = 500, a stale marker at 800 and a size of 1000, the runs are found as [537, 800) and
    // [837, 1000). Reversed, the older [837, 1000) comes first.
    layout.olderData.assign(newestFirst.rbegin(), newestFirst.rend());
    return layout;
}

std::string OrderedData(const std::string &bytes, const LogLayout &layout)
{
    std::string out;
    if (layout.problem != LogProblem::kNone)
        return out;
    for (const ByteRange &range : layout.olderData)
        out.append(bytes, range.begin, range.end - range.begin);
    // The current cycle goes last because it is the newest data, although it lies first in the
    // file.
    out.append(bytes, kDataAreaStart, layout.offset - kDataAreaStart);
    return out;
}

std::string DescribeProblem(const LogLayout &layout)
{
    std::string w = std::to_string(layout.offset);
    std::string size = std::to_string(layout.size);
    switch (layout.problem) {
    case LogProblem::kNone:
        return "no problem";
    case LogProblem::kTooShort:
        return "file of " + size + " bytes is too short for a control record (12 bytes)";
    case LogProblem::kNoControlRecord:
        return "not a log file of this format: no control record (\"BEG\" ... \"END\\r\\n\") at its start";
    case LogProblem::kOffsetInsideRecord:
        return "write offset " + w + " lies inside the control record";
    case LogProblem::kOffsetBeyondEnd:
        return "write offset " + w + " lies beyond the end of the file (" + size + " bytes)";
    case LogProblem::kTruncatedMarker:
        return "end marker at " + w + " is cut off by the end of the file (" + size + " bytes)";
    case LogProblem::kNoMarkerAtOffset:
        return "no end marker at the write offset " + w;
    }
    // Every enumerator returns above, so only a value outside the enumeration gets here.
    return "unknown problem";
}

// Report.cpp - what --info and --json print.

#include "Report.h"

#include <stdio.h>

#include "Counts.h"

namespace {

// Length of the valid UTF-8 sequence at `text[at]`, or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceAt(const std::string &text, size_t at)
{
    unsigned char lead = (unsigned char)text[at];
    size_t length = 0;
    // The range allowed for the second byte. Four lead bytes narrow it below; the third and fourth
    // bytes have the full 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80. A continuation
    // byte in the lead position ends in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 9F BF would be U+07FF, which fits in two bytes.
        if (lead == 0xE0)
            low = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 8F BF BF would be U+FFFF, which fits in three bytes.
        if (lead == 0xF0)
            low = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = (unsigned char)text[at + i];
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

std::string Escape(unsigned char byte)
{
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04x", byte);
    return escape;
}

bool Listed(const LogSummary &summary)
{
    return summary.state.HasBlock();
}

}  // namespace

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = (unsigned char)text[i];
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += (char)byte;
        } else if (byte < 0x20) {
            out += Escape(byte);
        } else if (byte >= 0x80) {
            size_t length = Utf8SequenceAt(text, i);
            if (length == 0) {
                out += Escape(byte);
            } else {
                out.append(text, i, length);
                i += length;
                // Skips the ++i below, since i already stands past the whole sequence.
                continue;
            }
        } else {
            out += (char)byte;
        }
        ++i;
    }
    return out + "\"";
}

std::string InfoTextHead(const LogSummary &summary)
{
    const LogState &state = summary.state;
    std::string out;
    out += "file:           " + summary.path + "\n";
    out += "size:           " + Bytes(state.size) + "\n";
    out += std::string("control record: ") + (state.recordValid ? "valid" : "not valid") + "\n";
    // Comes before the check for problems, so that a file with a valid record and some other
    // problem still shows its W.
    if (state.recordValid)
        out += "write offset W: " + std::to_string(state.offset) + "\n";
    if (!state.Good())
        return out + "problem:        " + DescribeProblem(state) + "\n";
    if (state.Empty())
        return out + "no block has been written yet\n";
    out += "live marker:    " + summary.liveTimestamp + "\n";
    out += "current cycle:  " + Bytes(state.CurrentCycleBytes()) + " (12 to W)\n";
    out += "stale markers:  " + std::to_string(summary.staleMarkers) + "\n";
    return out;
}

void InfoTextMarker(const StaleMarker &marker, std::string *line)
{
    // Room for the 20 digits of the largest 64-bit value and the terminator.
    char offset[24];
    snprintf(offset, sizeof offset, "%llu", (unsigned long long)marker.offset);
    line->assign("  at ");
    line->append(offset);
    line->append(": ");
    // The length is given because the array need not end in a terminator.
    line->append(marker.timestamp, kTimestampSize);
    line->append("\n");
}

std::string InfoTextTail(const LogSummary &summary)
{
    if (!Listed(summary))
        return "";
    std::string out = "older data:     " + Bytes(summary.olderDataBytes) + " in " +
                      Count(summary.olderRuns, "run", "runs") + "\n";
    if (summary.cutTailBytes > 0)
        out += "cut marker tails left out: " + Bytes(summary.cutTailBytes) + "\n";
    return out;
}

// Leaves the object and its marker array open: the output is valid JSON only once the marker
// pieces and then InfoJsonTail have followed.
std::string InfoJsonHead(const LogSummary &summary)
{
    const LogState &state = summary.state;
    bool good = state.Good();
    std::string out = "{";
    out += "\"file\":" + JsonString(summary.path);
    out += ",\"size\":" + std::to_string(state.size);
    out += std::string(",\"control_record_valid\":") + (state.recordValid ? "true" : "false");
    // Both outcomes are written without quotes, as a JSON number or a literal null.
    out += ",\"write_offset\":" + (state.recordValid ? std::to_string(state.offset) : "null");
    out += ",\"problem\":" + (good ? "null" : JsonString(DescribeProblem(state)));
    out += ",\"live_marker_timestamp\":" + (Listed(summary) ? JsonString(summary.liveTimestamp) : "null");
    out += ",\"current_cycle_bytes\":" + std::to_string(state.CurrentCycleBytes());
    out += ",\"stale_markers\":[";
    return out;
}

void InfoJsonMarker(const StaleMarker &marker, bool first, std::string *line)
{
    // The timestamp is digits, spaces and punctuation: no escapes needed.
    char offset[24];
    snprintf(offset, sizeof offset, "%llu", (unsigned long long)marker.offset);
    // The comma goes before each object but the first, so none is left dangling ahead of the
    // tail's bracket.
    line->assign(first ? "{\"offset\":" : ",{\"offset\":");
    line->append(offset);
    line->append(",\"timestamp\":\"");
    line->append(marker.timestamp, kTimestampSize);
    line->append("\"}");
}

std::string InfoJsonTail(const LogSummary &summary)
{
    // Written even when no marker was listed, as the array opened by the head must be closed.
    std::string out = "]";
    out += ",\"older_data_bytes\":" + std::to_string(summary.olderDataBytes);
    out += ",\"cut_marker_tail_bytes\":" + std::to_string(summary.cutTailBytes);
    out += "}\n";
    return out;
}

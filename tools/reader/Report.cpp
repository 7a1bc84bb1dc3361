// Report.cpp - what --info and --json print.

#include "Report.h"

#include <stdio.h>

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed. Without the conversion a UTF-8 byte such as 0xC3 would be
        // negative, count as below 0x20 and be escaped.
        unsigned char byte = (unsigned char)c;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds the text from top to bottom and stops at the first thing that makes the rest meaningless,
// so a bad log gives a shorter summary.
std::string InfoText(const std::string &path, const LogLayout &layout)
{
    std::string out;
    out += "file:           " + path + "\n";
    out += "size:           " + std::to_string(layout.size) + " bytes\n";
    out += std::string("control record: ") + (layout.recordValid ? "valid" : "not valid") + "\n";
    // Shown even when the offset itself is the problem, since the record that holds it was
    // readable.
    if (layout.recordValid)
        out += "write offset W: " + std::to_string(layout.offset) + "\n";
    // ScanLog returns at the first problem, so the marker and run fields used below are not filled
    // in for such a file.
    if (layout.problem != LogProblem::kNone) {
        out += "problem:        " + DescribeProblem(layout) + "\n";
        return out;
    }
    out += "live marker:    " + layout.liveTimestamp + "\n";
    // The data area starts after the 12-byte record: W = 1012 means 1000 bytes.
    out += "current cycle:  " + std::to_string(layout.CurrentCycleBytes()) + " bytes (12 to W)\n";
    out += "stale markers:  " + std::to_string(layout.staleMarkers.size()) + "\n";
    for (const StaleMarker &marker : layout.staleMarkers)
        out += "  at " + std::to_string(marker.offset) + ": " + marker.timestamp + "\n";
    out += "older data:     " + std::to_string(layout.OlderDataBytes()) + " bytes in " +
           std::to_string(layout.olderData.size()) + " runs\n";
    if (layout.cutTailBytes > 0)
        out += "cut marker tails left out: " + std::to_string(layout.cutTailBytes) + " bytes\n";
    return out;
}

// Unlike the text form, this writes the same keys for every file, so a program can rely on them.
// For a bad log the timestamp is null, the byte counts are 0 and the marker list is empty.
std::string InfoJson(const std::string &path, const LogLayout &layout)
{
    bool good = layout.problem == LogProblem::kNone;
    std::string out = "{";
    out += "\"file\":" + JsonString(path);
    out += ",\"size\":" + std::to_string(layout.size);
    out += std::string(",\"control_record_valid\":") + (layout.recordValid ? "true" : "false");
    // Null rather than the default 0, which could be taken for an offset read from the file.
    out += ",\"write_offset\":" + (layout.recordValid ? std::to_string(layout.offset) : "null");
    out += ",\"problem\":" + (good ? "null" : JsonString(DescribeProblem(layout)));
    out += ",\"live_marker_timestamp\":" + (good ? JsonString(layout.liveTimestamp) : "null");
    out += ",\"current_cycle_bytes\":" + std::to_string(layout.CurrentCycleBytes());
    out += ",\"stale_markers\":[";
    for (size_t i = 0; i < layout.staleMarkers.size(); ++i) {
        const StaleMarker &marker = layout.staleMarkers[i];
        // The comma goes before each element but the first, so the list has no trailing one.
        out += std::string(i > 0 ? "," : "") + "{\"offset\":" + std::to_string(marker.offset) +
               ",\"timestamp\":" + JsonString(marker.timestamp) + "}";
    }
    out += "]";
    out += ",\"older_data_bytes\":" + std::to_string(layout.OlderDataBytes());
    out += ",\"cut_marker_tail_bytes\":" + std::to_string(layout.cutTailBytes);
    out += "}\n";
    return out;
}

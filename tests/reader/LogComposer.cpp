// LogComposer.cpp - the writer's steps over a string, with serial numbers.

#include "LogComposer.h"

#include <algorithm>

#include "LogFormat.h"

// Plays the writer's calls on a string and keeps, in serial_, the writing order of the data byte
// at each position, or -1 where there is none. Log asks PlaceBlock where a block goes and then
// writes through Put, which grows and changes both arrays together so that they stay equally long.
// Overwriting a byte replaces its serial too, and from what is left Surviving rebuilds the
// expected output.
void LogComposer::Put(uint64_t at, const std::string &bytes, bool data)
{
    if (bytes_.size() < at + bytes.size()) {
        bytes_.resize(at + bytes.size(), '\0');
        serial_.resize(at + bytes.size(), -1);
    }
    bytes_.replace(at, bytes.size(), bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        serial_[at + i] = data ? nextSerial_++ : -1;
}

void LogComposer::PutRecord(uint32_t offset)
{
    unsigned char record[kControlRecordSize];
    MakeFreshControlRecord(record);
    SetControlRecordOffset(record, offset);
    Put(0, std::string((const char *)record, kControlRecordSize), false);
}

void LogComposer::PutMarker(uint64_t at, const std::string &timestamp)
{
    Put(at, Marker(timestamp), false);
}

void LogComposer::Foreign(const std::string &bytes)
{
    bytes_.clear();
    serial_.clear();
    Put(0, bytes, true);
}

void LogComposer::Log(const std::string &block, const std::string &header, uint32_t maxSizeMB,
                      const std::string &timestamp)
{
    unsigned char record[kControlRecordSize] = {};
    uint32_t bytesRead = (uint32_t)std::min<size_t>(bytes_.size(), kControlRecordSize);
    std::copy(bytes_.begin(), bytes_.begin() + bytesRead, record);
    uint32_t offset = 0;
    LogPlacement placement = PlaceBlock(bytesRead, record, (uint32_t)block.size(), maxSizeMB, &offset);
    uint64_t at = offset;
    // A new cycle does not shorten the file: old data beyond the new marker keeps its serials and
    // still counts as surviving. With a 4-byte header and a 100-byte block, the header lands at
    // 12, the block at 16 and the marker at 116, which is the offset then recorded.
    if (placement != kPlaceContinue) {
        if (placement == kPlaceFreshStart)
            PutRecord(0);
        Put(kDataAreaStart, header, true);
        at = kDataAreaStart + header.size();
    }
    Put(at, block, true);
    at += block.size();
    PutMarker(at, timestamp);
    PutRecord((uint32_t)at);
}

void LogComposer::EmptyCycle(const std::string &timestamp)
{
    PutMarker(kDataAreaStart, timestamp);
    PutRecord(kDataAreaStart);
}

uint32_t LogComposer::Offset() const
{
    return bytes_.size() < kControlRecordSize ? 0 : GetControlRecordOffset((const unsigned char *)bytes_.data());
}

std::string LogComposer::Surviving() const
{
    // Serial numbers are dense: each surviving byte goes to its place.
    std::vector<char> bySerial((size_t)nextSerial_);
    // Overwritten serials leave gaps, and a zero byte is valid data, so presence needs its own
    // flags. If X is logged over the B of ABCD, serial 1 is gone, X has 4, and the result is ACDX.
    std::vector<bool> survives((size_t)nextSerial_, false);
    for (size_t i = 0; i < serial_.size(); ++i) {
        if (serial_[i] < 0)
            continue;
        bySerial[(size_t)serial_[i]] = bytes_[i];
        survives[(size_t)serial_[i]] = true;
    }
    std::string out;
    for (size_t serial = 0; serial < bySerial.size(); ++serial)
        if (survives[serial])
            out += bySerial[serial];
    return out;
}

std::string Marker(const std::string &timestamp)
{
    char marker[kTextBufferSize];
    uint32_t length = BuildEndMarker(marker, timestamp.c_str());
    return std::string(marker, length);
}

std::string TestBlock(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned value = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte comes from bits
        // 16 to 23.
        char c = (char)(value >> 16);
        bytes[i] = c == '\r' ? 'r' : c;
    }
    return bytes;
}

// FormatTest.cpp - the file-format arithmetic, natively: control record bytes,
// the placement rule at its boundaries, and the end marker.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogFormat.h"

namespace {

const uint32_t kMiB = 1048576u;

struct Record {
    unsigned char bytes[kControlRecordSize];
};

Record ValidRecord(uint32_t offset)
{
    Record r;
    MakeFreshControlRecord(r.bytes);
    SetControlRecordOffset(r.bytes, offset);
    return r;
}

TEST(ControlRecord, FreshRecordIsBegZeroEnd)
{
    Record r;
    std::memset(r.bytes, 0xAA, sizeof r.bytes);
    MakeFreshControlRecord(r.bytes);
    const unsigned char expected[12] = {'B', 'E', 'G', 0, 0, 0, 0, 'E', 'N', 'D', '\r', '\n'};
    EXPECT_EQ(0, std::memcmp(expected, r.bytes, 12));
    EXPECT_TRUE(HasControlRecordMarkers(r.bytes));
}

TEST(ControlRecord, OffsetIsLittleEndianAndLeavesMarkers)
{
    Record r = ValidRecord(0x12345678u);
    const unsigned char expected[12] = {'B', 'E', 'G', 0x78, 0x56, 0x34, 0x12, 'E', 'N', 'D', '\r', '\n'};
    EXPECT_EQ(0, std::memcmp(expected, r.bytes, 12));
    EXPECT_EQ(0x12345678u, GetControlRecordOffset(r.bytes));
    SetControlRecordOffset(r.bytes, 0xFFFFFFFFu);
    EXPECT_EQ(0xFFFFFFFFu, GetControlRecordOffset(r.bytes));
    EXPECT_TRUE(HasControlRecordMarkers(r.bytes));
}

TEST(ControlRecord, SizeLimitIsCappedAt2GiB)
{
    EXPECT_EQ(kMiB, SizeLimitBytes(1));
    EXPECT_EQ(2047u * kMiB, SizeLimitBytes(2047));
    EXPECT_EQ(0x80000000u, SizeLimitBytes(2048));
    EXPECT_EQ(0x80000000u, SizeLimitBytes(2049));
    EXPECT_EQ(0x80000000u, SizeLimitBytes(4096));   // 4096 MiB would be 0 in 32 bits
    EXPECT_EQ(0x80000000u, SizeLimitBytes(0xFFFFFFFFu));
}

struct PlacementCase {
    int line;
    uint32_t bytesRead;
    uint32_t storedOffset;   // W in a record with both markers
    uint32_t blockSize;
    uint32_t maxSizeMB;
    LogPlacement expected;
    uint32_t expectedOffset;
};

const PlacementCase kPlacements[] = {
    {__LINE__, 0, 0, 3, 1, kPlaceFreshStart, 12},                 // empty or new file
    {__LINE__, 12, 0, 3, 1, kPlaceFreshStart, 12},                // record of a failed fresh start
    {__LINE__, 12, 0, kMiB, 1, kPlaceDataAreaStart, 12},          // ... whose block no longer fits
    {__LINE__, 12, 12, 3, 1, kPlaceDataAreaStart, 12},            // stored W of exactly 12
    {__LINE__, 12, 17, 2, 1, kPlaceContinue, 17},                 // the worked example's second call
    {__LINE__, 12, kMiB - 140, 100, 1, kPlaceContinue, kMiB - 140},   // W + S + 40 == L continues
    {__LINE__, 12, kMiB - 139, 100, 1, kPlaceDataAreaStart, 12},      // one byte more wraps
    {__LINE__, 12, 13, kMiB - 53, 1, kPlaceContinue, 13},         // smallest W that continues
    {__LINE__, 12, 100, kMiB, 1, kPlaceDataAreaStart, 12},        // a block larger than L wraps
    {__LINE__, 12, 5 * kMiB, 1, 1, kPlaceDataAreaStart, 12},      // W beyond the limit
    {__LINE__, 12, 0xFFFFFF00u, 0x200, 2048, kPlaceDataAreaStart, 12},  // 32-bit sum would wrap
    {__LINE__, 12, 100, 0xFFFFFFF0u, 2048, kPlaceDataAreaStart, 12},    // ... from the block size
    {__LINE__, 12, 0x80000000u - 100, 60, 2048, kPlaceContinue, 0x80000000u - 100},  // == 2 GiB
    {__LINE__, 12, 0x80000000u - 100, 60, 4096, kPlaceContinue, 0x80000000u - 100},  // capped limit
    {__LINE__, 12, 0x80000000u - 100, 61, 4096, kPlaceDataAreaStart, 12},
};

TEST(Placement, Table)
{
    for (const PlacementCase &c : kPlacements) {
        SCOPED_TRACE("case at line " + std::to_string(c.line));
        Record r = ValidRecord(c.storedOffset);
        uint32_t offset = 0xDEADBEEFu;
        EXPECT_EQ(c.expected, PlaceBlock(c.bytesRead, r.bytes, c.blockSize, c.maxSizeMB, &offset));
        EXPECT_EQ(c.expectedOffset, offset);
    }
}

TEST(Placement, ShortReadsStartAfresh)
{
    // The read fills the zero-filled buffer only partly: never a valid record,
    // even when the bytes that were read are those of one.
    Record full = ValidRecord(100);
    for (uint32_t read = 1; read < kControlRecordSize; ++read) {
        SCOPED_TRACE("bytes read: " + std::to_string(read));
        Record r = {};
        std::memcpy(r.bytes, full.bytes, read);
        uint32_t offset = 0;
        EXPECT_EQ(kPlaceFreshStart, PlaceBlock(read, r.bytes, 10, 1, &offset));
    }
}

TEST(Placement, AnyBrokenMarkerByteStartsAfresh)
{
    const int markerBytes[] = {0, 1, 2, 7, 8, 9, 10, 11};
    for (int index : markerBytes) {
        SCOPED_TRACE("broken byte: " + std::to_string(index));
        Record r = ValidRecord(100);
        r.bytes[index] ^= 0x20;   // "beg", "end" in the wrong case, CR/LF mangled
        uint32_t offset = 0;
        EXPECT_EQ(kPlaceFreshStart, PlaceBlock(12, r.bytes, 10, 1, &offset));
    }
}

TEST(Placement, OffsetInsideTheControlRecordStartsAfresh)
{
    // A block at W = 1 to 11 would overwrite the control record.
    for (uint32_t w = 1; w < kDataAreaStart; ++w) {
        SCOPED_TRACE("W = " + std::to_string(w));
        Record r = ValidRecord(w);
        uint32_t offset = 0;
        EXPECT_EQ(kPlaceFreshStart, PlaceBlock(12, r.bytes, 10, 1, &offset));
    }
}

// W and the marker after it must stay within what a 32-bit offset holds:
// a block placed at 12 + h fits up to 4 GiB less 12 + h + 40 bytes.
TEST(Placement, BlockMustEndWithinWhatTheOffsetHolds)
{
    const uint64_t k4GiB = 0x100000000ull;
    struct Case {
        int line;
        uint64_t start;
        uint32_t blockSize;
        bool fits;
    } cases[] = {
        {__LINE__, 12, 3, true},
        {__LINE__, 12, (uint32_t)(k4GiB - 52), true},      // ends 40 bytes short of 4 GiB
        {__LINE__, 12, (uint32_t)(k4GiB - 51), false},
        {__LINE__, 17, (uint32_t)(k4GiB - 57), true},      // behind a header of 5
        {__LINE__, 17, (uint32_t)(k4GiB - 56), false},
        {__LINE__, 12, 0xFFFFFFFFu, false},
        {__LINE__, k4GiB, 1, false},                       // behind a header of 4 GiB
        {__LINE__, 0x80000000u - 100, 60, true},           // the largest continued block
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("case at line " + std::to_string(c.line));
        EXPECT_EQ(c.fits, BlockFitsOffsetField(c.start, c.blockSize));
    }
}

std::string Marker(const LogLocalTime &time)
{
    char timestamp[kTextBufferSize];
    char marker[kTextBufferSize];
    uint32_t stampLength = FormatTimestamp(timestamp, time);
    EXPECT_EQ(std::strlen(timestamp), stampLength);
    uint32_t length = BuildEndMarker(marker, timestamp);
    EXPECT_EQ(std::strlen(marker), length);
    return std::string(marker, length);
}

TEST(EndMarker, Is37BytesWithZeroPaddedLocalTime)
{
    std::string marker = Marker({2009, 7, 6, 9, 5, 3});
    EXPECT_EQ(37u, marker.size());
    EXPECT_EQ("\r\n*$*#@# 2009-07-06 09:05:03 #@#*$*\r\n", marker);
    EXPECT_EQ("\r\n*$*#@# 0001-01-01 00:00:00 #@#*$*\r\n", Marker({1, 1, 1, 0, 0, 0}));
    EXPECT_EQ("\r\n*$*#@# 2026-12-31 23:59:59 #@#*$*\r\n", Marker({2026, 12, 31, 23, 59, 59}));
}

TEST(EndMarker, WideFieldsGrowInsteadOfBeingCut)
{
    // Never from the system clock, but the buffers must hold the widest case.
    EXPECT_EQ("\r\n*$*#@# 65535-65535-65535 65535:65535:65535 #@#*$*\r\n",
              Marker({65535, 65535, 65535, 65535, 65535, 65535}));
}

}  // namespace

// LogFormat.cpp - control record, placement rule and end marker.

#include "LogFormat.h"

static_assert(sizeof(LogLocalTime) == 12, "six 16-bit fields");

static const unsigned char kBeginMarker[3] = {'B', 'E', 'G'};
static const unsigned char kEndOfRecord[5] = {'E', 'N', 'D', '\r', '\n'};
static const char kMarkerLead[] = "\r\n*$*#@# ";   // 9 bytes before the timestamp
static const char kMarkerTail[] = " #@#*$*\r\n";   // 9 bytes after it

static_assert(sizeof(kMarkerLead) - 1 == 9, "marker lead is 9 bytes");
static_assert(sizeof(kMarkerTail) - 1 == 9, "marker tail is 9 bytes");

void MakeFreshControlRecord(unsigned char record[kControlRecordSize])
{
    for (int i = 0; i < 3; ++i)
        record[i] = kBeginMarker[i];
    for (int i = 0; i < 5; ++i)
        record[7 + i] = kEndOfRecord[i];
    SetControlRecordOffset(record, 0);
}

void SetControlRecordOffset(unsigned char record[kControlRecordSize], uint32_t offset)
{
    record[3] = (unsigned char)(offset & 0xFF);
    record[4] = (unsigned char)((offset >> 8) & 0xFF);
    record[5] = (unsigned char)((offset >> 16) & 0xFF);
    record[6] = (unsigned char)((offset >> 24) & 0xFF);
}

uint32_t GetControlRecordOffset(const unsigned char record[kControlRecordSize])
{
    return (uint32_t)record[3] | ((uint32_t)record[4] << 8) |
           ((uint32_t)record[5] << 16) | ((uint32_t)record[6] << 24);
}

bool HasControlRecordMarkers(const unsigned char record[kControlRecordSize])
{
    for (int i = 0; i < 3; ++i)
        if (record[i] != kBeginMarker[i])
            return false;
    for (int i = 0; i < 5; ++i)
        if (record[7 + i] != kEndOfRecord[i])
            return false;
    return true;
}

uint32_t SizeLimitBytes(uint32_t maxSizeMB)
{
    if (maxSizeMB > kMaxSizeMB)
        maxSizeMB = kMaxSizeMB;
    return maxSizeMB * 1048576u;
}

// Placement, in this order:
//   1. Nothing read (an empty or new file), a short read or a record without
//      both markers: fresh start. A stored W of 1 to 11 also starts afresh,
//      since a block there would overwrite the control record itself.
//   2. If W + S + 40 > L the block wraps to 12, otherwise it stays at W. The
//      sum is taken in 64 bits: one that does not fit in 32 bits is past any
//      limit, where a 32-bit sum would wrap round and pass the test.
//   3. Position 0 is a fresh start, 12 the start of the data area (a wrap, or
//      a stored W of exactly 12), anything else continues at W.
//
// Worked example, L = 1 MiB = 1048576, S = 400000, header of 2 bytes:
//   call 1: empty file           -> fresh start, block at 14, W = 400014
//   call 2: 400014 + 400040 <= L -> continue,    block at 400014, W = 800014
//   call 3: 800014 + 400040 >  L -> wrap,        header at 12, block at 14,
//                                   W = 400014; the file keeps its 800051
//                                   bytes, the old marker live no longer
// Note that a fresh start makes no size test: its block is written whole even
// when it alone is larger than L, and so is the block after a wrap.
LogPlacement PlaceBlock(uint32_t bytesRead,
                        const unsigned char record[kControlRecordSize],
                        uint32_t blockSize, uint32_t maxSizeMB,
                        uint32_t* offset)
{
    *offset = kDataAreaStart;
    if (bytesRead < kControlRecordSize || !HasControlRecordMarkers(record))
        return kPlaceFreshStart;

    uint32_t position = GetControlRecordOffset(record);
    if (position > 0 && position < kDataAreaStart)
        return kPlaceFreshStart;

    uint64_t end = (uint64_t)position + blockSize + kEndMarkerAllowance;
    if (end > SizeLimitBytes(maxSizeMB))
        position = kDataAreaStart;

    if (position == 0)
        return kPlaceFreshStart;
    if (position == kDataAreaStart)
        return kPlaceDataAreaStart;
    *offset = position;
    return kPlaceContinue;
}

bool BlockFitsOffsetField(uint64_t start, uint32_t blockSize)
{
    return start + blockSize + kEndMarkerAllowance <= 0x100000000ull;
}

// Appends `value` in decimal, zero-padded to at least `width` digits, at
// text[length]; returns the new length. A 16-bit value has at most 5 digits.
static uint32_t AppendDecimal(char* text, uint32_t length, uint32_t value, uint32_t width)
{
    char digits[5];
    uint32_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        text[length++] = digits[--count];
    return length;
}

static uint32_t AppendText(char* text, uint32_t length, const char* tail)
{
    while (*tail != '\0')
        text[length++] = *tail++;
    return length;
}

uint32_t FormatTimestamp(char text[kTextBufferSize], const LogLocalTime& time)
{
    // Widest case: six 16-bit fields of 5 digits and 5 separators, 35 bytes.
    uint32_t n = AppendDecimal(text, 0, time.wYear, 4);
    text[n++] = '-';
    n = AppendDecimal(text, n, time.wMonth, 2);
    text[n++] = '-';
    n = AppendDecimal(text, n, time.wDay, 2);
    text[n++] = ' ';
    n = AppendDecimal(text, n, time.wHour, 2);
    text[n++] = ':';
    n = AppendDecimal(text, n, time.wMinute, 2);
    text[n++] = ':';
    n = AppendDecimal(text, n, time.wSecond, 2);
    text[n] = '\0';
    return n;
}

uint32_t BuildEndMarker(char marker[kTextBufferSize], const char* timestamp)
{
    // The timestamp comes from FormatTimestamp, at most 35 bytes: 53 in all.
    uint32_t n = AppendText(marker, 0, kMarkerLead);
    n = AppendText(marker, n, timestamp);
    n = AppendText(marker, n, kMarkerTail);
    marker[n] = '\0';
    return n;
}

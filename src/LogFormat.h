// LogFormat.h - the on-disk layout of a circular log file and the rule that
// places the next block. Pure data and arithmetic: no handles, no system calls,
// so it builds for the DLL and natively for its unit tests alike.
//
// A log file is a flat run of bytes:
//
//   position   length  content
//   0          12      control record
//   12         h       header text of the current cycle (h = 0 when none)
//   12 + h     any     the blocks of the current cycle, back to back, each
//                      exactly the bytes a caller passed, with no framing
//   W          37      end marker, right after the newest block
//   W + 37     any     leftovers of earlier contents (the previous cycle after
//                      a wrap); only later writes cover them
//
// Control record (12 bytes, no terminators, W unaligned little-endian):
//
//   offset 0  "BEG"
//   offset 3  W, unsigned 32-bit: where the next block goes, which is also
//             where the live end marker begins
//   offset 7  "END\r\n"
//
// End marker: "\r\n*$*#@# YYYY-MM-DD hh:mm:ss #@#*$*\r\n" with the local time
// read right after the block was written; 37 bytes for a four-digit year. Each
// new block is written at W and so covers the previous marker; within one
// cycle exactly one marker is live, the one at W.
//
// A cycle is the run of blocks written from position 12 on, begun by a fresh
// start or by a wrap to the start of the data area.

#ifndef TARNWHEEL_LOG_FORMAT_H
#define TARNWHEEL_LOG_FORMAT_H

#include <stdint.h>

enum {
    kControlRecordSize = 12,
    kDataAreaStart = 12,        // first byte after the control record
    kEndMarkerAllowance = 40,   // added to the block by the size test
    kMaxSizeMB = 2048,          // 2 GiB: every offset then stays below 2^31
    kTextBufferSize = 101       // timestamp and end marker buffers
};

// Where the next block goes.
enum LogPlacement {
    kPlaceFreshStart,     // new control record at 0, header text, block at 12 + h
    kPlaceDataAreaStart,  // header text at 12, block after it (a wrap)
    kPlaceContinue        // block at the stored offset W
};

// The six fields of a local date and time that the end marker shows; the same
// names as the system's SYSTEMTIME, so a caller copies them one for one.
struct LogLocalTime {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
};

// Fills `record` with "BEG", offset 0, "END\r\n".
void MakeFreshControlRecord(unsigned char record[kControlRecordSize]);

// Sets the offset field of `record` to `offset`, leaving its markers alone.
void SetControlRecordOffset(unsigned char record[kControlRecordSize], uint32_t offset);

// The offset field of `record`.
uint32_t GetControlRecordOffset(const unsigned char record[kControlRecordSize]);

// True when both markers of `record` are in place, compared byte by byte.
bool HasControlRecordMarkers(const unsigned char record[kControlRecordSize]);

// Size limit in bytes for `maxSizeMB`, taken as at most kMaxSizeMB.
uint32_t SizeLimitBytes(uint32_t maxSizeMB);

// Decides where a block of `blockSize` bytes goes. `bytesRead` is what the read
// of the control record from position 0 returned (0 to 12) and `record` the
// buffer it filled, zero-filled before the read. For kPlaceContinue,
// `*offset` receives W; for the other outcomes it receives 12.
LogPlacement PlaceBlock(uint32_t bytesRead,
                        const unsigned char record[kControlRecordSize],
                        uint32_t blockSize, uint32_t maxSizeMB,
                        uint32_t* offset);

// True when a block of `blockSize` bytes written at `start` ends, with the
// size test's allowance for its end marker, within 4 GiB: then W, the end of
// the block, fits the control record's 32-bit offset, and so does every byte
// of its marker. Only a block of nearly 4 GiB that starts the data area (a
// fresh start or a wrap, behind the header text) can fail it: a continued
// block has passed the size test, which keeps it below 2 GiB.
bool BlockFitsOffsetField(uint64_t start, uint32_t blockSize);

// Writes "YYYY-MM-DD hh:mm:ss" with its terminator into `text` and returns its
// length (19 for a four-digit year; wider fields grow, never truncate).
uint32_t FormatTimestamp(char text[kTextBufferSize], const LogLocalTime& time);

// Writes the end marker around `timestamp` into `marker` with a terminator and
// returns its length without it (37 for a 19-character timestamp).
uint32_t BuildEndMarker(char marker[kTextBufferSize], const char* timestamp);

#endif

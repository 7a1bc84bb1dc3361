// LogFile.h - the file work of one call, step by step, as each system does
// it: Windows with the KERNEL32 calls in the order the call has always made
// them (src/windows/LogFile.cpp), Linux with as few system calls as the
// contract allows (src/linux/LogFile.cpp). The exported call runs the steps
// in this order; what to write where (the placement rule and its pieces)
// it decides itself, with the pure code of LogFormat.h.

#ifndef TARNWHEEL_LOG_FILE_H
#define TARNWHEEL_LOG_FILE_H

#include "Platform.h"

#include "LogFormat.h"
#include "LogPath.h"

// The pieces one call writes, in the order they lie in the file from
// `start`: for a fresh start the fresh control record at 0, the header text
// and the block; for a wrap the header text at 12 and the block; for a
// continue the block alone at W. The end marker follows the block.
struct LogBlockPieces {
    LogPlacement placement;
    DWORD start;
    const char *header;   // headerLength bytes; only for a fresh start or a wrap
    DWORD headerLength;
    const void *block;
    DWORD blockLength;
};

// The end marker of one call and what it is made from.
struct LogEndMarker {
    SYSTEMTIME localTime;
    char timestamp[kTextBufferSize];
    char text[kTextBufferSize];
};

// Reads the local time into `marker` and builds its text; returns its length.
inline DWORD StampEndMarker(LogEndMarker *marker)
{
    GetLocalTime(&marker->localTime);
    LogLocalTime now = {marker->localTime.wYear, marker->localTime.wMonth, marker->localTime.wDay,
                        marker->localTime.wHour, marker->localTime.wMinute, marker->localTime.wSecond};
    FormatTimestamp(marker->timestamp, now);
    return BuildEndMarker(marker->text, marker->timestamp);
}

// Makes the target ready (attributes, missing directories), opens or creates
// the file at `path` for reading and writing, and makes sure that it is a
// file that stores what is written. Windows: the target first, then the open
// (under the path's lock, taken before). Linux: the open first, the target
// only when the open fails for want of a directory, then the file's own lock
// (LogLock.cpp), which `*lock` shows held; a log that was removed or renamed
// while the call waited for it is opened again at `path`. `*file` holds the
// open file as soon as there is one, also when the result is an error: the
// caller gives it back with CloseLogFile. Returns 0, or the error code.
DWORD OpenLogFile(const char *path, char directoryPart[kPathBufferSize],
                  char fileNamePart[kPathBufferSize], char fullPath[kPathBufferSize],
                  HANDLE volatile *file, HANDLE volatile *lock);

// Reads up to 12 bytes from position 0 into `record` (zero-filled by the
// caller); `*bytesRead` receives how many there were.
DWORD ReadControlRecord(HANDLE file, unsigned char record[kControlRecordSize], DWORD *bytesRead);

// Writes the pieces and, right after the block, the end marker. For a fresh
// start `record` is made the fresh control record and written first.
// `*position` receives the position right after the block, the W that the
// control record is to hold; after a failure, as far as the writes got.
DWORD WriteBlockAndMarker(HANDLE file, const LogBlockPieces *pieces,
                          unsigned char record[kControlRecordSize], LogEndMarker *marker,
                          DWORD *position);

// Writes the 12 bytes of `record` at position 0.
DWORD WriteControlRecord(HANDLE file, const unsigned char record[kControlRecordSize]);

// Gives back the file and its lock, whichever of them are held, and sets
// both to NULL. Windows: the file first, then the path's mutex. Linux: the
// lock is the file's own, so it is let go first, explicitly (a process that
// shares the open file keeps no lock), and then the file is closed. Returns
// the error of the close, which on some file systems (network and FUSE
// ones) reports a write that failed late, or 0.
DWORD CloseLogFile(HANDLE volatile *file, HANDLE volatile *lock);

#endif

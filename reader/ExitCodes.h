// ExitCodes.h - what tarnwheel-read's exit status tells a script; docs/reader.md
// lists the same table.

#ifndef TARNWHEEL_READER_EXIT_CODES_H
#define TARNWHEEL_READER_EXIT_CODES_H

#include "LogScan.h"
#include "Platform.h"

enum ExitCode {
    kExitOk = 0,
    kExitReadFailed = 1,        // opened, but a read (or writing the output) failed
    kExitUsage = 2,
    kExitCannotOpen = 3,        // missing, a directory, or not to be opened
    kExitTooShort = 4,
    kExitNotThisFormat = 5,     // no control record markers
    kExitBadOffset = 6,         // W inside the control record or beyond the end
    kExitTruncatedMarker = 7,
    kExitNoMarkerAtOffset = 8,
    kExitStateUnwritable = 9    // --state cannot be written, at the start of following
};

inline int ExitCodeFor(LogProblem problem)
{
    switch (problem) {
    case LogProblem::kNone: return kExitOk;
    case LogProblem::kTooShort: return kExitTooShort;
    case LogProblem::kNoControlRecord: return kExitNotThisFormat;
    case LogProblem::kOffsetInsideRecord:
    case LogProblem::kOffsetBeyondEnd: return kExitBadOffset;
    case LogProblem::kTruncatedMarker: return kExitTruncatedMarker;
    case LogProblem::kNoMarkerAtOffset: return kExitNoMarkerAtOffset;
    }
    return kExitReadFailed;
}

inline int ExitCodeFor(AccessStatus status)
{
    switch (status) {
    case AccessStatus::kOk: return kExitOk;
    case AccessStatus::kMissing:
    case AccessStatus::kOpenFailed: return kExitCannotOpen;
    case AccessStatus::kReadFailed: return kExitReadFailed;
    }
    return kExitReadFailed;
}

#endif

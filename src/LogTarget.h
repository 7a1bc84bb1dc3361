// LogTarget.h - makes sure that the log file can be opened: clears the
// attributes of an existing file, or creates the missing directories.

#ifndef TARNWHEEL_LOG_TARGET_H
#define TARNWHEEL_LOG_TARGET_H

#include "LogPath.h"

// Splits `filePath` at its last path separator into `directoryPart` and
// `fileNamePart` (which keeps the separator), rebuilds `fullPath` from them
// (the same string as `filePath`), and prepares the target. The buffers are
// zero-filled on entry and `filePath` is at most kMaxPathLength characters.
// Nothing here fails: the open that follows reports what remains wrong.
void PrepareLogTarget(const char *filePath, char directoryPart[kPathBufferSize],
                      char fileNamePart[kPathBufferSize], char fullPath[kPathBufferSize]);

#endif

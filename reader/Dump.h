// Dump.h - a log's data oldest first, its --info/--json summary, and a bad
// file as it stands with --force. Each returns the exit code.

#ifndef TARNWHEEL_READER_DUMP_H
#define TARNWHEEL_READER_DUMP_H

#include <string>
#include <vector>

#include "DataOutput.h"
#include "LogView.h"
#include "Output.h"
#include "Platform.h"

int DumpLog(const std::string &path, bool force, const DataOptions &options);
int SummarizeLog(const std::string &path, bool json);

// Opens `path` and takes a look, saying on standard error what keeps it
// from being read: the exit code, or -1 with `file` open and `look` taken.
// With `missing` given, a missing file sets it and is not said; with
// `unsteady`, so do writers who changed the control record during every try.
int OpenAndLook(const std::string &path, ReadOnlyFile &file, Look *look, bool *missing = nullptr,
                bool *unsteady = nullptr);

// Where the older data that --tail TAIL prints of the log `look` found ends
// (it begins where the older area does): all of it for every block, none
// for 0 or 1 (the current cycle is the newest block), else the end of the
// runs of the newest blocks but that one. Where it ends is only where a walk
// stops: what the walk prints is checked as ever. False when a read failed,
// with `error` saying why.
bool TailOlderEnd(ReadOnlyFile &file, const Look &look, uint64_t tail, std::vector<char> &window, uint64_t *end,
                  std::string *error);

// Prints the log that `look` found (a good one with a block in it) oldest
// first, as it stood then, through `data`, and says on standard error what
// writers overwrote before it could be read.
int PrintLog(ReadOnlyFile &file, const std::string &path, const Look &look, StandardOutput &out, DataOutput &data,
             uint64_t tail);

#endif

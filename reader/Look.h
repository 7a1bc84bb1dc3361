// Look.h - a look at a log, and what a later one tells of what writers did
// in between.
//
// The reader takes no lock of the writers'. What it reads, it checks
// afterwards against the file, the way a seqlock reader does: writers write
// the control record last, and the first write of every call shows at once
// where it lands:
//   - an append at W covers the live marker there;
//   - a wrap writes the cycle anew from 12 on, its header and then its block;
//   - a fresh start writes a record with W = 0 first.
//
// A look reads the control record, the marker at W, the 64 bytes before W
// and the record again; it holds when the two records agree and the marker
// is whole. After it, the look hashes the windows of its digest (Digest.h)
// across the cycle and the older bytes, and checks that writers did not go
// round between the look and those hashes. A later look, measured against an
// earlier one (its reference), reads the reference's windows again, after
// its own record, and tells what writers did in between:
//   - nothing: the same record and marker, every window the same;
//   - appends: W further on, every window they could not reach the same.
//     They wrote from the old W up to the new W + 37, the frontier;
//   - a writer in the middle of a wrap: record and marker as they were, the
//     cycle rewritten from its start (the wrap's control record comes last);
//   - anything else: writers went round.
// Windows are read after the record they are measured with, so that what
// they show happened before they were read: unchanged windows after a later
// record mean no lap before that record.
//
// Below the view (LogView.h) and the lap scan (Laps.h), which both build on
// it.

#ifndef TARNWHEEL_READER_LOOK_H
#define TARNWHEEL_READER_LOOK_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Digest.h"
#include "LogScan.h"
#include "Platform.h"
#include "RunOrder.h"

enum {
    kTailSize = 64,
    kCopyChunk = 1 << 22,          // bytes read between two looks
    kKnownMarkers = 4096           // stale markers remembered for telling laps apart
};

const uint64_t kNowhere = UINT64_MAX;

struct Look {
    LogState state;
    std::string record;   // the first 12 bytes
    std::string tail;     // [max(12, W - kTailSize), W)
    std::string marker;   // the 37 bytes at W
    Digest digest;        // empty unless taken (TakeDigest)

    std::string LiveTimestamp() const { return marker.substr(kTimestampAt, kTimestampSize); }
};

enum class LookResult {
    kTaken,       // look->state says what the file is, problems included
    kUnsteady,    // writers changed the control record during every try
    kReadFailed
};

// Takes a look, without a digest. While writers are seen in the middle of a
// call (the record changed during the look, the marker at W covered, W = 0
// of a fresh start) it looks again, at once a few times and then for about
// a tenth of a second; a problem that stays is the file's own.
LookResult TakeLook(ReadOnlyFile &file, Look *look, std::string *detail);

// A writer in the middle of a wrap is given about half a second to write
// its control record: one pause of that wait for each try, false once they
// are over or a stop was asked for. A test's gate (TestGate.h) may stand in
// for each pause.
bool PauseForWrap(int attempt);

enum class DigestResult {
    kTaken,
    kOvertaken,   // writers went round between the look and its hashes: none kept
    kReadFailed
};

// Fills in the digest of a good look, read now. Hashes are of the file as
// it is when they are read, which is only what the look found while writers
// did no more than append since: a lap in between would leave a digest of
// the new cycle under the look's record, and a later look measured against
// it would take that lap for appends. So, after the hashes, the control
// record and the 64 bytes before the look's W (which appends never write,
// and a lap past W rewrites) are read again: W gone back, or those bytes
// changed, is kOvertaken.
DigestResult TakeDigest(ReadOnlyFile &file, Look *look, std::string *detail);

// The same for a look that may be taken anew: while writers go round
// between the look and its hashes, `*look` is taken again and hashed again,
// a few times. kOvertaken when they went on doing so, or the new look had
// no block; `*look` is then the last one taken.
DigestResult TakeLookDigest(ReadOnlyFile &file, Look *look, std::string *detail);

// The stale markers a look found beyond W, for telling them from markers
// writers leave later (Laps.h): every marker of the older area before
// `knownTo`, in file order, that was the look's.
struct KnownMarker {
    uint64_t offset;
    uint64_t runBegin;      // where the data before it began
    std::string marker;     // its 37 bytes
    std::string before;     // the bytes [max(runBegin, offset - kTailSize), offset)
};

struct KnownMarkers {
    std::vector<KnownMarker> list;
    uint64_t knownTo = kNowhere;    // kNowhere: all of them
};

// The first of `known` at `offset` or beyond (the list's end when none).
std::vector<KnownMarker>::const_iterator FirstKnownFrom(const KnownMarkers &known, uint64_t offset);

// What writers did between a reference look and a later one.
enum class Change {
    kNone,
    kAppended,
    kInWrap,      // a writer between the first write of a wrap and its control record
    kLapped,
    kShorter      // the file got shorter: it was made anew
};

struct Comparison {
    Change change = Change::kNone;
    // For each window of the reference: 1 the same, 0 changed, -1 not
    // compared (appends reached it).
    std::vector<signed char> same;
    // kInWrap: where the wrap's own end marker lies inside the cycle, when
    // it has been written (kNowhere otherwise).
    uint64_t wrapMarker = kNowhere;
};

// Measures `now` (a good look) against `reference` (a good look with a
// digest, whose stale markers are `known`, or nullptr while they are not
// known yet). Besides the windows, it checks what a lap leaves in fixed
// places every time: the record and the marker at W; a file no longer than
// the reference's or appends' end; and the nearest of `known` that appends
// did not reach, with the 64 bytes before it, where the cycle a lap
// finishes ends when its blocks are like the previous cycle's. When the
// change may be a wrap still being written (the start of the cycle
// rewritten, its end as it was, nothing beyond W), it looks again for up to
// half a second, and then searches the cycle for the wrap's marker; `now`
// then holds the look the answer is about, with a digest of its own when
// `now` came with one. A digest taken before the measure is vouched for by
// it: the reference's windows, read after the digest, show whether writers
// went round before then.
bool Compare(ReadOnlyFile &file, const Look &reference, const KnownMarkers *known, Look *now,
             Comparison *comparison, std::string *detail);

// The file's bytes as they are, unchecked.
class FileBytes : public ByteSource {
public:
    explicit FileBytes(ReadOnlyFile &file) : file_(file) {}
    bool Read(uint64_t offset, char *buffer, size_t length, size_t *got) override
    {
        return file_.ReadAt(offset, buffer, length, got, &error_);
    }
    const std::string &Error() const { return error_; }

private:
    ReadOnlyFile &file_;
    std::string error_;
};

// Fills in the bytes before each known marker.
bool ReadBytesBeforeMarkers(ByteSource &source, KnownMarkers *known);

// After writers appended up to `frontier` (W + 37), the markers they covered
// are gone, and the bytes before the first one left begin there. False when
// none of the list is left while more lie beyond it: scan again.
bool KeepKnownAfterGrowth(KnownMarkers *known, uint64_t frontier);

#endif

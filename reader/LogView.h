// LogView.h - a log as one look found it, read while writers go on.
//
// The reader takes no lock of the writers'. What it reads, it checks
// afterwards against the file, the way a seqlock reader does: writers write
// the control record last, and the first write of every call shows at once
// where it lands:
//   - an append at W covers the live marker there;
//   - a wrap writes the cycle anew from 12 on, its header and then its block;
//   - a fresh start writes a record with W = 0 first.
//
// A look reads the control record, the first 4 KiB of the current cycle
// (its head), its last 64 bytes before W (its tail), the marker at W, and
// the record again; it holds when the two records agree and the marker is
// whole. Against such a look, the anchor, a later look tells what writers
// did meanwhile:
//   - nothing: the same record, head, tail and marker;
//   - appends: W further on, head and tail as they were. They wrote from the
//     old W up to the new W + 37, the frontier: older bytes below it may be
//     gone; the current cycle is untouched;
//   - anything else (W back, another head or tail, another marker at the
//     same W, a file grown shorter): writers went round, and no byte not yet
//     read can be trusted.
// A byte counts as the anchor's when the look taken right after reading it
// says so; bytes are never given out before that look.
//
// What a look cannot tell from nothing: writers going round whole cycles
// and back to the very same W within the second of the live marker, with
// the same first 4 KiB of the cycle and the same 64 bytes before W. And a
// wrap that a writer had begun but not finished when the anchor was taken
// shows only once its control record is written.

#ifndef TARNWHEEL_READER_LOG_VIEW_H
#define TARNWHEEL_READER_LOG_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "LogScan.h"
#include "Output.h"
#include "Platform.h"
#include "RunOrder.h"

enum {
    kHeadSize = 4096,
    kTailSize = 64,
    kCopyChunk = 1 << 22,          // bytes read between two looks
    kPreloadLimit = 16 << 20       // a view this small is read whole before it is printed
};

const uint64_t kNowhere = UINT64_MAX;

struct Look {
    LogState state;
    std::string record;   // the first 12 bytes
    std::string head;     // [12, min(W, 12 + kHeadSize))
    std::string tail;     // [max(12, W - kTailSize), W)
    std::string marker;   // the 37 bytes at W

    std::string LiveTimestamp() const { return marker.substr(kTimestampAt, kTimestampSize); }
};

enum class LookResult {
    kTaken,       // look->state says what the file is, problems included
    kUnsteady,    // writers changed the control record during every try
    kReadFailed
};

// Takes a look. While writers are seen in the middle of a call (the record
// changed during the look, the marker at W covered, W = 0 of a fresh start)
// it looks again, at once a few times and then for about a tenth of a
// second; a problem that stays is the file's own.
LookResult TakeLook(ReadOnlyFile &file, Look *look, std::string *detail);

// What was lost of an anchor's bytes while they were read, to be said on
// standard error.
struct LossLog {
    uint64_t overwrittenBytes = 0;            // older bytes below the frontier
    uint64_t overwrittenFrom = kNowhere;      // the span they lay in
    uint64_t overwrittenTo = 0;
    uint64_t lappedBytes = 0;                 // not read before writers went round (the
                                              // caller's count: only it knows what was left)

    void Overwritten(const ByteRange &range);
    bool Any() const { return overwrittenBytes > 0 || lappedBytes > 0; }
    // One line for each kind of loss, naming `path`.
    void Tell(const std::string &path) const;
};

// The stale markers a look found beyond W, for a follower to tell them from
// markers writers leave later: every marker of the older area before
// `knownTo` that was still the anchor's when read is in `list`, in file
// order.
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

enum { kKnownMarkers = 64 };

class LogView : public ByteSource {
public:
    LogView(ReadOnlyFile &file, const Look &anchor) : file_(file), anchor_(anchor), frontier_(anchor.state.offset) {}

    const Look &Anchor() const { return anchor_; }

    // A new look, and what it says writers did since the anchor. False when
    // the file could not be read (Error() says why).
    bool Check();
    bool Lapped() const { return lapped_; }
    uint64_t Frontier() const { return frontier_; }
    // The look that found writers furthest on, when all they did since the
    // anchor was to append (W > the anchor's); nullptr otherwise.
    const Look *Appended() const
    {
        return !lapped_ && frontier_ != kNowhere && latest_.state.offset > anchor_.state.offset ? &latest_ : nullptr;
    }
    bool Failed() const { return failed_; }
    const std::string &Error() const { return error_; }

    // Of the bytes [begin, end), read before the last look, the part that
    // was still the anchor's at that look begins here (== end: none). Ranges
    // lie in the current cycle or in the older area, never across W.
    uint64_t ValidFrom(uint64_t begin, uint64_t end) const;

    // Reads `regions` into memory, each piece checked, when together they
    // fit in `limit` bytes; later reads and copies of them come from there.
    // False when they were not read (too large, no memory, or Failed()).
    bool Preload(const std::vector<ByteRange> &regions, size_t limit, LossLog &losses);

    // ByteSource: the bytes as the file holds them now (from the preload, or
    // read and then checked); false once writers went round, or on failure.
    bool Read(uint64_t offset, char *buffer, size_t length, size_t *got) override;

    enum class CopyResult { kDone, kOutputFailed, kReadFailed };
    // Gives what is still the anchor's of `range` to `out`, and tells
    // `losses` what writers overwrote first. Once writers went round, it
    // gives nothing more.
    CopyResult Copy(const ByteRange &range, DataSink &out, LossLog &losses);
    // Bytes given out by Copy so far.
    uint64_t Copied() const { return copied_; }

private:
    struct Preloaded {
        ByteRange range;
        size_t at;                      // in memory_
        std::vector<ByteRange> valid;   // the parts still the anchor's when read
    };
    const Preloaded *PreloadedFor(uint64_t offset, uint64_t end) const;
    bool ReadFile(uint64_t offset, char *buffer, size_t length);
    // Short copies, such as the runs of a file full of markers, come from
    // one piece read and checked for many of them.
    CopyResult CopyShort(const ByteRange &range, DataSink &out, LossLog &losses);
    bool Buffer(std::vector<char> &buffer);

    ReadOnlyFile &file_;
    Look anchor_;
    uint64_t frontier_;
    bool lapped_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<char> memory_;
    std::vector<Preloaded> preloaded_;
    std::vector<char> chunk_;
    std::vector<char> piece_;
    ByteRange pieceRange_ = {0, 0};
    uint64_t pieceValidFrom_ = 0;     // as the look after reading it said
    Look now_;                        // kept, so that a look allocates nothing
    Look latest_;                     // the look behind the frontier
    std::string tail_;
    uint64_t copied_ = 0;
};

// Collects the first kKnownMarkers markers of a scan that were still the
// anchor's when read.
class KnownMarkerCollector : public ScanSink {
public:
    // With `stopWhenFull`, the scan ends at the first marker that does not
    // fit, which is where the list stops being complete.
    KnownMarkerCollector(const LogView &view, KnownMarkers *known, bool stopWhenFull);
    void OnRun(uint64_t, uint64_t) override {}
    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override;
    void OnCutTail(uint64_t, uint64_t) override {}

private:
    const LogView &view_;
    KnownMarkers *known_;
    bool stopWhenFull_;
};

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

#endif

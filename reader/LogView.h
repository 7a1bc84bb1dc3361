// LogView.h - a log as one look found it, read while writers go on.
//
// A view holds a look (its anchor, Look.h) and gives out the anchor's bytes,
// each piece read and then checked by a new look measured against its
// reference: a byte counts as the anchor's when the look taken right after
// reading it says so; bytes are never given out before that look. After
// writers went round, a lap scan (Laps.h) tells how far they wrote, and what
// of the anchor's bytes is still intact is given out all the same.

#ifndef TARNWHEEL_READER_LOG_VIEW_H
#define TARNWHEEL_READER_LOG_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Look.h"
#include "Output.h"
#include "RunOrder.h"

enum {
    kPreloadLimit = 16 << 20       // a view this small is read whole before it is printed
};

// What was lost of an anchor's bytes while they were read, to be said on
// standard error.
struct LossLog {
    uint64_t olderBytes = 0;                  // older bytes overwritten first
    uint64_t olderFrom = kNowhere;            // the span they lay in
    uint64_t olderTo = 0;
    uint64_t cycleBytes = 0;                  // of the current cycle, after writers went round
    uint64_t cycleFrom = kNowhere;
    uint64_t cycleTo = 0;
    uint64_t unreadBytes = 0;                 // not read once no more could be told (the
                                              // caller's count: only it knows what was left)

    void Overwritten(const ByteRange &range, bool cycle);
    bool Any() const { return olderBytes > 0 || cycleBytes > 0 || unreadBytes > 0; }
    // One line for each kind of loss, naming `path`.
    void Tell(const std::string &path) const;
};

// What is said of an end marker found inside the current cycle, at `offset`.
std::string InnerMarkerNote(const std::string &path, uint64_t offset);
// What is said of the markers among older data that were taken for data.
std::string DisorderNote(const std::string &path, const MarkerDisorder &disorder);

class LogView : public ByteSource {
public:
    // `anchor` has a digest.
    LogView(ReadOnlyFile &file, const Look &anchor);

    const Look &Anchor() const { return anchor_; }
    // The anchor's stale markers. Until they are given, a lap leaves the view
    // Lost(); from then on, a lap is scanned and the intact bytes go on.
    void SetKnown(const KnownMarkers &known);
    // The stale markers a scan of the anchor collected, once the scan is
    // vouched for: those that appends covered since are dropped, the bytes
    // before the others read, and the list given to the view.
    void AdoptKnown(KnownMarkers *known);

    // A new look, and what it says writers did since the anchor. False when
    // the file could not be read (Error() says why).
    bool Check();
    bool Lapped() const { return lapped_; }
    // Nothing more of the anchor's can be vouched for (a lap before the
    // stale markers were known, a file made anew, a writer stuck).
    bool Lost() const { return lost_; }
    // The older bytes from here on are still the anchor's.
    uint64_t Frontier() const { return lost_ ? kNowhere : olderFrom_; }
    // The look that found writers furthest on, when all they did since the
    // anchor was to append (W > the anchor's); nullptr otherwise.
    const Look *Appended() const
    {
        return !lapped_ && !lost_ && latest_.state.offset > anchor_.state.offset ? &latest_ : nullptr;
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

    // A scan read whole before anything of it is used (the first scan of a
    // walk) needs no look after each window: one look at its end vouches for
    // all of it, since a lap during it is a lap before that look. Until
    // EndDeferredChecks, reads are not checked; that takes the one look.
    void DeferChecks() { deferred_ = true; }
    bool EndDeferredChecks();

    // ByteSource: the bytes as the file holds them now (from the preload, or
    // read and then checked); false once Lost(), or on failure.
    bool Read(uint64_t offset, char *buffer, size_t length, size_t *got) override;

    enum class CopyResult { kDone, kOutputFailed, kReadFailed };
    // Gives what is still the anchor's of `range` to `out`, and tells
    // `losses` what writers overwrote first.
    CopyResult Copy(const ByteRange &range, DataSink &out, LossLog &losses);
    // Bytes given out by Copy so far.
    uint64_t Copied() const { return copied_; }

    // The timestamp of the end marker at `offset`, the anchor's W or one in
    // its older bytes, read and checked; "" when no marker of the anchor's
    // is there.
    std::string MarkerTimestampAt(uint64_t offset);

    // The bytes [offset, offset + length) of the anchor's cycle, read and
    // checked, hold an end marker. A wrap whose control record is not yet
    // written leaves one there: the view waits for its record (half a
    // second) before it goes on. True when one was found that writers did
    // not then account for; InnerMarker() says where.
    bool LookForInnerMarker(uint64_t offset, const char *bytes, size_t length);
    // The same for the anchor's cycle as preloaded.
    void InspectPreloaded();
    uint64_t InnerMarker() const { return innerMarker_; }

    // The end markers in the older bytes given out by Copy: markers a walk
    // took for data (it gives out no marker it keeps), found in the bytes
    // that the looks vouched for, not in what writers were changing while
    // the walk read them.
    const MarkerDisorder &DataMarkers() const { return dataMarkers_; }

private:
    struct Preloaded {
        ByteRange range;
        size_t at;                      // in memory_
        std::vector<ByteRange> valid;   // the parts still the anchor's when read
    };
    const Preloaded *PreloadedFor(uint64_t offset, uint64_t end) const;
    bool ReadFile(uint64_t offset, char *buffer, size_t length);
    // Makes [begin, end) part of the piece held, read and checked.
    bool FetchPiece(uint64_t begin, uint64_t end);
    // What a change other than a lap leaves of the anchor's bytes.
    void Account(const Look &now, const Comparison &comparison);
    // Writers went round since the reference: how far they wrote.
    void AfterLap(Look now, Comparison comparison);
    // Short copies, such as the runs of a file full of markers, come from
    // one piece read and checked for many of them.
    CopyResult CopyShort(const ByteRange &range, DataSink &out, LossLog &losses);
    CopyResult Give(const ByteRange &range, const char *bytes, DataSink &out, LossLog &losses);
    // The older bytes [offset, offset + length) went out as data: the
    // markers among them are told of.
    void FindDataMarkers(uint64_t offset, const char *bytes, size_t length);
    bool Buffer(std::vector<char> &buffer);

    ReadOnlyFile &file_;
    Look anchor_;
    Look reference_;                  // later looks are measured against it
    KnownMarkers known_;              // the reference's stale markers
    bool knownSet_ = false;
    bool referenceIsAnchor_ = true;
    // The anchor's bytes that are still its own: older ones from olderFrom_
    // on, those of its cycle from cycleFrom_ to its W.
    uint64_t olderFrom_;
    uint64_t cycleFrom_;
    bool lapped_ = false;
    bool lost_ = false;
    bool failed_ = false;
    std::string error_;
    std::vector<char> memory_;
    std::vector<Preloaded> preloaded_;
    std::vector<char> chunk_;
    std::vector<char> piece_;
    ByteRange pieceRange_ = {0, 0};
    Look latest_;                     // the look behind the frontier
    uint64_t copied_ = 0;
    uint64_t innerMarker_ = kNowhere;
    bool deferred_ = false;
    MarkerSearch cycleSearch_;        // in the cycle bytes copied
    MarkerSearch dataSearch_;         // in the older bytes copied
    MarkerDisorder dataMarkers_;
};

// Collects the first kKnownMarkers markers of a scan that were still the
// anchor's when read.
class KnownMarkerCollector : public ScanSink {
public:
    // With `stopWhenFull`, the scan ends at the first marker that does not
    // fit, which is where the list stops being complete.
    KnownMarkerCollector(const LogView *view, KnownMarkers *known, bool stopWhenFull);
    void OnRun(uint64_t, uint64_t) override {}
    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override;
    void OnCutTail(uint64_t, uint64_t) override {}

private:
    const LogView *view_;
    KnownMarkers *known_;
    bool stopWhenFull_;
};

#endif

// LogScan.h - how the reader takes a log file apart: the control record and
// the live end marker at W, and beyond it the stale markers that earlier
// cycles left and the runs of older data between them.
//
// Pure code over bytes already read, with no system calls, so that both
// builds of the reader and its native tests share it. The older area is
// scanned as a stream of windows of any size: a file of any length, and a
// hostile one made of nothing but markers, needs no more memory than one
// window.
//
// The layout read here (LogFormat.h has the writer's side):
//
//   0        12   control record "BEG" W "END\r\n"
//   12       ...  the current cycle: header text and blocks, up to W
//   W        37   the live end marker
//   W + 37   ...  older bytes: what earlier cycles left, each run ended by
//                 the stale marker of the cycle that wrote it; a run further
//                 into the file is older. Where a wrap's new marker covered
//                 the head of an older one, the tail left of it (9 bytes or
//                 more) is no data and is skipped.

#ifndef TARNWHEEL_READER_LOG_SCAN_H
#define TARNWHEEL_READER_LOG_SCAN_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

enum {
    kEndMarkerSize = 37,    // "\r\n*$*#@# YYYY-MM-DD hh:mm:ss #@#*$*\r\n"
    kTimestampAt = 9,       // where the timestamp starts inside a marker
    kTimestampSize = 19,
    kMinimumCutTail = 9     // shortest cut marker tail that is told from data
};

// What keeps a file from being read as a log; kNone for a good one.
enum class LogProblem {
    kNone,
    kTooShort,            // fewer than 12 bytes: no room for a control record
    kNoControlRecord,     // the record's "BEG" or "END\r\n" is missing
    kOffsetInsideRecord,  // W of 1 to 11
    kOffsetBeyondEnd,     // W past the end of the file
    kTruncatedMarker,     // the file ends inside the end marker at W
    kNoMarkerAtOffset     // 37 bytes at W, but not an end marker
};

// A run of bytes [begin, end) of the file.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
    uint64_t Size() const { return end - begin; }
};

// What the control record and the bytes at W say about a file.
struct LogState {
    uint64_t size = 0;
    bool recordValid = false;
    uint32_t offset = 0;    // W, when the record is valid
    LogProblem problem = LogProblem::kNone;

    bool Good() const { return problem == LogProblem::kNone; }
    // W = 0: a fresh start wrote its first control record and went no
    // further (a full disk, say). A log with no block in it yet.
    bool Empty() const { return Good() && offset == 0; }
    // A good log with at least one block in it.
    bool HasBlock() const { return Good() && offset != 0; }
    uint64_t CurrentCycleBytes() const { return HasBlock() ? offset - 12u : 0; }
    // Where the older bytes begin and end; empty unless the log is good.
    ByteRange OlderArea() const;
};

// Takes apart a file of `size` bytes from its first bytes `record` (12, or
// all of a shorter file) and the bytes it holds at W, `atOffset` (37, or
// fewer where the file ends; ignored when W lies outside the file).
LogState ClassifyLog(uint64_t size, const char *record, size_t recordLength, const char *atOffset,
                     size_t atOffsetLength);

// True when the 37 bytes at `bytes` have the shape of an end marker.
bool IsEndMarker(const char *bytes);

// Where the first end marker lies that starts at `from` or later and ends
// within the `length` bytes; SIZE_MAX when there is none.
size_t FindEndMarker(const char *bytes, size_t length, size_t from);

// Length of the cut marker tail at `bytes`, of which `available` bytes may
// be looked at: the shortest tail of 9 to 36 bytes that fits, or 0 when
// there is none (a few bytes such as "\r\n" are as likely to be data, and
// are kept).
size_t CutMarkerTail(const char *bytes, size_t available);

// A marker's time as a number that orders as the times do: YYYYMMDDhhmmss.
uint64_t MarkerTime(const char *marker);

// The end markers in bytes given piece by piece: a piece that begins where
// the last one ended carries on its stretch, and a marker across the two is
// found too. After each marker the search goes on past its end, as a scan
// goes on past a marker.
class MarkerSearch {
public:
    // `bytes` hold the file's [offset, offset + length); `found` gets each
    // marker's offset and its 37 bytes.
    void Feed(uint64_t offset, const char *bytes, size_t length,
              const std::function<void(uint64_t, const char *)> &found);

private:
    uint64_t end_ = UINT64_MAX;     // where the last piece ended
    uint64_t from_ = 0;             // no marker of the stretch begins before it
    char edge_[kEndMarkerSize - 1]; // the stretch's last bytes so far
    size_t edgeLength_ = 0;
};

// One line saying what is wrong, without a trailing newline.
std::string DescribeProblem(const LogState &state);

// What a scan of the older area finds, in file order.
class ScanSink {
public:
    virtual ~ScanSink() = default;
    // Older data [begin, end), never empty.
    virtual void OnRun(uint64_t begin, uint64_t end) = 0;
    // A stale marker of 37 bytes at `offset`; the data before it began at
    // `runBegin` (== offset when there was none). Returning false ends the
    // scan there.
    virtual bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) = 0;
    // A cut marker tail left out.
    virtual void OnCutTail(uint64_t offset, uint64_t length) = 0;
    // A marker that a MarkerOrder in front of the sink took for data, told
    // before the run it joins.
    virtual void OnDataMarker(uint64_t, const char *) {}
};

// The scan of the older bytes [begin, end), where `begin` follows a marker
// (W + 37 or a stale marker's end): cut tails there are skipped, then data
// runs up to the next marker, and so on to the end of the file. It is fed
// the file's bytes in windows; what it can decide from each is told to the
// sink, and Position() says where the next window must start.
class OlderAreaScan {
public:
    OlderAreaScan(uint64_t begin, uint64_t end);

    uint64_t Position() const { return position_; }
    // True once the end was reached or the sink asked to stop.
    bool Done() const { return done_; }
    bool Stopped() const { return stopped_; }

    // `window` holds `length` bytes of the file from Position() on, or
    // everything up to the end when that is less. A window shorter than 37
    // bytes that does not reach the end cannot be decided on: give a longer
    // one (kMinimumWindow).
    void Feed(const char *window, size_t length, ScanSink &sink);

    enum { kMinimumWindow = 2 * kEndMarkerSize };

private:
    uint64_t end_;
    uint64_t position_;
    uint64_t runBegin_;
    bool skippingTails_ = true;
    bool done_ = false;
    bool stopped_ = false;
};

// The markers a scan took for data, to be said.
struct MarkerDisorder {
    uint64_t count = 0;
    uint64_t first = UINT64_MAX;   // the offset of the first in the file
    std::string timestamp;         // and its time

    void Add(uint64_t offset, const char *marker);
};

// The stale markers in the order that time and position give them. Going
// out from the live marker, each stale marker is no newer than the one
// before it: a run further into the file is older. A marker that breaks
// that order is data shaped like one: one newer than the last marker kept
// (the live one, to begin with), or one older than the marker after it
// where that one is no newer than the last marker kept (a marker's text
// logged in a block). It is given on as data, with the cut tails after it:
// the runs on either side of it become one, printed in the order the file
// holds them. A clock set back between two cycles (at the end of summer
// time, say) makes a true marker look the same, and its run is then
// printed with the one before it, the same way.
//
// It stands between a scan and its sink, and gives on each marker once the
// one after it is found, or the region ends (Finish).
class MarkerOrder : public ScanSink {
public:
    // `newest`: the time the region's markers may not pass (MarkerTime of the
    // marker the region follows). A marker at `trustFrom` or beyond is given
    // on as it comes, in order whatever its time: the caller knows it for a
    // stale marker already.
    MarkerOrder(ScanSink &sink, uint64_t newest, uint64_t trustFrom = UINT64_MAX);

    void Trust(uint64_t from) { trustFrom_ = from; }
    // Evidence of the caller's own besides time: whether the held marker at
    // `offset`, whose data began at `dataFrom` (after the last marker kept),
    // is data, where `more` tells that another marker of the region follows
    // it. Asked once of each marker the order of time keeps.
    using Evidence =
        std::function<bool(uint64_t offset, uint64_t dataFrom, const char *marker, bool more)>;
    void TakeAlsoForData(Evidence evidence) { evidence_ = evidence; }
    void OnRun(uint64_t begin, uint64_t end) override;
    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override;
    void OnCutTail(uint64_t offset, uint64_t length) override;
    // The region ended: what is held is given on; with `keepLast`, the
    // marker held as a marker, whatever its time (the caller knows that one
    // ends the region).
    void Finish(bool keepLast = false);

    const MarkerDisorder &Disorder() const { return disorder_; }

private:
    // Gives on the held marker, or merges it into the data around it, now
    // that the marker after it has the time `next` (or there is none);
    // `more`: that marker is of the region.
    bool Decide(bool haveNext, uint64_t next, bool more);
    void GiveRun();

    ScanSink &sink_;
    uint64_t newest_;
    uint64_t trustFrom_;
    bool stopped_ = false;
    // Data not yet given: the run before the held marker, or, with none
    // held, the run being gathered.
    bool haveRun_ = false;
    ByteRange run_ = {0, 0};
    // The held marker, the cut tails after it and the run after those.
    bool held_ = false;
    uint64_t heldAt_ = 0;
    uint64_t heldRunBegin_ = 0;
    char heldBytes_[kEndMarkerSize];
    ByteRange tails_ = {0, 0};
    bool haveAfter_ = false;
    ByteRange after_ = {0, 0};
    MarkerDisorder disorder_;
    Evidence evidence_;
    bool keepLast_ = false;
};

#endif

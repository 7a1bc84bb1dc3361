// LogView.cpp - looks at the file, and reads checked against them.

#include "LogView.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "Counts.h"
#include "Laps.h"
#include "LogFormat.h"
#include "TestGate.h"

namespace {

const int kQuickTries = 20;
const int kSlowTries = 5;
const unsigned kSlowTryPauseMs = 20;
// A writer in the middle of a wrap is given this long to write its record.
const int kSettleTries = 20;
const unsigned kSettlePauseMs = 25;
// The most of a cycle searched for a wrap's marker.
const uint64_t kWrapSearchLimit = 64 << 20;

WindowRandom &Random()
{
    static WindowRandom random(RandomSeed());
    return random;
}

std::vector<char> &ScratchBuffer()
{
    static std::vector<char> buffer;
    return buffer;
}

// One look, whatever it finds; `steady` when the record read last is the
// one read first.
bool ReadLookOnce(ReadOnlyFile &file, Look *look, bool *steady, std::string *detail)
{
    char first[kControlRecordSize];
    size_t got = 0;
    uint64_t size = 0;
    if (!file.ReadAt(0, first, sizeof first, &got, detail) || !file.Size(&size, detail))
        return false;
    look->record.assign(first, got);
    look->tail.clear();
    look->marker.clear();
    look->digest.windows.clear();

    uint64_t w = 0;
    if (got == kControlRecordSize && HasControlRecordMarkers((const unsigned char *)first))
        w = GetControlRecordOffset((const unsigned char *)first);
    if (w >= kDataAreaStart && w <= size) {
        uint64_t from = std::max<uint64_t>(kDataAreaStart, w > kTailSize ? w - kTailSize : 0);
        uint64_t to = std::min<uint64_t>(w + kEndMarkerSize, size);
        char around[kTailSize + kEndMarkerSize];
        size_t aroundGot = 0;
        if (!file.ReadAt(from, around, (size_t)(to - from), &aroundGot, detail))
            return false;
        size_t tailLength = (size_t)std::min<uint64_t>(w - from, aroundGot);
        look->tail.assign(around, tailLength);
        look->marker.assign(around + tailLength, aroundGot - tailLength);
    }
    look->state = ClassifyLog(size, first, got, look->marker.data(), look->marker.size());

    char again[kControlRecordSize];
    size_t againGot = 0;
    if (!file.ReadAt(0, again, sizeof again, &againGot, detail))
        return false;
    *steady = look->record.compare(0, std::string::npos, again, againGot) == 0;
    return true;
}

// The hashes of `windows` (in file order) as the file holds them now.
bool HashWindows(ReadOnlyFile &file, const std::vector<DigestWindow> &windows, std::vector<uint64_t> *hashes,
                 std::string *detail)
{
    std::vector<char> &buffer = ScratchBuffer();
    if (buffer.size() < kCopyChunk)
        buffer.resize(kCopyChunk);
    hashes->assign(windows.size(), 0);
    for (size_t first = 0; first < windows.size();) {
        // Windows close together are read in one go.
        uint64_t begin = windows[first].begin, end = begin + windows[first].length;
        size_t last = first + 1;
        while (last < windows.size() && windows[last].begin <= end + kWindowSize &&
               std::max(end, windows[last].begin + windows[last].length) - begin <= kCopyChunk) {
            end = std::max(end, windows[last].begin + windows[last].length);
            ++last;
        }
        size_t got = 0;
        if (!file.ReadAt(begin, buffer.data(), (size_t)(end - begin), &got, detail))
            return false;
        for (size_t i = first; i < last; ++i) {
            uint64_t at = windows[i].begin - begin;
            size_t length = at >= got ? 0 : (size_t)std::min<uint64_t>(windows[i].length, got - at);
            // A window the file no longer reaches hashes short: it differs.
            (*hashes)[i] = HashBytes(buffer.data() + at, length) ^ (length == windows[i].length ? 0 : 1);
        }
        first = last;
    }
    return true;
}

// One measure of `now` against `reference`, without waiting for anything.
bool CompareOnce(ReadOnlyFile &file, const Look &reference, const Look &now, Comparison *comparison,
                 bool *cycleEndSame, std::string *detail)
{
    *comparison = Comparison();
    *cycleEndSame = false;
    const uint64_t w = reference.state.offset, nowW = now.state.offset;
    if (now.state.size < reference.state.size) {
        comparison->change = Change::kShorter;
        return true;
    }
    std::vector<uint64_t> hashes;
    if (!HashWindows(file, reference.digest.windows, &hashes, detail))
        return false;
    // Writers appended since the reference up to `now`, and may have gone on
    // during the reads: a look after them tells how far, so that a window
    // they covered is neither taken for a lap nor for the reference's bytes
    // as they were.
    Look later;
    LookResult result = TakeLook(file, &later, detail);
    if (result == LookResult::kReadFailed)
        return false;
    uint64_t reach = nowW;
    if (result != LookResult::kTaken || !later.state.HasBlock())
        reach = kNowhere;
    else if (later.state.offset > reach)
        reach = later.state.offset;
    const uint64_t skipFrom = std::min(w, nowW);
    const uint64_t reachEnd = reach == kNowhere ? kNowhere : reach + kEndMarkerSize;

    bool cycleChanged = false, olderChanged = false;
    const std::vector<DigestWindow> &windows = reference.digest.windows;
    comparison->same.assign(windows.size(), 1);
    for (size_t i = 0; i < windows.size(); ++i) {
        bool inCycle = windows[i].begin < w;
        if (Overlaps(windows[i], skipFrom, reachEnd)) {
            comparison->same[i] = -1;
            continue;
        }
        if (hashes[i] == windows[i].hash)
            continue;
        comparison->same[i] = 0;
        (inCycle ? cycleChanged : olderChanged) = true;
    }
    for (size_t i = windows.size(); i-- > 0;)
        if (windows[i].begin < w) {
            *cycleEndSame = windows[i].begin + windows[i].length == w && comparison->same[i] == 1;
            break;
        }

    if (nowW < w || (nowW == w && now.marker != reference.marker) || olderChanged)
        comparison->change = Change::kLapped;
    else if (cycleChanged)
        comparison->change = nowW == w ? Change::kInWrap : Change::kLapped;
    else
        comparison->change = nowW == w ? Change::kNone : Change::kAppended;
    return true;
}

// A wrap that is written but for its control record leaves its own end
// marker inside the cycle, right after the one block it wrote: it lies
// where the changed start of the cycle ends.
uint64_t FindWrapMarker(ReadOnlyFile &file, const Look &reference, const Look &now, const Comparison &comparison,
                        std::string *detail)
{
    const std::vector<DigestWindow> &windows = reference.digest.windows;
    const uint64_t w = std::min<uint64_t>(reference.state.offset, now.state.offset);
    size_t changed = windows.size();
    for (size_t i = 0; i < windows.size() && windows[i].begin < w; ++i)
        if (comparison.same[i] == 0)
            changed = i;
    if (changed == windows.size())
        return kNowhere;
    uint64_t begin = std::max<uint64_t>(kDataAreaStart, windows[changed].begin > kEndMarkerSize
                                                            ? windows[changed].begin - kEndMarkerSize
                                                            : 0);
    uint64_t end = w;
    for (size_t i = changed + 1; i < windows.size() && windows[i].begin < w; ++i)
        if (comparison.same[i] == 1) {
            end = std::min<uint64_t>(w, windows[i].begin + kEndMarkerSize);
            break;
        }
    if (end <= begin || end - begin > kWrapSearchLimit)
        return kNowhere;
    std::vector<char> &buffer = ScratchBuffer();
    const std::string live = reference.LiveTimestamp();
    uint64_t found = kNowhere;
    for (uint64_t at = begin; at + kEndMarkerSize <= end;) {
        size_t length = (size_t)std::min<uint64_t>(buffer.size(), end - at);
        size_t got = 0;
        if (!file.ReadAt(at, buffer.data(), length, &got, detail) || got < kEndMarkerSize)
            break;
        for (size_t from = 0;;) {
            size_t hit = FindEndMarker(buffer.data(), got, from);
            if (hit == SIZE_MAX)
                break;
            // A wrap comes after the cycle's last call: its time is not
            // earlier than the live marker's.
            if (std::string(buffer.data() + hit + kTimestampAt, kTimestampSize) >= live)
                found = at + hit;
            from = hit + 1;
        }
        if (at + got >= end)
            break;
        at += got - (kEndMarkerSize - 1);
    }
    return found;
}

}  // namespace

LookResult TakeLook(ReadOnlyFile &file, Look *look, std::string *detail)
{
    bool steady = false;
    for (int attempt = 0; attempt < kQuickTries + kSlowTries; ++attempt) {
        if (attempt >= kQuickTries)
            SleepMilliseconds(kSlowTryPauseMs);
        if (!ReadLookOnce(file, look, &steady, detail))
            return LookResult::kReadFailed;
        if (steady && look->state.HasBlock())
            return LookResult::kTaken;
    }
    return steady ? LookResult::kTaken : LookResult::kUnsteady;
}

bool TakeDigest(ReadOnlyFile &file, Look *look, std::string *detail)
{
    look->digest.windows = PlanWindows(look->state.offset, look->state.size, Random());
    std::vector<uint64_t> hashes;
    if (!HashWindows(file, look->digest.windows, &hashes, detail))
        return false;
    for (size_t i = 0; i < hashes.size(); ++i)
        look->digest.windows[i].hash = hashes[i];
    return true;
}

bool Compare(ReadOnlyFile &file, const Look &reference, Look *now, Comparison *comparison, std::string *detail)
{
    bool cycleEndSame = false;
    if (!CompareOnce(file, reference, *now, comparison, &cycleEndSame, detail))
        return false;
    // The start of the cycle rewritten while its record, or at least its
    // end, stayed: that may be a wrap being written, which changes the
    // record last of all.
    bool mayBeInWrap = comparison->change == Change::kInWrap ||
                       (comparison->change == Change::kLapped && now->state.offset >= reference.state.offset &&
                        cycleEndSame);
    if (!mayBeInWrap)
        return true;
    for (int attempt = 0; attempt < kSettleTries && !StopRequested(); ++attempt) {
        if (!TestGate::Get().Stop("settle"))
            SleepMilliseconds(kSettlePauseMs);
        Look next;
        LookResult result = TakeLook(file, &next, detail);
        if (result == LookResult::kReadFailed)
            return false;
        if (result != LookResult::kTaken || !next.state.HasBlock() || next.record == now->record)
            continue;
        *now = next;
        return CompareOnce(file, reference, *now, comparison, &cycleEndSame, detail);
    }
    uint64_t marker = FindWrapMarker(file, reference, *now, *comparison, detail);
    if (marker != kNowhere) {
        comparison->change = Change::kInWrap;
        comparison->wrapMarker = marker;
    } else if (comparison->change == Change::kInWrap) {
        // The same record and marker, another cycle: a lap back to the very
        // same W within the second of the live marker.
        comparison->change = Change::kLapped;
    }
    return true;
}

void LossLog::Overwritten(const ByteRange &range, bool cycle)
{
    if (range.end <= range.begin)
        return;
    uint64_t &bytes = cycle ? cycleBytes : olderBytes;
    uint64_t &from = cycle ? cycleFrom : olderFrom;
    uint64_t &to = cycle ? cycleTo : olderTo;
    bytes += range.Size();
    from = std::min(from, range.begin);
    to = std::max(to, range.end);
}

std::string InnerMarkerNote(const std::string &path, uint64_t offset)
{
    return path + ": the current cycle holds an end marker at offset " + std::to_string(offset) +
           ": a writer stopped or killed after writing a wrap but before its control record, or data shaped like "
           "a marker; printed as the file holds it";
}

void LossLog::Tell(const std::string &path) const
{
    if (olderBytes > 0)
        Say(path + ": writers overwrote " + Bytes(olderBytes) + " of older data (at offsets " +
            std::to_string(olderFrom) + " to " + std::to_string(olderTo) + ") before " +
            (olderBytes == 1 ? "it" : "they") + " could be read; " + LeftOut(olderBytes));
    if (cycleBytes > 0)
        Say(path + ": writers went round the log while it was read and overwrote " + Bytes(cycleBytes) +
            " of its current cycle (at offsets " + std::to_string(cycleFrom) + " to " + std::to_string(cycleTo) +
            ") before " + (cycleBytes == 1 ? "it" : "they") + " could be read; " + LeftOut(cycleBytes));
    if (unreadBytes > 0)
        Say(path + ": writers went round the log again and again while it was read, faster than what they left "
                   "could be told; the " + Bytes(unreadBytes) + " not yet read " + (unreadBytes == 1 ? "is" : "are") +
            " left out");
}

LogView::LogView(ReadOnlyFile &file, const Look &anchor)
    : file_(file), anchor_(anchor), reference_(anchor), olderFrom_(anchor.state.OlderArea().begin),
      cycleFrom_(kDataAreaStart)
{
}

void LogView::SetKnown(const KnownMarkers &known)
{
    if (referenceIsAnchor_) {
        known_ = known;
        knownSet_ = true;
    }
}

void LogView::AdoptKnown(KnownMarkers *known)
{
    KeepKnownAfterGrowth(known, Frontier());
    FileBytes bytes(file_);
    ReadBytesBeforeMarkers(bytes, known);
    SetKnown(*known);
}

bool LogView::Check()
{
    if (lost_)
        return true;
    Look now;
    switch (TakeLook(file_, &now, &error_)) {
    case LookResult::kReadFailed:
        failed_ = true;
        return false;
    case LookResult::kUnsteady:
        lapped_ = lost_ = true;
        return true;
    case LookResult::kTaken:
        break;
    }
    if (!now.state.HasBlock()) {
        // A call that stopped after covering the marker at W (a writer
        // killed or stopped there): how far it got cannot be told, but it
        // began at W. Anything else rewrote the record or the file.
        const LogState &state = now.state;
        bool stuckAppend = state.recordValid && state.offset >= reference_.state.offset &&
                           (state.problem == LogProblem::kNoMarkerAtOffset ||
                            state.problem == LogProblem::kTruncatedMarker ||
                            state.problem == LogProblem::kOffsetBeyondEnd);
        if (stuckAppend) {
            olderFrom_ = kNowhere;
            if (!referenceIsAnchor_)
                cycleFrom_ = kNowhere;
        } else {
            lapped_ = lost_ = true;
        }
        return true;
    }
    Comparison comparison;
    if (!Compare(file_, reference_, &now, &comparison, &error_)) {
        failed_ = true;
        return false;
    }
    if (comparison.change == Change::kLapped)
        AfterLap(now, comparison);
    else
        Account(now, comparison);
    return !failed_;
}

void LogView::Account(const Look &now, const Comparison &comparison)
{
    switch (comparison.change) {
    case Change::kNone:
    case Change::kLapped:
        break;
    case Change::kAppended: {
        uint64_t frontier = now.state.offset + (uint64_t)kEndMarkerSize;
        olderFrom_ = std::max(olderFrom_, frontier);
        if (!referenceIsAnchor_)
            cycleFrom_ = std::max(cycleFrom_, frontier);
        else if (!lapped_ && latest_.state.offset < now.state.offset)
            latest_ = now;
        break;
    }
    case Change::kInWrap:
        // The wrap wrote [12, its marker + 37); the anchor's own bytes lie
        // there only while the reference is the anchor.
        if (referenceIsAnchor_)
            cycleFrom_ = std::max(cycleFrom_, comparison.wrapMarker + (uint64_t)kEndMarkerSize);
        break;
    case Change::kShorter:
        lapped_ = lost_ = true;
        break;
    }
}

void LogView::AfterLap(Look now, Comparison comparison)
{
    lapped_ = true;
    if (!knownSet_) {
        lost_ = true;
        return;
    }
    LapFindings findings;
    uint64_t reach = 0;
    now.digest.windows.clear();
    switch (FindLap(file_, reference_, known_, &now, &comparison, &findings, &reach, &error_)) {
    case LapResult::kReadFailed:
        failed_ = true;
        return;
    case LapResult::kNoLap:
        return Account(now, comparison);
    case LapResult::kGaveUp:
        lost_ = true;
        return;
    case LapResult::kFound:
        break;
    }
    olderFrom_ = std::max({olderFrom_, findings.olderFrom, reach});
    cycleFrom_ = std::max({cycleFrom_, referenceIsAnchor_ ? findings.cycleFrom : findings.olderFrom, reach});
    reference_ = now;
    known_ = findings.known;
    referenceIsAnchor_ = false;
}

uint64_t LogView::ValidFrom(uint64_t begin, uint64_t end) const
{
    if (lost_)
        return end;
    uint64_t from = begin < anchor_.state.offset ? cycleFrom_ : olderFrom_;
    return std::min(end, std::max(begin, from));
}

const LogView::Preloaded *LogView::PreloadedFor(uint64_t offset, uint64_t end) const
{
    for (const Preloaded &region : preloaded_)
        if (offset >= region.range.begin && end <= region.range.end)
            return &region;
    return nullptr;
}

bool LogView::ReadFile(uint64_t offset, char *buffer, size_t length)
{
    size_t got = 0;
    if (!file_.ReadAt(offset, buffer, length, &got, &error_)) {
        failed_ = true;
        return false;
    }
    if (got < length) {
        error_ = "the file got shorter while it was read";
        failed_ = true;
        return false;
    }
    TestGate::Get().Stop("piece");
    return deferred_ || Check();
}

bool LogView::EndDeferredChecks()
{
    if (!deferred_)
        return !failed_;
    deferred_ = false;
    return Check();
}

bool LogView::Preload(const std::vector<ByteRange> &regions, size_t limit, LossLog &losses)
{
    uint64_t total = 0;
    for (const ByteRange &region : regions)
        total += region.Size();
    if (total > limit)
        return false;
    try {
        memory_.resize((size_t)total);
    } catch (const std::bad_alloc &) {
        return false;
    }
    size_t at = 0;
    for (const ByteRange &region : regions) {
        Preloaded loaded = {region, at, {}};
        for (uint64_t piece = region.begin; piece < region.end && !lost_;) {
            size_t length = (size_t)std::min<uint64_t>(kCopyChunk, region.end - piece);
            if (!ReadFile(piece, &memory_[at + (size_t)(piece - region.begin)], length))
                return false;
            if (lost_)
                break;
            uint64_t valid = ValidFrom(piece, piece + length);
            losses.Overwritten(ByteRange{piece, valid}, piece < anchor_.state.offset);
            if (valid < piece + length) {
                if (!loaded.valid.empty() && loaded.valid.back().end == valid)
                    loaded.valid.back().end = piece + length;
                else
                    loaded.valid.push_back(ByteRange{valid, piece + length});
            }
            piece += length;
        }
        preloaded_.push_back(loaded);
        at += (size_t)region.Size();
    }
    return true;
}

bool LogView::Read(uint64_t offset, char *buffer, size_t length, size_t *got)
{
    if (const Preloaded *region = PreloadedFor(offset, offset + length)) {
        memcpy(buffer, &memory_[region->at + (size_t)(offset - region->range.begin)], length);
        *got = length;
        return true;
    }
    if (failed_ || lost_)
        return false;
    if (length > kCopyChunk / 16) {
        if (!file_.ReadAt(offset, buffer, length, got, &error_)) {
            failed_ = true;
            return false;
        }
        return (deferred_ || Check()) && !lost_;
    }
    // Scans read short stretches again, backwards, in a file of many
    // markers: one piece read and checked serves many of them.
    uint64_t size = reference_.state.size;
    uint64_t end = std::min<uint64_t>(offset + length, std::max<uint64_t>(size, offset));
    if (!FetchPiece(offset, end))
        return false;
    *got = (size_t)(end - offset);
    memcpy(buffer, piece_.data() + (size_t)(offset - pieceRange_.begin), *got);
    return true;
}

bool LogView::FetchPiece(uint64_t begin, uint64_t end)
{
    if (begin >= pieceRange_.begin && end <= pieceRange_.end)
        return true;
    if (!Buffer(piece_))
        return false;
    // A piece that ends with the range and reaches back, on the range's
    // side of W.
    const uint64_t w = anchor_.state.offset;
    uint64_t floor = begin < w ? (uint64_t)kDataAreaStart : w + (uint64_t)kEndMarkerSize;
    uint64_t from = std::max(floor, end > kCopyChunk ? end - kCopyChunk : 0);
    from = std::min(from, begin);
    if (!ReadFile(from, piece_.data(), (size_t)(end - from)))
        return false;
    pieceRange_ = ByteRange{from, end};
    return !lost_;
}

bool LogView::Buffer(std::vector<char> &buffer)
{
    if (buffer.size() >= kCopyChunk)
        return true;
    try {
        buffer.resize(kCopyChunk);
    } catch (const std::bad_alloc &) {
        error_ = "not enough memory for a read buffer";
        failed_ = true;
        return false;
    }
    return true;
}

// Gives the part of `range` (whose bytes are at `bytes`, read and checked)
// that is still the anchor's.
LogView::CopyResult LogView::Give(const ByteRange &range, const char *bytes, DataSink &out, LossLog &losses)
{
    const bool cycle = range.begin < anchor_.state.offset;
    uint64_t valid = ValidFrom(range.begin, range.end);
    if (cycle && valid < range.end) {
        LookForInnerMarker(valid, bytes + (size_t)(valid - range.begin), (size_t)(range.end - valid));
        valid = ValidFrom(range.begin, range.end);
    }
    losses.Overwritten(ByteRange{range.begin, valid}, cycle);
    if (valid > range.begin)
        out.Gap();
    if (valid < range.end) {
        if (!out.Write(bytes + (size_t)(valid - range.begin), (size_t)(range.end - valid)))
            return CopyResult::kOutputFailed;
        copied_ += range.end - valid;
    }
    return CopyResult::kDone;
}

LogView::CopyResult LogView::Copy(const ByteRange &range, DataSink &out, LossLog &losses)
{
    if (range.end <= range.begin)
        return CopyResult::kDone;
    if (const Preloaded *region = PreloadedFor(range.begin, range.end)) {
        // Read and checked before: what writers overwrote first was told
        // then, and the rest stays the anchor's.
        uint64_t at = range.begin;
        for (const ByteRange &valid : region->valid) {
            uint64_t begin = std::max(valid.begin, range.begin), end = std::min(valid.end, range.end);
            if (begin >= end)
                continue;
            if (begin > at)
                out.Gap();
            if (!out.Write(&memory_[region->at + (size_t)(begin - region->range.begin)], (size_t)(end - begin)))
                return CopyResult::kOutputFailed;
            copied_ += end - begin;
            at = end;
        }
        if (at < range.end)
            out.Gap();
        return CopyResult::kDone;
    }
    if (range.Size() <= kCopyChunk / 16)
        return CopyShort(range, out, losses);
    if (!Buffer(chunk_))
        return CopyResult::kReadFailed;
    for (uint64_t piece = range.begin; piece < range.end;) {
        size_t length = (size_t)std::min<uint64_t>(kCopyChunk, range.end - piece);
        if (lost_) {
            losses.unreadBytes += range.end - piece;
            out.Gap();
            return CopyResult::kDone;
        }
        if (!ReadFile(piece, chunk_.data(), length))
            return CopyResult::kReadFailed;
        if (lost_)
            continue;
        CopyResult result = Give(ByteRange{piece, piece + length}, chunk_.data(), out, losses);
        if (result != CopyResult::kDone)
            return result;
        piece += length;
    }
    return CopyResult::kDone;
}

LogView::CopyResult LogView::CopyShort(const ByteRange &range, DataSink &out, LossLog &losses)
{
    bool inPiece = range.begin >= pieceRange_.begin && range.end <= pieceRange_.end;
    if (!inPiece && !lost_ && !FetchPiece(range.begin, range.end) && failed_)
        return CopyResult::kReadFailed;
    if (lost_ && !inPiece) {
        losses.unreadBytes += range.Size();
        out.Gap();
        return CopyResult::kDone;
    }
    return Give(range, piece_.data() + (size_t)(range.begin - pieceRange_.begin), out, losses);
}

std::string LogView::MarkerTimestampAt(uint64_t offset)
{
    if (offset == anchor_.state.offset)
        return anchor_.LiveTimestamp();
    const ByteRange older = anchor_.state.OlderArea();
    if (offset < older.begin || offset > older.end || older.end - offset < kEndMarkerSize)
        return "";
    char marker[kEndMarkerSize];
    size_t got = 0;
    if (!Read(offset, marker, sizeof marker, &got) || got < sizeof marker || !IsEndMarker(marker) ||
        ValidFrom(offset, offset + kEndMarkerSize) > offset)
        return "";
    return std::string(marker + kTimestampAt, kTimestampSize);
}

bool LogView::LookForInnerMarker(uint64_t offset, const char *bytes, size_t length)
{
    if (offset + length > anchor_.state.offset || length == 0)
        return false;
    // A marker across two pieces: the end of the last one and the start of
    // this one side by side.
    uint64_t found = kNowhere;
    if (edgeEnd_ == offset) {
        size_t head = std::min<size_t>(length, kEndMarkerSize - 1);
        memcpy(edge_ + kEndMarkerSize - 1, bytes, head);
        size_t hit = FindEndMarker(edge_, kEndMarkerSize - 1 + head, 0);
        if (hit != SIZE_MAX)
            found = offset - (kEndMarkerSize - 1) + hit;
    }
    size_t hit = FindEndMarker(bytes, length, 0);
    if (found == kNowhere && hit != SIZE_MAX)
        found = offset + hit;
    if (length >= kEndMarkerSize - 1) {
        memcpy(edge_, bytes + length - (kEndMarkerSize - 1), kEndMarkerSize - 1);
        edgeEnd_ = offset + length;
    } else {
        edgeEnd_ = kNowhere;
    }
    if (found == kNowhere || innerMarker_ != kNowhere)
        return false;
    // The time a wrap writes is not earlier than the live marker's: another
    // marker is data shaped like one, with nothing to wait for.
    std::string marker = found >= offset ? std::string(bytes + (size_t)(found - offset), kEndMarkerSize)
                                         : std::string(edge_ + (size_t)(found - (offset - (kEndMarkerSize - 1))),
                                                       kEndMarkerSize);
    if (marker.substr(kTimestampAt, kTimestampSize) >= anchor_.LiveTimestamp()) {
        for (int attempt = 0; attempt < kSettleTries && !StopRequested(); ++attempt) {
            if (!TestGate::Get().Stop("settle"))
                SleepMilliseconds(kSettlePauseMs);
            if (!Check() || lost_ || ValidFrom(found, found + kEndMarkerSize) > found)
                return false;
        }
    }
    innerMarker_ = found;
    return true;
}

void LogView::InspectPreloaded()
{
    for (const Preloaded &region : preloaded_)
        if (region.range.begin < anchor_.state.offset)
            for (const ByteRange &valid : region.valid)
                LookForInnerMarker(valid.begin, &memory_[region.at + (size_t)(valid.begin - region.range.begin)],
                                   (size_t)valid.Size());
}

KnownMarkerCollector::KnownMarkerCollector(const LogView *view, KnownMarkers *known, bool stopWhenFull)
    : view_(view), known_(known), stopWhenFull_(stopWhenFull)
{
    known_->list.clear();
    known_->knownTo = kNowhere;
}

bool KnownMarkerCollector::OnMarker(uint64_t offset, const char *marker, uint64_t runBegin)
{
    if (known_->knownTo != kNowhere)
        return true;
    if (known_->list.size() == kKnownMarkers) {
        known_->knownTo = offset;
        return !stopWhenFull_;
    }
    // One that writers overwrote before it was read is none of the anchor's.
    if (view_ == nullptr || view_->ValidFrom(offset, offset + kEndMarkerSize) == offset)
        known_->list.push_back(KnownMarker{offset, runBegin, std::string(marker, kEndMarkerSize), std::string()});
    return true;
}

bool ReadBytesBeforeMarkers(ByteSource &source, KnownMarkers *known)
{
    for (KnownMarker &marker : known->list) {
        if (!marker.before.empty())
            continue;
        uint64_t from = std::max(marker.runBegin, marker.offset > kTailSize ? marker.offset - kTailSize : 0);
        marker.before.resize((size_t)(marker.offset - from));
        size_t got = 0;
        if (!marker.before.empty() && !source.Read(from, &marker.before[0], marker.before.size(), &got))
            return false;
    }
    return true;
}

bool KeepKnownAfterGrowth(KnownMarkers *known, uint64_t frontier)
{
    std::vector<KnownMarker> kept;
    for (KnownMarker &marker : known->list) {
        if (marker.offset < frontier)
            continue;
        uint64_t oldFrom = marker.offset - marker.before.size();
        if (oldFrom < frontier)
            marker.before = marker.before.substr((size_t)(frontier - oldFrom));
        marker.runBegin = std::max(marker.runBegin, frontier);
        kept.push_back(marker);
    }
    known->list.swap(kept);
    return known->knownTo == kNowhere || (!known->list.empty() && known->knownTo >= frontier);
}

// LogView.cpp - reads checked against looks, and what is still the anchor's.

#include "LogView.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "Counts.h"
#include "Laps.h"
#include "LogFormat.h"
#include "TestGate.h"

// Adds up the bytes and widens the span that holds them. Losses of [100, 150) and [300, 320) are
// told as 70 bytes at offsets 100 to 320, so the span may take in bytes that were not lost. An
// empty range changes nothing, which lets callers pass the part before ValidFrom without a test.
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

std::string DisorderNote(const std::string &path, const MarkerDisorder &disorder)
{
    const std::string first = "at offset " + std::to_string(disorder.first);
    const std::string dated = " (dated " + disorder.timestamp + ")";
    if (disorder.count == 1)
        return path + ": the older data holds an end marker " + first + " out of order with the others" + dated +
               ": data shaped like a marker, printed as the file holds it";
    return path + ": the older data holds " + std::to_string(disorder.count) +
           " end markers out of order with the others, the first " + first + dated +
           ": data shaped like markers, printed as the file holds them";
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

// To begin with, the view compares against the anchor itself, and all the anchor's bytes count as
// its own. The two marks say from where on that still holds on each side of W, and they move up as
// writers overwrite.
LogView::LogView(ReadOnlyFile &file, const Look &anchor)
    : file_(file), anchor_(anchor), reference_(anchor), olderFrom_(anchor.state.OlderArea().begin),
      cycleFrom_(kDataAreaStart)
{
}

void LogView::SetKnown(const KnownMarkers &known)
{
    // Once a lap was followed, known_ holds the markers of the newer reference, and the anchor's
    // must not replace them.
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

// Takes a new look at the file and moves the marks past what writers did since the reference.
// False means only that reading failed. True does not say that bytes just read are intact: callers
// still have to ask lost_ and ValidFrom.
bool LogView::Check()
{
    // Nothing of the anchor is left to check for.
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
        // Such a write goes forward from W, so the older area is given up, while the current cycle
        // before W stays as long as the reference is the anchor. After a lap the reference's W may
        // lie in what was the anchor's cycle, and that goes too.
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
    if (!Compare(file_, reference_, knownSet_ ? &known_ : nullptr, &now, &comparison, &error_)) {
        failed_ = true;
        return false;
    }
    if (comparison.change == Change::kLapped)
        AfterLap(now, comparison);
    else
        Account(now, comparison);
    // AfterLap and Account return nothing; a read that failed in them shows in failed_.
    return !failed_;
}

void LogView::Account(const Look &now, const Comparison &comparison)
{
    switch (comparison.change) {
    case Change::kNone:
    case Change::kLapped:
        break;
    case Change::kAppended: {
        // All up to the end of the new live marker has been written over: an append that moves W
        // from 500 to 800 leaves older bytes from 837 on. The marks go through max, here and
        // below, so a byte once given up never counts as valid again.
        uint64_t frontier = now.state.offset + (uint64_t)kEndMarkerSize;
        olderFrom_ = std::max(olderFrom_, frontier);
        // After a lap, the reference's appends run through the place where the anchor's current
        // cycle lay, so that mark moves as well.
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

// Both parameters are copies, because FindLap is given pointers to them and the caller's own are
// to stay as they were.
void LogView::AfterLap(Look now, Comparison comparison)
{
    lapped_ = true;
    // Without the known markers there is nothing to recognise a lap by, so the anchor's bytes can
    // no longer be told from newer ones.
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
    // Must run before referenceIsAnchor_ is cleared below. Seen from a later reference, the
    // anchor's cycle is itself older data, so the older mark applies to it.
    cycleFrom_ = std::max({cycleFrom_, referenceIsAnchor_ ? findings.cycleFrom : findings.olderFrom, reach});
    // The look, its markers and the flag change together: the next Check compares with this
    // reference, using the markers that belong to it.
    reference_ = now;
    known_ = findings.known;
    referenceIsAnchor_ = false;
}

// The first offset in [begin, end] from which the bytes are still the anchor's, or end when none
// are. With the anchor's W at 1000 and cycleFrom_ at 300, [200, 400) gives 300, [400, 500) gives
// 400 and [100, 200) gives 200, that is, nothing. The side of W is chosen by begin alone, so a
// range must not reach across W.
uint64_t LogView::ValidFrom(uint64_t begin, uint64_t end) const
{
    if (lost_)
        return end;
    uint64_t from = begin < anchor_.state.offset ? cycleFrom_ : olderFrom_;
    return std::min(end, std::max(begin, from));
}

// Only a region that holds the whole range will do; a range that is partly in memory is read from
// the file.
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
    // ReadFile is asked only for bytes expected to be there, so a short read is a failure here,
    // unlike in the long reads of Read.
    if (got < length) {
        error_ = "the file got shorter while it was read";
        failed_ = true;
        return false;
    }
    TestGate::Get().Stop("piece");
    // The check comes after the read: a write that reached these bytes before they were read then
    // shows in the marks. Checked first, a write between the two would go unnoticed. With checks
    // deferred, EndDeferredChecks does this for all the reads at once.
    return deferred_ || Check();
}

bool LogView::EndDeferredChecks()
{
    if (!deferred_)
        return !failed_;
    // Cleared before the check, so that later reads are checked one by one again. This single
    // check covers the reads made so far because it comes after them.
    deferred_ = false;
    return Check();
}

// Reads the regions into memory and notes which parts were still the anchor's when read; writers
// cannot touch them after that. False with failed_ unset means that the regions pass the limit or
// memory ran out, and then nothing was read.
bool LogView::Preload(const std::vector<ByteRange> &regions, size_t limit, LossLog &losses)
{
    uint64_t total = 0;
    for (const ByteRange &region : regions)
        total += region.Size();
    if (total > limit)
        return false;
    try {
        // Sized once for all regions. total is within limit, a size_t, so the cast loses nothing.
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
            // ReadFile returns true for a view that is lost, so this has to be asked apart.
            if (lost_)
                break;
            uint64_t valid = ValidFrom(piece, piece + length);
            losses.Overwritten(ByteRange{piece, valid}, piece < anchor_.state.offset);
            if (valid < piece + length) {
                // A piece valid from its start carries on the last range. One that lost its head
                // starts a new range, and the hole between them becomes a gap in Copy.
                if (!loaded.valid.empty() && loaded.valid.back().end == valid)
                    loaded.valid.back().end = piece + length;
                else
                    loaded.valid.push_back(ByteRange{valid, piece + length});
            }
            piece += length;
        }
        preloaded_.push_back(loaded);
        // Advances by the full size even when reading broke off, which matches the places worked
        // out from region.at.
        at += (size_t)region.Size();
    }
    return true;
}

bool LogView::Read(uint64_t offset, char *buffer, size_t length, size_t *got)
{
    // Memory is asked before failed_ and lost_, so preloaded regions can be read even when the
    // file no longer serves.
    if (const Preloaded *region = PreloadedFor(offset, offset + length)) {
        memcpy(buffer, &memory_[region->at + (size_t)(offset - region->range.begin)], length);
        *got = length;
        return true;
    }
    if (failed_ || lost_)
        return false;
    // A long read goes straight into the caller's buffer, without the shared piece, and may give
    // fewer bytes than asked for; got says how many.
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
    // Cut at the size the reference saw, since ReadFile takes a short read for a failure: in a
    // file of 1000 bytes, 37 bytes asked for at 990 give 10.
    uint64_t end = std::min<uint64_t>(offset + length, std::max<uint64_t>(size, offset));
    if (!FetchPiece(offset, end))
        return false;
    *got = (size_t)(end - offset);
    memcpy(buffer, piece_.data() + (size_t)(offset - pieceRange_.begin), *got);
    return true;
}

// Makes piece_ hold [begin, end). The range may be no longer than kCopyChunk; both callers keep to
// a sixteenth of it. False means that a read failed or that the view is lost, and failed_ tells
// which.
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
    // The test before the subtraction keeps it from wrapping near the start of the file. Were
    // kCopyChunk 4096, a range [5000, 5037) with W at 1000 would be read from 1037, as 5037 - 4096
    // = 941 lies on the other side of W.
    uint64_t from = std::max(floor, end > kCopyChunk ? end - kCopyChunk : 0);
    // A range that begins below the floor, inside the live marker, is still read from its own
    // start.
    from = std::min(from, begin);
    if (!ReadFile(from, piece_.data(), (size_t)(end - from)))
        return false;
    pieceRange_ = ByteRange{from, end};
    return !lost_;
}

// Allocates a buffer at its first use and keeps it. Running out of memory becomes an ordinary
// failure with a message, not an exception.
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
    // What is left of a cycle piece is searched for a marker before it is written out. The search
    // may wait and check the file again, which can move cycleFrom_, so valid is asked for once
    // more.
    if (cycle && valid < range.end) {
        LookForInnerMarker(valid, bytes + (size_t)(valid - range.begin), (size_t)(range.end - valid));
        valid = ValidFrom(range.begin, range.end);
    }
    losses.Overwritten(ByteRange{range.begin, valid}, cycle);
    // The gap is told before the bytes that follow it, so the output knows they do not join what
    // it got last.
    if (valid > range.begin)
        out.Gap();
    if (valid < range.end) {
        if (!out.Write(bytes + (size_t)(valid - range.begin), (size_t)(range.end - valid)))
            return CopyResult::kOutputFailed;
        FindDataMarkers(valid, bytes + (size_t)(valid - range.begin), (size_t)(range.end - valid));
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
        // The valid ranges are in file order, and at is how far the range has been dealt with. For
        // [100, 500) with valid ranges [100, 200) and [250, 600), this writes 100 to 200, tells a
        // gap and writes 250 to 500.
        for (const ByteRange &valid : region->valid) {
            uint64_t begin = std::max(valid.begin, range.begin), end = std::min(valid.end, range.end);
            if (begin >= end)
                continue;
            if (begin > at)
                out.Gap();
            const char *bytes = &memory_[region->at + (size_t)(begin - region->range.begin)];
            if (!out.Write(bytes, (size_t)(end - begin)))
                return CopyResult::kOutputFailed;
            FindDataMarkers(begin, bytes, (size_t)(end - begin));
            copied_ += end - begin;
            at = end;
        }
        if (at < range.end)
            out.Gap();
        return CopyResult::kDone;
    }
    // Short ranges share the piece that Read keeps, so many small runs close together cost few
    // reads and checks.
    if (range.Size() <= kCopyChunk / 16)
        return CopyShort(range, out, losses);
    if (!Buffer(chunk_))
        return CopyResult::kReadFailed;
    for (uint64_t piece = range.begin; piece < range.end;) {
        size_t length = (size_t)std::min<uint64_t>(kCopyChunk, range.end - piece);
        if (lost_) {
            // All that remains is counted as unread with a single gap, and the copy still ends as
            // done: a loss is not a failure.
            losses.unreadBytes += range.end - piece;
            out.Gap();
            return CopyResult::kDone;
        }
        if (!ReadFile(piece, chunk_.data(), length))
            return CopyResult::kReadFailed;
        // piece has not moved, so the branch above counts the bytes just read among the unread
        // ones.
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
    // Noted before FetchPiece, which changes pieceRange_ even when it finds the view lost. A range
    // whose bytes were held already goes to Give, which counts as overwritten what is no longer
    // valid; one that was not is counted as unread.
    bool inPiece = range.begin >= pieceRange_.begin && range.end <= pieceRange_.end;
    // A fetch that fails without failed_ has found the view lost, which the next test deals with.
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
    // The offset is compared with the end before the subtraction, which would otherwise wrap
    // round.
    if (offset < older.begin || offset > older.end || older.end - offset < kEndMarkerSize)
        return "";
    char marker[kEndMarkerSize];
    size_t got = 0;
    // ValidFrom is asked after the read, because the check within Read may have moved the marks
    // past this marker. An empty string is the answer whenever no whole marker of the anchor's is
    // there.
    if (!Read(offset, marker, sizeof marker, &got) || got < sizeof marker || !IsEndMarker(marker) ||
        ValidFrom(offset, offset + kEndMarkerSize) > offset)
        return "";
    return std::string(marker + kTimestampAt, kTimestampSize);
}

// Looks for a marker inside the current cycle, which a wrap leaves when its control record is not
// yet written. True only the first time one is found and stays in place; its offset is then kept
// in innerMarker_.
bool LogView::LookForInnerMarker(uint64_t offset, const char *bytes, size_t length)
{
    if (offset + length > anchor_.state.offset || length == 0)
        return false;
    uint64_t found = kNowhere;
    std::string marker;
    // Fed even when a marker is known already: the search carries its last bytes from piece to
    // piece, and a skipped piece would break the stretch. The marker is copied, as its bytes may
    // lie in a buffer of the search's own.
    cycleSearch_.Feed(offset, bytes, length, [&](uint64_t at, const char *shaped) {
        if (found == kNowhere) {
            found = at;
            marker.assign(shaped, kEndMarkerSize);
        }
    });
    if (found == kNowhere || innerMarker_ != kNowhere)
        return false;
    // The time a wrap writes is not earlier than the live marker's: another
    // marker is data shaped like one, with nothing to wait for.
    if (marker.substr(kTimestampAt, kTimestampSize) >= anchor_.LiveTimestamp()) {
        for (int attempt = 0; PauseForWrap(attempt); ++attempt) {
            // If the wrap finishes during a pause, the check moves cycleFrom_ past its marker, and
            // there is no stray marker to tell of.
            if (!Check() || lost_ || ValidFrom(found, found + kEndMarkerSize) > found)
                return false;
        }
    }
    innerMarker_ = found;
    return true;
}

void LogView::FindDataMarkers(uint64_t offset, const char *bytes, size_t length)
{
    // Only for bytes from W on; markers in the current cycle are the business of
    // LookForInnerMarker.
    if (offset >= anchor_.state.offset)
        dataSearch_.Feed(offset, bytes, length,
                         [this](uint64_t at, const char *marker) { dataMarkers_.Add(at, marker); });
}

// Does for the preloaded parts of the cycle what Give does for pieces read from the file. Only the
// valid ranges are searched, as the rest may hold a newer cycle's bytes.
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
    // Starts from an empty list, whatever the caller's held. knownTo stays at kNowhere until a
    // marker no longer fits.
    known_->list.clear();
    known_->knownTo = kNowhere;
}

bool KnownMarkerCollector::OnMarker(uint64_t offset, const char *marker, uint64_t runBegin)
{
    // The list is full and its limit set: later markers are passed over, but the scan goes on for
    // the sake of others who listen.
    if (known_->knownTo != kNowhere)
        return true;
    if (known_->list.size() == kKnownMarkers) {
        // The first marker that does not fit is not stored; its offset marks how far the list is
        // complete. With the list full and the next marker at 9000, knownTo becomes 9000.
        known_->knownTo = offset;
        return !stopWhenFull_;
    }
    // One that writers overwrote before it was read is none of the anchor's.
    if (view_ == nullptr || view_->ValidFrom(offset, offset + kEndMarkerSize) == offset)
        known_->list.push_back(KnownMarker{offset, runBegin, std::string(marker, kEndMarkerSize), std::string()});
    return true;
}


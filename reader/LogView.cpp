// LogView.cpp - looks at the file, and reads checked against them.

#include "LogView.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "Counts.h"
#include "LogFormat.h"

namespace {

const int kQuickTries = 20;
const int kSlowTries = 5;
const unsigned kSlowTryPauseMs = 20;

// One look, whatever it finds; `steady` when the record read last is the
// one read first.
bool ReadLookOnce(ReadOnlyFile &file, Look *look, bool *steady, std::string *detail)
{
    char first[kControlRecordSize + kHeadSize];
    size_t got = 0;
    uint64_t size = 0;
    if (!file.ReadAt(0, first, sizeof first, &got, detail) || !file.Size(&size, detail))
        return false;
    size_t recordLength = std::min<size_t>(got, kControlRecordSize);
    look->record.assign(first, recordLength);
    look->head.clear();
    look->tail.clear();
    look->marker.clear();

    uint64_t w = 0;
    if (recordLength == kControlRecordSize && HasControlRecordMarkers((const unsigned char *)first))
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
    look->state = ClassifyLog(size, first, recordLength, look->marker.data(), look->marker.size());
    if (look->state.Good() && w > 0) {
        uint64_t headEnd = std::min<uint64_t>(std::min<uint64_t>(w, kDataAreaStart + kHeadSize), got);
        look->head.assign(first + kDataAreaStart, (size_t)(headEnd - kDataAreaStart));
    }

    char again[kControlRecordSize];
    size_t againGot = 0;
    if (!file.ReadAt(0, again, sizeof again, &againGot, detail))
        return false;
    *steady = look->record.compare(0, std::string::npos, again, againGot) == 0;
    return true;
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
        if (steady && look->state.Good() && !look->state.Empty())
            return LookResult::kTaken;
    }
    return steady ? LookResult::kTaken : LookResult::kUnsteady;
}

void LossLog::Overwritten(const ByteRange &range)
{
    if (range.end <= range.begin)
        return;
    overwrittenBytes += range.Size();
    overwrittenFrom = std::min(overwrittenFrom, range.begin);
    overwrittenTo = std::max(overwrittenTo, range.end);
}

void LossLog::Tell(const std::string &path) const
{
    if (overwrittenBytes > 0)
        Say(path + ": writers overwrote " + Bytes(overwrittenBytes) + " of older data (at offsets " +
            std::to_string(overwrittenFrom) + " to " + std::to_string(overwrittenTo) +
            ") before they could be read; they are left out");
    if (lappedBytes > 0)
        Say(path + ": writers went round the log while it was read; the " + Bytes(lappedBytes) +
            " not yet read " + (lappedBytes == 1 ? "is" : "are") + " left out");
}

bool LogView::Check()
{
    if (lapped_)
        return true;
    Look &now = now_;
    switch (TakeLook(file_, &now, &error_)) {
    case LookResult::kReadFailed:
        failed_ = true;
        return false;
    case LookResult::kUnsteady:
        lapped_ = true;
        return true;
    case LookResult::kTaken:
        break;
    }
    const LogState &state = now.state;
    const uint64_t w = anchor_.state.offset;
    if (!state.Good() || state.Empty()) {
        // A call that stopped after covering the marker at W (a writer
        // killed or stopped there): how far it got cannot be told, but it
        // began at W. Anything else rewrote the record or the file.
        bool stuckAppend = state.recordValid && state.offset >= w &&
                           (state.problem == LogProblem::kNoMarkerAtOffset ||
                            state.problem == LogProblem::kTruncatedMarker ||
                            state.problem == LogProblem::kOffsetBeyondEnd);
        if (stuckAppend)
            frontier_ = kNowhere;
        else
            lapped_ = true;
        return true;
    }
    if (state.size < anchor_.state.size || state.offset < w ||
        now.head.compare(0, anchor_.head.size(), anchor_.head) != 0) {
        lapped_ = true;
        return true;
    }
    // The bytes before the anchor's W, as they are now.
    std::string &tail = tail_;
    tail = now.tail;
    if (state.offset != w) {
        tail.resize(anchor_.tail.size());
        size_t got = 0;
        if (!tail.empty() && !file_.ReadAt(w - anchor_.tail.size(), &tail[0], tail.size(), &got, &error_)) {
            failed_ = true;
            return false;
        }
        tail.resize(got);
    }
    if (tail != anchor_.tail || (state.offset == w && now.marker != anchor_.marker)) {
        lapped_ = true;
        return true;
    }
    if (frontier_ != kNowhere && state.offset > w) {
        frontier_ = std::max<uint64_t>(frontier_, state.offset + (uint64_t)kEndMarkerSize);
        if (latest_.state.offset < state.offset)
            latest_ = now;
    }
    return true;
}

uint64_t LogView::ValidFrom(uint64_t begin, uint64_t end) const
{
    if (lapped_)
        return end;
    if (begin < anchor_.state.offset)
        return begin;
    if (frontier_ == kNowhere)
        return end;
    return std::min(end, std::max(begin, frontier_));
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
        for (uint64_t piece = region.begin; piece < region.end;) {
            size_t length = (size_t)std::min<uint64_t>(kCopyChunk, region.end - piece);
            if (lapped_)
                break;
            if (!ReadFile(piece, &memory_[at + (size_t)(piece - region.begin)], length))
                return false;
            uint64_t valid = ValidFrom(piece, piece + length);
            if (lapped_)
                break;
            losses.Overwritten(ByteRange{piece, valid});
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
    if (failed_ || lapped_)
        return false;
    if (!file_.ReadAt(offset, buffer, length, got, &error_)) {
        failed_ = true;
        return false;
    }
    return Check() && !lapped_;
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

LogView::CopyResult LogView::Copy(const ByteRange &range, DataSink &out, LossLog &losses)
{
    if (range.end <= range.begin)
        return CopyResult::kDone;
    if (const Preloaded *region = PreloadedFor(range.begin, range.end)) {
        // Losses were told when the bytes were read.
        for (const ByteRange &valid : region->valid) {
            uint64_t begin = std::max(valid.begin, range.begin), end = std::min(valid.end, range.end);
            if (begin >= end)
                continue;
            if (!out.Write(&memory_[region->at + (size_t)(begin - region->range.begin)], (size_t)(end - begin)))
                return CopyResult::kOutputFailed;
            copied_ += end - begin;
        }
        return CopyResult::kDone;
    }
    if (range.Size() <= kCopyChunk / 16)
        return CopyShort(range, out, losses);
    if (!Buffer(chunk_))
        return CopyResult::kReadFailed;
    for (uint64_t piece = range.begin; piece < range.end;) {
        if (lapped_)
            return CopyResult::kDone;
        size_t length = (size_t)std::min<uint64_t>(kCopyChunk, range.end - piece);
        if (!ReadFile(piece, chunk_.data(), length))
            return CopyResult::kReadFailed;
        uint64_t valid = ValidFrom(piece, piece + length);
        if (lapped_)
            return CopyResult::kDone;
        losses.Overwritten(ByteRange{piece, valid});
        if (valid < piece + length) {
            if (!out.Write(chunk_.data() + (size_t)(valid - piece), (size_t)(piece + length - valid)))
                return CopyResult::kOutputFailed;
            copied_ += piece + length - valid;
        }
        piece += length;
    }
    return CopyResult::kDone;
}

LogView::CopyResult LogView::CopyShort(const ByteRange &range, DataSink &out, LossLog &losses)
{
    if (range.begin < pieceRange_.begin || range.end > pieceRange_.end) {
        if (lapped_)
            return CopyResult::kDone;
        if (!Buffer(piece_))
            return CopyResult::kReadFailed;
        // A piece that ends with the range and reaches back: runs come
        // oldest first, which is backwards through the file. It stays on
        // the range's side of W.
        const uint64_t w = anchor_.state.offset;
        uint64_t floor = range.begin < w ? (uint64_t)kDataAreaStart : w + (uint64_t)kEndMarkerSize;
        uint64_t begin = std::max(floor, range.end > kCopyChunk ? range.end - kCopyChunk : 0);
        begin = std::min(begin, range.begin);
        size_t length = (size_t)(range.end - begin);
        if (!ReadFile(begin, piece_.data(), length))
            return CopyResult::kReadFailed;
        if (lapped_)
            return CopyResult::kDone;
        pieceRange_ = ByteRange{begin, range.end};
        pieceValidFrom_ = ValidFrom(begin, range.end);
    }
    uint64_t valid = std::min(range.end, std::max(range.begin, pieceValidFrom_));
    losses.Overwritten(ByteRange{range.begin, valid});
    if (valid < range.end) {
        if (!out.Write(piece_.data() + (size_t)(valid - pieceRange_.begin), (size_t)(range.end - valid)))
            return CopyResult::kOutputFailed;
        copied_ += range.end - valid;
    }
    return CopyResult::kDone;
}

KnownMarkerCollector::KnownMarkerCollector(const LogView &view, KnownMarkers *known, bool stopWhenFull)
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
    if (view_.ValidFrom(offset, offset + kEndMarkerSize) == offset)
        known_->list.push_back(KnownMarker{offset, runBegin, std::string(marker, kEndMarkerSize), std::string()});
    return true;
}

bool ReadBytesBeforeMarkers(ByteSource &source, KnownMarkers *known)
{
    for (KnownMarker &marker : known->list) {
        uint64_t from = std::max(marker.runBegin, marker.offset > kTailSize ? marker.offset - kTailSize : 0);
        marker.before.resize((size_t)(marker.offset - from));
        size_t got = 0;
        if (!marker.before.empty() && !source.Read(from, &marker.before[0], marker.before.size(), &got))
            return false;
    }
    return true;
}

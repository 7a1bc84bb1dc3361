// Look.cpp - looks at the file, and what one tells against another.

#include "Look.h"

#include <algorithm>

#include "LogFormat.h"
#include "TestGate.h"

namespace {

const int kQuickTries = 20;
const int kSlowTries = 5;
const unsigned kSlowTryPauseMs = 20;
// Looks taken for one digest while writers go round between a look and its
// hashes.
const int kDigestTries = 8;
// A writer in the middle of a wrap is given this long to write its record.
const int kSettleTries = 20;
const unsigned kSettlePauseMs = 25;
// The most of a cycle searched for a wrap's marker.
const uint64_t kWrapSearchLimit = 64 << 20;

WindowRandom &Random()
{
    static WindowRandom random(TestGate::Get().Seed(RandomSeed()));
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

    TestGate::Get().Stop("record");
    char again[kControlRecordSize];
    size_t againGot = 0;
    if (!file.ReadAt(0, again, sizeof again, &againGot, detail))
        return false;
    *steady = look->record.compare(0, std::string::npos, again, againGot) == 0;
    return true;
}

// Whether writers went round since `look`: its W gone back in the control
// record, or the bytes before it, which appends never write and a lap past
// W rewrites, no longer the look's. What a lap still on its way leaves
// there, the next measure against the look tells (Compare).
bool OvertakenSince(ReadOnlyFile &file, const Look &look, bool *overtaken, std::string *detail)
{
    unsigned char record[kControlRecordSize];
    size_t got = 0;
    if (!file.ReadAt(0, (char *)record, sizeof record, &got, detail))
        return false;
    const uint64_t w = look.state.offset;
    if (got < kControlRecordSize || !HasControlRecordMarkers(record) || GetControlRecordOffset(record) < w) {
        *overtaken = true;
        return true;
    }
    std::string tail(look.tail.size(), '\0');
    got = 0;
    if (!tail.empty() && !file.ReadAt(w - tail.size(), &tail[0], tail.size(), &got, detail))
        return false;
    tail.resize(got);
    *overtaken = tail != look.tail;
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
// `*beyondCycle` tells a lap shown by bytes that a wrap still being written
// cannot have reached.
bool CompareOnce(ReadOnlyFile &file, const Look &reference, const KnownMarkers *known, const Look &now,
                 Comparison *comparison, bool *cycleEndSame, bool *beyondCycle, std::string *detail)
{
    *comparison = Comparison();
    *cycleEndSame = *beyondCycle = false;
    const uint64_t w = reference.state.offset, nowW = now.state.offset;
    if (now.state.size < reference.state.size) {
        comparison->change = Change::kShorter;
        return true;
    }
    std::vector<uint64_t> hashes;
    if (!HashWindows(file, reference.digest.windows, &hashes, detail))
        return false;
    // The nearest of the reference's stale markers that appends up to `now`
    // left, with what is left of the bytes before it: where the previous
    // cycle ended, which is where the cycle a lap finishes ends too when its
    // blocks are alike, writing its marker there with its own time. Read
    // with the windows, before the look below.
    const KnownMarker *nearest = nullptr;
    if (known != nullptr) {
        auto first = FirstKnownFrom(*known, std::max(w, nowW) + (uint64_t)kEndMarkerSize);
        nearest = first != known->list.end() ? &*first : nullptr;
    }
    std::string nearestNow, nearestThen;
    uint64_t nearestFrom = 0;
    if (nearest != nullptr) {
        uint64_t beforeFrom = nearest->offset - nearest->before.size();
        nearestFrom = std::max(beforeFrom, std::max(w, nowW) + (uint64_t)kEndMarkerSize);
        nearestThen = nearest->before.substr((size_t)(nearestFrom - beforeFrom)) + nearest->marker;
        nearestNow.resize(nearestThen.size());
        size_t got = 0;
        if (!file.ReadAt(nearestFrom, &nearestNow[0], nearestNow.size(), &got, detail))
            return false;
        nearestNow.resize(got);
    }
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
    // Appends make the file no longer than their own end: anything beyond
    // was written by a cycle that ran further before a wrap.
    bool grown = now.state.size > std::max<uint64_t>(reference.state.size, nowW + (uint64_t)kEndMarkerSize);
    // The nearest stale marker tells nothing where writers appended up to it
    // meanwhile.
    bool nearestChanged = nearest != nullptr && nearestFrom >= reachEnd && nearestNow != nearestThen;
    *beyondCycle = olderChanged || grown || nearestChanged;

    if (nowW < w || (nowW == w && now.marker != reference.marker) || *beyondCycle)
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

bool PauseForWrap(int attempt)
{
    if (attempt >= kSettleTries || StopRequested())
        return false;
    if (!TestGate::Get().Stop("settle"))
        SleepMilliseconds(kSettlePauseMs);
    return true;
}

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

DigestResult TakeDigest(ReadOnlyFile &file, Look *look, std::string *detail)
{
    TestGate::Get().Stop("digest");
    look->digest.windows = PlanWindows(look->state.offset, look->state.size, Random());
    std::vector<uint64_t> hashes;
    if (!HashWindows(file, look->digest.windows, &hashes, detail))
        return DigestResult::kReadFailed;
    for (size_t i = 0; i < hashes.size(); ++i)
        look->digest.windows[i].hash = hashes[i];
    bool overtaken = false;
    if (!OvertakenSince(file, *look, &overtaken, detail))
        return DigestResult::kReadFailed;
    if (!overtaken)
        return DigestResult::kTaken;
    look->digest.windows.clear();
    return DigestResult::kOvertaken;
}

DigestResult TakeLookDigest(ReadOnlyFile &file, Look *look, std::string *detail)
{
    for (int attempt = 0; attempt < kDigestTries && !StopRequested(); ++attempt) {
        if (attempt > 0) {
            LookResult result = TakeLook(file, look, detail);
            if (result == LookResult::kReadFailed)
                return DigestResult::kReadFailed;
            if (result != LookResult::kTaken || !look->state.HasBlock())
                break;
        }
        DigestResult result = TakeDigest(file, look, detail);
        if (result != DigestResult::kOvertaken)
            return result;
    }
    return DigestResult::kOvertaken;
}

bool Compare(ReadOnlyFile &file, const Look &reference, const KnownMarkers *known, Look *now,
             Comparison *comparison, std::string *detail)
{
    bool cycleEndSame = false, beyondCycle = false;
    if (!CompareOnce(file, reference, known, *now, comparison, &cycleEndSame, &beyondCycle, detail))
        return false;
    // The start of the cycle rewritten while its record, or at least its
    // end, stayed: that may be a wrap being written, which changes the
    // record last of all, and writes nothing beyond the live marker.
    bool mayBeInWrap = comparison->change == Change::kInWrap ||
                       (comparison->change == Change::kLapped && now->state.offset >= reference.state.offset &&
                        cycleEndSame && !beyondCycle);
    if (!mayBeInWrap)
        return true;
    for (int attempt = 0; PauseForWrap(attempt); ++attempt) {
        Look next;
        LookResult result = TakeLook(file, &next, detail);
        if (result == LookResult::kReadFailed)
            return false;
        if (result != LookResult::kTaken || !next.state.HasBlock() || next.record == now->record)
            continue;
        // A look given with its digest is answered with one, hashed before
        // the measure below, which then vouches for it too.
        if (!now->digest.windows.empty()) {
            DigestResult digested = TakeDigest(file, &next, detail);
            if (digested == DigestResult::kReadFailed)
                return false;
            if (digested == DigestResult::kOvertaken)
                continue;
        }
        *now = next;
        return CompareOnce(file, reference, known, *now, comparison, &cycleEndSame, &beyondCycle, detail);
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

std::vector<KnownMarker>::const_iterator FirstKnownFrom(const KnownMarkers &known, uint64_t offset)
{
    return std::lower_bound(known.list.begin(), known.list.end(), offset,
                            [](const KnownMarker &marker, uint64_t at) { return marker.offset < at; });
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

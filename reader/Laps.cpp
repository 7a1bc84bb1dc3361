// Laps.cpp - telling the markers writers left since a look from its own.

#include "Laps.h"

#include <algorithm>

#include "LogFormat.h"

namespace {

// The reference's marker at `offset`, or nullptr (the list is in file order).
const KnownMarker *KnownAt(const KnownMarkers &known, uint64_t offset)
{
    auto found = FirstKnownFrom(known, offset);
    return found != known.list.end() && found->offset == offset ? &*found : nullptr;
}

class LapSink : public ScanSink {
public:
    LapSink(ByteSource &bytes, const KnownMarkers &known, uint64_t olderBegin, LapFindings *findings)
        : bytes_(bytes), known_(known), olderBegin_(olderBegin), findings_(findings)
    {
    }

    void OnRun(uint64_t, uint64_t) override {}

    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override
    {
        if (known_.knownTo != kNowhere && offset >= known_.knownTo) {
            findings_->unsure = true;
            findings_->unsureFrom = offset;
            return false;
        }
        if (IsKnown(offset, marker, runBegin)) {
            stoppedAt = offset;
            stopRunBegin = runBegin;
            return false;
        }
        LapFindings &found = *findings_;
        if (found.newMarkers > 0) {
            found.secondFurthest = found.oldest.end;
            found.headsLost += found.oldest.begin - kDataAreaStart;
        }
        ++found.newMarkers;
        found.oldest = ByteRange{runBegin, offset};
        KnownMarkers &fresh = found.known;
        if (fresh.knownTo == kNowhere) {
            if (fresh.list.size() < kKnownMarkers)
                fresh.list.push_back(KnownMarker{offset, runBegin, std::string(marker, kEndMarkerSize), ""});
            else
                fresh.knownTo = offset;
        }
        return true;
    }

    void OnCutTail(uint64_t offset, uint64_t length) override
    {
        if (offset == olderBegin_)
            cutAtStart = length;
    }

    uint64_t cutAtStart = 0;
    uint64_t stoppedAt = kNowhere;   // the first of the reference's markers left
    uint64_t stopRunBegin = 0;

private:
    // A known marker is the same 37 bytes at the same offset, with the bytes
    // before it as they were, as far as these are still data before it.
    bool IsKnown(uint64_t offset, const char *marker, uint64_t runBegin)
    {
        const KnownMarker *old = KnownAt(known_, offset);
        if (old == nullptr || old->marker.compare(0, kEndMarkerSize, marker, kEndMarkerSize) != 0)
            return false;
        uint64_t oldFrom = offset - old->before.size();
        uint64_t from = std::max(oldFrom, runBegin);
        if (from >= offset)
            return true;
        std::string now((size_t)(offset - from), '\0');
        size_t got = 0;
        if (!bytes_.Read(from, &now[0], now.size(), &got) || got < now.size())
            return false;
        return old->before.compare((size_t)(from - oldFrom), now.size(), now) == 0;
    }

    ByteSource &bytes_;
    const KnownMarkers &known_;
    uint64_t olderBegin_;
    LapFindings *findings_;
};

}  // namespace

// Scans the older area of `now` for what writers left since `reference`,
// whose stale markers are `known`. False when a read failed.
static bool ScanLap(ReadOnlyFile &file, const Look &reference, const KnownMarkers &known, const Look &now,
                    LapFindings *findings, std::string *detail)
{
    *findings = LapFindings();
    const ByteRange older = now.state.OlderArea();
    FileBytes bytes(file);
    LapSink sink(bytes, known, older.begin, findings);
    std::vector<char> window;
    if (!ScanOlderArea(bytes, older.begin, older.end, sink, window)) {
        *detail = bytes.Error().empty() ? "the file got shorter while it was read" : bytes.Error();
        return false;
    }
    // A cut tail at the very start: the new live marker covers the head of
    // the marker of a cycle that ended there, unless that one was known.
    if (sink.cutAtStart > 0) {
        uint64_t end = older.begin + sink.cutAtStart - kEndMarkerSize;
        if (KnownAt(known, end) == nullptr)
            findings->coveredEnd = end;
    }
    // The oldest run's bytes up to the reference's W, for telling whether it
    // carries on the reference's cycle.
    const uint64_t w = reference.state.offset;
    if (findings->newMarkers > 0 && findings->oldest.begin < w && findings->oldest.end >= w) {
        findings->tailFrom = std::max(findings->oldest.begin, (uint64_t)(w - reference.tail.size()));
        findings->tail.resize((size_t)(w - findings->tailFrom));
        size_t got = 0;
        if (!findings->tail.empty() &&
            (!file.ReadAt(findings->tailFrom, &findings->tail[0], findings->tail.size(), &got, detail) ||
             got < findings->tail.size()))
            findings->tail.clear();
    }

    // The markers known from now on: the new ones, then the reference's from
    // the first that is still there, whose bytes before it may now begin
    // later.
    KnownMarkers &fresh = findings->known;
    if (!ReadBytesBeforeMarkers(bytes, &fresh)) {
        *detail = bytes.Error();
        return false;
    }
    if (findings->unsure) {
        fresh.knownTo = std::min(fresh.knownTo, findings->unsureFrom);
    } else if (fresh.knownTo == kNowhere && sink.stoppedAt != kNowhere) {
        auto first = FirstKnownFrom(known, sink.stoppedAt);
        for (auto old = first; old != known.list.end(); ++old) {
            if (fresh.list.size() == kKnownMarkers) {
                fresh.knownTo = old->offset;
                break;
            }
            KnownMarker kept = *old;
            if (old == first) {
                uint64_t oldFrom = old->offset - old->before.size();
                uint64_t from = std::max(oldFrom, sink.stopRunBegin);
                kept.runBegin = std::max(old->runBegin, sink.stopRunBegin);
                kept.before = old->before.substr((size_t)(from - oldFrom));
            }
            fresh.list.push_back(kept);
        }
        if (fresh.knownTo == kNowhere)
            fresh.knownTo = known.knownTo;
    }
    return true;
}

namespace {

// Whether the oldest run carries on the reference's cycle: its bytes up to
// the reference's W as they were, but where writers appended after `now`
// ([now's W, reach)), which tells nothing either way.
bool CarriesOn(const Look &reference, const Comparison &comparison, const LapFindings &findings, uint64_t from,
               uint64_t reach)
{
    const ByteRange run = findings.oldest;
    const uint64_t w = reference.state.offset;
    if (run.end < w)
        return false;
    if (run.begin >= w)
        return true;   // its start was covered: taken for the old cycle's end
    const std::vector<DigestWindow> &windows = reference.digest.windows;
    for (size_t i = 0; i < windows.size(); ++i)
        if (windows[i].begin >= run.begin && windows[i].begin + windows[i].length <= w && comparison.same[i] == 0)
            return false;
    if (findings.tailFrom >= from && findings.tailFrom < reach)
        return true;
    uint64_t tailFrom = w - reference.tail.size();
    if (findings.tail.size() != w - findings.tailFrom)
        return false;
    return reference.tail.compare((size_t)(findings.tailFrom - tailFrom), findings.tail.size(), findings.tail) == 0;
}

// Writers appended up to `reach` (W + 37) while the scan went on: the
// markers it met below that are none of the lap's (the live marker moving
// on) or gone with their runs, and count for nothing.
void DropBelow(LapFindings *findings, const Look &now, uint64_t reach)
{
    if (reach <= now.state.OlderArea().begin)
        return;
    if (findings->coveredEnd != kNowhere)
        findings->coveredEnd = kNowhere;
    std::vector<KnownMarker> &list = findings->known.list;
    size_t dropped = 0;
    while (dropped < list.size() && list[dropped].offset < reach)
        ++dropped;
    if (dropped == 0)
        return;
    if (dropped >= findings->newMarkers) {
        // All of them: what the lap left lies beyond, as far as it is known.
        findings->newMarkers = 0;
        findings->headsLost = 0;
        findings->oldest = ByteRange{0, 0};
        findings->secondFurthest = kNowhere;
        findings->cycleGoesOn = false;
    } else {
        for (size_t i = 0; i < dropped; ++i)
            findings->headsLost -= list[i].runBegin - kDataAreaStart;
        findings->newMarkers -= dropped;
        if (findings->newMarkers == 1)
            findings->secondFurthest = kNowhere;
    }
    list.erase(list.begin(), list.begin() + (ptrdiff_t)dropped);
}

// How far writers wrote since the reference, once the scan is vouched for.
void Decide(const Look &reference, const Comparison &comparison, const Look &now, uint64_t reach,
            LapFindings *findings)
{
    uint64_t furthest = now.state.offset;
    if (findings->newMarkers > 0)
        furthest = std::max<uint64_t>(furthest, findings->oldest.end);
    if (findings->coveredEnd != kNowhere)
        furthest = std::max(furthest, findings->coveredEnd);
    findings->olderFrom = findings->unsure ? kNowhere : furthest + kEndMarkerSize;
    findings->cycleGoesOn =
        findings->newMarkers > 0 &&
        CarriesOn(reference, comparison, *findings, now.state.offset, std::max<uint64_t>(reach, now.state.offset));
    if (findings->unsure) {
        findings->cycleFrom = kNowhere;
    } else if (findings->cycleGoesOn) {
        uint64_t nearer = findings->secondFurthest != kNowhere ? findings->secondFurthest : (uint64_t)now.state.offset;
        findings->cycleFrom = std::max<uint64_t>(nearer, now.state.offset) + kEndMarkerSize;
    } else {
        findings->cycleFrom = findings->olderFrom;
    }
}

}  // namespace

LapResult FindLap(ReadOnlyFile &file, const Look &reference, const KnownMarkers &known, Look *now,
                  Comparison *comparison, LapFindings *findings, uint64_t *reach, std::string *detail)
{
    const int kTries = 8;
    for (int attempt = 0; attempt < kTries && !StopRequested(); ++attempt) {
        if (attempt > 0 || now->digest.windows.empty()) {
            // Measured afresh: the lap may have come after the look that
            // found it, and the scan starts from where the file is now.
            LookResult result = TakeLook(file, now, detail);
            if (result == LookResult::kReadFailed)
                return LapResult::kReadFailed;
            if (result != LookResult::kTaken || !now->state.HasBlock())
                continue;
            if (!Compare(file, reference, &known, now, comparison, detail))
                return LapResult::kReadFailed;
            if (comparison->change != Change::kLapped)
                return LapResult::kNoLap;
            // A lap after the look, before its hashes: from a new look.
            DigestResult digested = TakeDigest(file, now, detail);
            if (digested == DigestResult::kReadFailed)
                return LapResult::kReadFailed;
            if (digested == DigestResult::kOvertaken)
                continue;
        }
        if (!ScanLap(file, reference, known, *now, findings, detail))
            return LapResult::kReadFailed;
        // The scan holds if writers did no more than append meanwhile.
        Look after;
        LookResult result = TakeLook(file, &after, detail);
        if (result == LookResult::kReadFailed)
            return LapResult::kReadFailed;
        if (result != LookResult::kTaken || !after.state.HasBlock())
            continue;
        Comparison since;
        if (!Compare(file, *now, &findings->known, &after, &since, detail))
            return LapResult::kReadFailed;
        if (since.change == Change::kNone || since.change == Change::kAppended) {
            *reach = since.change == Change::kAppended ? after.state.offset + (uint64_t)kEndMarkerSize : 0;
            DropBelow(findings, *now, *reach);
            Decide(reference, *comparison, *now, *reach, findings);
            return LapResult::kFound;
        }
    }
    return LapResult::kGaveUp;
}

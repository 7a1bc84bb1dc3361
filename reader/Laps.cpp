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

// Whether no window of the reference's cycle from `from` up to its W
// changed.
bool WindowsKept(const Look &reference, const Comparison &comparison, uint64_t from)
{
    const uint64_t w = reference.state.offset;
    const std::vector<DigestWindow> &windows = reference.digest.windows;
    for (size_t i = 0; i < windows.size() && i < comparison.same.size(); ++i)
        if (windows[i].begin >= from && windows[i].begin + windows[i].length <= w && comparison.same[i] == 0)
            return false;
    return true;
}

// Whether the reference's bytes before its W from `from` on are as they
// were: `now` holds the file's bytes where the reference's tail lay, as the
// scan found them.
bool TailKept(const Look &reference, const std::string &now, uint64_t from)
{
    const uint64_t w = reference.state.offset;
    const uint64_t tailFrom = w - reference.tail.size();
    from = std::max(from, tailFrom);
    if (now.size() != reference.tail.size())
        return false;
    if (from >= w)
        return true;
    return reference.tail.compare((size_t)(from - tailFrom), (size_t)(w - from), now, (size_t)(from - tailFrom),
                                  (size_t)(w - from)) == 0;
}

// What the reference shows of a marker that the lap scan meets, besides
// its time. The cycle the reference printed holds no end marker but as data:
// one whose bytes its windows (or its tail) show unchanged is its own text.
// And where the run that holds the reference's W has the reference's bytes
// up to W as they were, that cycle was carried on past W, by the oldest
// cycle left, which ends at the last marker writers left: a cycle between
// that ended further would have written over that run first. A marker of
// theirs between is a block's text.
class ReferenceEvidence {
public:
    ReferenceEvidence(const Look &reference, const Comparison &comparison, const std::string &tailNow)
        : reference_(reference), comparison_(comparison), tailNow_(tailNow)
    {
    }

    bool IsData(uint64_t offset, uint64_t dataFrom, bool more)
    {
        const uint64_t w = reference_.state.offset;
        if (offset + kEndMarkerSize <= w && Vouched(offset, offset + kEndMarkerSize))
            return true;
        if (!carriedOn_ && dataFrom < w && offset >= w && WindowsKept(reference_, comparison_, dataFrom) &&
            TailKept(reference_, tailNow_, dataFrom))
            carriedOn_ = true;
        return carriedOn_ && more;
    }

private:
    // Every byte of [begin, end), in the reference's cycle, in a window
    // that did not change or in its tail as it was.
    bool Vouched(uint64_t begin, uint64_t end) const
    {
        const std::vector<DigestWindow> &windows = reference_.digest.windows;
        // Windows lie in file order, and so do their ends.
        auto first = std::partition_point(windows.begin(), windows.end(), [begin](const DigestWindow &window) {
            return window.begin + window.length <= begin;
        });
        uint64_t at = begin;
        const size_t compared = std::min(windows.size(), comparison_.same.size());
        for (size_t i = (size_t)(first - windows.begin()); i < compared && at < end; ++i) {
            if (windows[i].begin > at || comparison_.same[i] != 1)
                break;
            at = windows[i].begin + windows[i].length;
        }
        const uint64_t w = reference_.state.offset;
        return at >= end || (at >= w - reference_.tail.size() && TailKept(reference_, tailNow_, at));
    }

    const Look &reference_;
    const Comparison &comparison_;
    const std::string &tailNow_;
    bool carriedOn_ = false;
};

// The markers the scan meets, as the file holds them: it stops at the
// reference's own, lists the others for the later look (every one, shaped
// or not, as the reference's list is), and gives them on to `order`, which
// keeps those that end a cycle.
class LapSink : public ScanSink {
public:
    LapSink(ByteSource &bytes, const KnownMarkers &known, uint64_t olderBegin, LapFindings *findings,
            MarkerOrder &order)
        : bytes_(bytes), known_(known), olderBegin_(olderBegin), findings_(findings), order_(order)
    {
    }

    void OnRun(uint64_t begin, uint64_t end) override { order_.OnRun(begin, end); }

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
        KnownMarkers &fresh = findings_->known;
        if (fresh.knownTo == kNowhere) {
            if (fresh.list.size() < kKnownMarkers)
                fresh.list.push_back(KnownMarker{offset, runBegin, std::string(marker, kEndMarkerSize), ""});
            else
                fresh.knownTo = offset;
        }
        return order_.OnMarker(offset, marker, runBegin);
    }

    void OnCutTail(uint64_t offset, uint64_t length) override
    {
        if (offset == olderBegin_)
            cutAtStart = length;
        order_.OnCutTail(offset, length);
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
    MarkerOrder &order_;
};

// The markers that end cycles since the reference, nearest W first: each
// one ends what its cycle kept, the furthest the oldest cycle's.
class LapCount : public ScanSink {
public:
    explicit LapCount(LapFindings *findings) : findings_(findings) {}
    void OnRun(uint64_t, uint64_t) override {}
    void OnCutTail(uint64_t, uint64_t) override {}

    bool OnMarker(uint64_t offset, const char *, uint64_t runBegin) override
    {
        LapFindings &found = *findings_;
        if (found.newMarkers > 0) {
            found.secondFurthest = found.oldest.end;
            found.headsLost += found.oldest.begin - kDataAreaStart;
        }
        ++found.newMarkers;
        found.oldest = ByteRange{runBegin, offset};
        if (found.ends.size() < kKnownMarkers)
            found.ends.push_back(found.oldest);
        return true;
    }

private:
    LapFindings *findings_;
};

}  // namespace

// Scans the older area of `now` for what writers left since `reference`,
// whose stale markers are `known`. False when a read failed.
static bool ScanLap(ReadOnlyFile &file, const Look &reference, const KnownMarkers &known,
                    const Comparison &comparison, const Look &now, LapFindings *findings, std::string *detail)
{
    *findings = LapFindings();
    const ByteRange older = now.state.OlderArea();
    FileBytes bytes(file);
    // Where the reference's last bytes before its W lay, as they are now:
    // for telling whether its cycle was carried on.
    const uint64_t w = reference.state.offset;
    findings->tailFrom = w - reference.tail.size();
    findings->tail.resize(reference.tail.size());
    size_t got = 0;
    if (w > now.state.size || findings->tail.empty() ||
        !file.ReadAt(findings->tailFrom, &findings->tail[0], findings->tail.size(), &got, detail) ||
        got < findings->tail.size())
        findings->tail.clear();

    // Markers in the order time and position give them, going out from the
    // new live marker, as for older data anywhere; and what the reference
    // shows besides.
    LapCount count(findings);
    MarkerOrder order(count, MarkerTime(now.marker.data()));
    ReferenceEvidence evidence(reference, comparison, findings->tail);
    order.TakeAlsoForData([&evidence](uint64_t offset, uint64_t dataFrom, const char *, bool more) {
        return evidence.IsData(offset, dataFrom, more);
    });
    LapSink sink(bytes, known, older.begin, findings, order);
    std::vector<char> window;
    if (!ScanOlderArea(bytes, older.begin, older.end, sink, window)) {
        *detail = bytes.Error().empty() ? "the file got shorter while it was read" : bytes.Error();
        return false;
    }
    // The furthest marker writers left ends the oldest cycle that left
    // anything, whatever its time: taken for data, that cycle's bytes
    // would belong to no cycle at all.
    order.Finish(true);
    // A cut tail at the very start: the new live marker covers the head of
    // the marker of a cycle that ended there, unless that one was known.
    if (sink.cutAtStart > 0) {
        uint64_t end = older.begin + sink.cutAtStart - kEndMarkerSize;
        if (KnownAt(known, end) == nullptr)
            findings->coveredEnd = end;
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
    if (!WindowsKept(reference, comparison, run.begin))
        return false;
    const uint64_t tailFrom = std::max(run.begin, findings.tailFrom);
    if (tailFrom >= from && tailFrom < reach)
        return true;
    return TailKept(reference, findings.tail, run.begin);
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
    size_t listed = 0;
    while (listed < list.size() && list[listed].offset < reach)
        ++listed;
    list.erase(list.begin(), list.begin() + (ptrdiff_t)listed);
    std::vector<ByteRange> &ends = findings->ends;
    size_t dropped = 0;
    while (dropped < ends.size() && ends[dropped].end < reach)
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
            findings->headsLost -= ends[i].begin - kDataAreaStart;
        findings->newMarkers -= dropped;
        if (findings->newMarkers == 1)
            findings->secondFurthest = kNowhere;
    }
    ends.erase(ends.begin(), ends.begin() + (ptrdiff_t)dropped);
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
        if (!ScanLap(file, reference, known, *comparison, *now, findings, detail))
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

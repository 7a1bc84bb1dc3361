// Follow.cpp - keeping up with writers between two looks at the file.
//
// After printing the log, the follower keeps the look it printed up to: its
// W (the old W below), the marker there, the head and the tail of the cycle
// (LogView.h), the size of the file, and the stale markers beyond W with the
// bytes just before each (KnownMarkers). At each later look:
//   - the same cycle, grown or not: W at or past the old W, the same head,
//     the same 64 bytes before the old W, and, when W did not move, the same
//     marker there. It prints from the old W to the new one;
//   - otherwise writers went round, once or more, and every call since
//     changed something looked at: a lap that lands on the same W within
//     the same second still rewrote the bytes before it. What they left
//     lies beyond the new live marker, newest first: the surviving ends of
//     the cycles that ended since, each followed by its own stale marker,
//     which is none of the known ones, and then what was there before. The
//     follower prints, oldest first, the end of the old cycle after the old
//     W, the surviving ends of the cycles between, and the new cycle from
//     12, and says how many times writers went round and how many bytes
//     they overwrote before they could be read (a cycle that a later one
//     covered completely leaves no trace, so the figures are at least that);
//   - a file that got shorter was made anew: its current cycle is printed.
// A look that fails (a missing file, a writer stopped in the middle of a
// call, a broken record) is said once and changes nothing: the next good
// look is compared with the last good one, so nothing is printed twice.

#include "Follow.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>

#include "Counts.h"
#include "Dump.h"
#include "ExitCodes.h"
#include "LogFormat.h"
#include "LogView.h"
#include "Output.h"
#include "RunOrder.h"

namespace {

// Test-only hook: with TARNWHEEL_READ_TEST_GATE=<path>, the follower takes
// each look only when a file <path>.go appears (it removes it), and makes
// <path>.done once it has printed what it found, so that a test decides
// when the reader looks instead of racing it.
class LookGate {
public:
    LookGate()
    {
        const char *base = getenv("TARNWHEEL_READ_TEST_GATE");
        if (base != nullptr)
            base_ = base;
    }
    bool Active() const { return !base_.empty(); }
    void WaitForTurn() const
    {
        std::string go = base_ + ".go";
        while (!StopRequested()) {
            if (FILE *file = fopen(go.c_str(), "rb")) {
                fclose(file);
                // Gone before the look, or the next wait would not wait.
                while (remove(go.c_str()) != 0 && !StopRequested())
                    SleepMilliseconds(1);
                return;
            }
            SleepMilliseconds(5);
        }
    }
    void Done() const
    {
        if (FILE *file = fopen((base_ + ".done").c_str(), "wb"))
            fclose(file);
    }

private:
    std::string base_;
};

void PauseUnlessStopped(unsigned milliseconds)
{
    const unsigned kSlice = 10;
    for (unsigned waited = 0; waited < milliseconds && !StopRequested(); waited += kSlice)
        SleepMilliseconds(std::min(kSlice, milliseconds - waited));
}

std::string Times(uint64_t count)
{
    return count == 1 ? "once" : std::to_string(count) + " times";
}

// The first scan of the older area after writers went round: which stale
// markers are new, and what their runs hold.
class NewMarkerFinder : public ScanSink {
public:
    NewMarkerFinder(LogView &view, const KnownMarkers &known, uint64_t olderBegin)
        : view_(view), known_(known), olderBegin_(olderBegin)
    {
    }

    void OnRun(uint64_t begin, uint64_t end) override
    {
        runBytes_ += end - begin;
        lastRun_ = ByteRange{begin, end};
    }

    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override
    {
        if (IsKnown(offset, marker, runBegin)) {
            stoppedAt = offset;
            stopRunBegin = runBegin;
            return false;
        }
        ++count;
        headsLost += runBegin - kDataAreaStart;
        furthest = ByteRange{runBegin, offset};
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

    // The bytes of the runs that end at new markers.
    uint64_t NewRunBytes(uint64_t olderEnd) const
    {
        uint64_t regionEnd = stoppedAt != kNowhere ? stoppedAt : olderEnd;
        return runBytes_ - (lastRun_.end == regionEnd ? lastRun_.Size() : 0);
    }

    bool IsKnownOffset(uint64_t offset) const
    {
        for (const KnownMarker &marker : known_.list)
            if (marker.offset == offset)
                return true;
        return false;
    }

    uint64_t count = 0;              // new stale markers
    uint64_t headsLost = 0;          // what their cycles lost at the front
    ByteRange furthest = {0, 0};     // the run of the last new marker, up to it
    uint64_t cutAtStart = 0;
    uint64_t stoppedAt = kNowhere;   // the first known marker
    uint64_t stopRunBegin = 0;
    KnownMarkers fresh;

private:
    // A known marker is the same 37 bytes at the same offset, with the bytes
    // before it as they were, as far as these are still data before it.
    // Past the known ones, a marker is taken for an old one.
    bool IsKnown(uint64_t offset, const char *marker, uint64_t runBegin)
    {
        if (known_.knownTo != kNowhere && offset >= known_.knownTo)
            return true;
        for (const KnownMarker &old : known_.list) {
            if (old.offset != offset)
                continue;
            if (old.marker.compare(0, kEndMarkerSize, marker, kEndMarkerSize) != 0)
                return false;
            uint64_t oldFrom = offset - old.before.size();
            uint64_t from = std::max(oldFrom, runBegin);
            if (from >= offset)
                return true;
            std::string now((size_t)(offset - from), '\0');
            size_t got = 0;
            if (!view_.Read(from, &now[0], now.size(), &got))
                return true;
            return old.before.compare((size_t)(from - oldFrom), now.size(), now) == 0;
        }
        return false;
    }

    LogView &view_;
    const KnownMarkers &known_;
    uint64_t olderBegin_;
    uint64_t runBytes_ = 0;
    ByteRange lastRun_ = {0, 0};
};

// What became of the old cycle after the old W, decided once the first scan
// is done.
struct OldCycleEnd {
    uint64_t printFrom = 0;    // where printing of the furthest new run starts
    uint64_t middles = 0;      // cycles that ended between the old one and the new
    uint64_t lost = 0;         // bytes overwritten before they could be read
    uint64_t lostUpTo = 0;     // and up to so many more of the old cycle
};

class Follower {
public:
    explicit Follower(const FollowOptions &options) : options_(options) {}

    int Run();

private:
    // Prints the log at the first good look; an exit code, or -1 to go on.
    int Start();
    void Poll();
    bool PrintCycle(ReadOnlyFile &file, const Look &look, const ByteRange &range);
    void Grow(ReadOnlyFile &file, const Look &look);
    void Wrapped(ReadOnlyFile &file, const Look &look, bool onlyHeadChanged);
    void StartAfresh(ReadOnlyFile &file, const Look &look, bool announce);
    OldCycleEnd DecideOldCycleEnd(LogView &view, const NewMarkerFinder &finder, const Look &look);
    void KeepAfterGrowth(ReadOnlyFile &file, const Look &look);
    void Rescan(ReadOnlyFile &file, const Look &look);
    bool BytesMatch(ByteSource &source, uint64_t from, uint64_t to, const std::string &bytes, uint64_t bytesFrom);
    void Report(const std::string &problem);
    void ReadFailed(const std::string &detail) { Report("cannot read " + options_.path + ": " + detail); }

    FollowOptions options_;
    LookGate gate_;
    StandardOutput out_;
    bool haveLog_ = false;      // last_ holds a look with a block in it
    bool afresh_ = false;       // the log went empty since: say so when it fills
    Look last_;
    KnownMarkers known_;
    std::string problem_;       // last one said, until a good look
    std::vector<char> window_;
};

int Follower::Run()
{
    int code = Start();
    out_.Flush();
    if (gate_.Active())
        gate_.Done();
    if (code >= 0)
        return code;
    while (!StopRequested() && !out_.Failed()) {
        if (gate_.Active())
            gate_.WaitForTurn();
        else
            PauseUnlessStopped(options_.intervalMs);
        if (StopRequested())
            break;
        Poll();
        out_.Flush();
        if (gate_.Active())
            gate_.Done();
    }
    return out_.Failed() ? kExitReadFailed : kExitOk;
}

int Follower::Start()
{
    bool waiting = false;
    while (!StopRequested()) {
        ReadOnlyFile file;
        Look look;
        bool missing = false;
        int code = OpenAndLook(options_.path, file, &look, &missing);
        if (missing) {
            if (!waiting)
                Say("waiting for " + options_.path + " to appear");
            waiting = true;
            PauseUnlessStopped(options_.intervalMs);
            continue;
        }
        if (code >= 0)
            return code;
        if (!look.state.Good()) {
            Say(options_.path + ": " + DescribeProblem(look.state));
            return ExitCodeFor(look.state.problem);
        }
        if (look.state.Empty())
            return -1;
        code = PrintLog(file, options_.path, look, out_, &last_, &known_);
        if (code != kExitOk)
            return code;
        haveLog_ = true;
        return -1;
    }
    return kExitOk;
}

void Follower::Poll()
{
    ReadOnlyFile file;
    Look look;
    std::string detail;
    if (file.Open(options_.path, &detail) != AccessStatus::kOk)
        return ReadFailed(detail);
    switch (TakeLook(file, &look, &detail)) {
    case LookResult::kReadFailed:
        return ReadFailed(detail);
    case LookResult::kUnsteady:
        return Report(options_.path + ": writers changed the control record during every look");
    case LookResult::kTaken:
        break;
    }
    if (!look.state.Good())
        return Report(options_.path + ": " + DescribeProblem(look.state));
    if (look.state.Empty()) {
        if (haveLog_)
            afresh_ = true;
        haveLog_ = false;
        return Report(options_.path + ": no block has been written yet");
    }
    problem_.clear();
    if (!haveLog_) {
        StartAfresh(file, look, afresh_);
        return;
    }
    // Writers never shrink a log: a shorter one was made anew.
    if (look.state.size < last_.state.size) {
        StartAfresh(file, look, true);
        return;
    }

    const uint64_t w = look.state.offset, oldW = last_.state.offset;
    FileBytes bytes(file);
    bool sameHead = look.head.compare(0, last_.head.size(), last_.head) == 0;
    const uint64_t tailFrom = oldW - last_.tail.size();
    bool sameTail = w == oldW ? look.tail == last_.tail : BytesMatch(bytes, tailFrom, oldW, last_.tail, tailFrom);
    bool sameMarker = w == oldW && look.marker == last_.marker;
    if (w >= oldW && sameTail && sameHead && (w > oldW || sameMarker))
        return Grow(file, look);
    // Only the head changed: a writer is in the middle of a wrap, or was
    // stopped there. Nothing to print until it shows more.
    if (w == oldW && sameTail && sameMarker)
        return;
    Wrapped(file, look, w > oldW && sameTail);
}

bool Follower::BytesMatch(ByteSource &source, uint64_t from, uint64_t to, const std::string &bytes,
                          uint64_t bytesFrom)
{
    if (from >= to)
        return true;
    std::string now((size_t)(to - from), '\0');
    size_t got = 0;
    if (!source.Read(from, &now[0], now.size(), &got) || got < now.size())
        return false;
    return bytes.compare((size_t)(from - bytesFrom), now.size(), now) == 0;
}

// Prints `range` of the current cycle that `look` found; false when
// standard output went away.
bool Follower::PrintCycle(ReadOnlyFile &file, const Look &look, const ByteRange &range)
{
    LogView view(file, look);
    LossLog losses;
    view.Preload({range}, kPreloadLimit, losses);
    LogView::CopyResult copied =
        view.Failed() ? LogView::CopyResult::kReadFailed : view.Copy(range, out_, losses);
    if (copied == LogView::CopyResult::kOutputFailed)
        return false;
    if (copied == LogView::CopyResult::kReadFailed)
        ReadFailed(view.Error());
    if (view.Lapped())
        losses.lappedBytes = range.Size() - std::min(range.Size(), view.Copied() + losses.overwrittenBytes);
    losses.Tell(options_.path);
    return true;
}

void Follower::Grow(ReadOnlyFile &file, const Look &look)
{
    if (!PrintCycle(file, look, ByteRange{last_.state.offset, look.state.offset}))
        return;
    KeepAfterGrowth(file, look);
    last_ = look;
}

OldCycleEnd Follower::DecideOldCycleEnd(LogView &view, const NewMarkerFinder &finder, const Look &look)
{
    OldCycleEnd end;
    const uint64_t oldW = last_.state.offset;
    const ByteRange older = look.state.OlderArea();
    end.middles = finder.count;
    end.lost = finder.headsLost;
    if (finder.count > 0) {
        // The last new marker ends the oldest cycle left: the old one, or
        // one between that went further.
        const ByteRange run = finder.furthest;
        --end.middles;
        end.lost -= run.begin - kDataAreaStart;
        bool oldCycle = false;
        if (run.end >= oldW && run.begin < oldW) {
            uint64_t from = std::max(run.begin, oldW - last_.tail.size());
            oldCycle = BytesMatch(view, from, oldW, last_.tail, oldW - last_.tail.size());
            if (oldCycle)
                end.printFrom = oldW;
        } else if (run.begin >= oldW) {
            oldCycle = true;   // its start was covered: taken for the old cycle's end
            end.lost += run.begin - oldW;
        }
        if (!oldCycle) {
            ++end.middles;
            end.lost += run.begin - kDataAreaStart;
            end.lostUpTo = run.end > oldW ? run.end - oldW : 0;
        }
    } else if (finder.cutAtStart > 0 && !finder.IsKnownOffset(older.begin + finder.cutAtStart - kEndMarkerSize)) {
        // The new live marker covers the head of the last marker of a cycle
        // that ended since.
        uint64_t cycleEnd = older.begin + finder.cutAtStart - kEndMarkerSize;
        if (cycleEnd >= oldW) {
            end.lost += cycleEnd - oldW;
        } else {
            ++end.middles;
            end.lost += cycleEnd - kDataAreaStart;
        }
    } else if (look.state.offset > oldW) {
        // The new cycle went past the old W and over the old cycle's end.
        end.lostUpTo = look.state.offset - oldW;
    }
    return end;
}

// Prints the runs that end at new markers; the one that ends at the last of
// them from where the old cycle was printed up to, when it is the old one.
class WrapPrinter : public RunSink {
public:
    WrapPrinter(LogView &view, DataSink &out, LossLog &losses, const NewMarkerFinder &finder,
                std::function<const OldCycleEnd &()> decide)
        : view_(view), out_(out), losses_(losses), finder_(finder), decide_(decide)
    {
    }
    bool OnRun(const ByteRange &run) override
    {
        // Runs come only once the first scan is over: the finder knows its
        // furthest run by then.
        ByteRange piece = run;
        const OldCycleEnd &end = decide_();
        if (run.end == finder_.furthest.end && end.printFrom > 0)
            piece.begin = std::max(piece.begin, end.printFrom);
        result = view_.Copy(piece, out_, losses_);
        return result == LogView::CopyResult::kDone && !view_.Lapped();
    }

    LogView::CopyResult result = LogView::CopyResult::kDone;

private:
    LogView &view_;
    DataSink &out_;
    LossLog &losses_;
    const NewMarkerFinder &finder_;
    std::function<const OldCycleEnd &()> decide_;
};

void Follower::Wrapped(ReadOnlyFile &file, const Look &look, bool onlyHeadChanged)
{
    LogView view(file, look);
    LossLog losses;
    const ByteRange older = look.state.OlderArea();
    const ByteRange current = {kDataAreaStart, look.state.offset};
    view.Preload({older, current}, kPreloadLimit, losses);
    if (view.Failed())
        return ReadFailed(view.Error());

    NewMarkerFinder finder(view, known_, older.begin);
    OldCycleEnd end;
    bool decided = false;
    auto decide = [&]() -> const OldCycleEnd & {
        if (!decided)
            end = DecideOldCycleEnd(view, finder, look);
        decided = true;
        return end;
    };
    WrapPrinter printer(view, out_, losses, finder, decide);
    RunWalk walk = {&view, older.end, 4096, &window_};
    EmitRunsOldestFirst(walk, older.begin, &finder, false, printer);
    if (view.Failed())
        return ReadFailed(view.Error());
    if (printer.result == LogView::CopyResult::kOutputFailed)
        return;
    const OldCycleEnd &ended = decide();
    LogView::CopyResult copied = view.Copy(current, out_, losses);
    if (copied == LogView::CopyResult::kOutputFailed)
        return;
    if (copied == LogView::CopyResult::kReadFailed)
        ReadFailed(view.Error());

    uint64_t rounds = 1 + ended.middles;
    if (rounds > 1 || ended.lost > 0 || ended.lostUpTo > 0) {
        std::string message = options_.path + ": writers went round the log " + Times(rounds) + " since the last look";
        if (ended.lost > 0)
            message += "; at least " + Bytes(ended.lost) +
                       (ended.lost == 1 ? " was overwritten before it" : " were overwritten before they") +
                       " could be read";
        if (ended.lostUpTo > 0) {
            message += std::string("; ") + (ended.lost > 0 ? "and " : "") + "up to " + Bytes(ended.lostUpTo) +
                       " the old cycle may have got after offset " + std::to_string(last_.state.offset);
            if (ended.lost == 0)
                message += ended.lostUpTo == 1 ? " was overwritten unseen" : " were overwritten unseen";
        }
        Say(message);
    }
    if (onlyHeadChanged)
        Say(options_.path + ": the start of the current cycle changed though its write offset did not go back "
                            "(a writer stopped in the middle of a wrap?); printed again from 12");
    if (view.Lapped()) {
        uint64_t clipped = ended.printFrom > finder.furthest.begin ? ended.printFrom - finder.furthest.begin : 0;
        uint64_t planned = finder.NewRunBytes(older.end) - std::min(clipped, finder.NewRunBytes(older.end)) +
                           current.Size();
        uint64_t accounted = view.Copied() + losses.overwrittenBytes;
        losses.lappedBytes = planned > accounted ? planned - accounted : 0;
    }
    losses.Tell(options_.path);

    // The markers known from now on: the new ones, then the old ones from
    // the first that is still there, whose bytes before it may now begin
    // later.
    KnownMarkers known = finder.fresh;
    FileBytes fileBytes(file);
    ReadBytesBeforeMarkers(fileBytes, &known);
    if (known.knownTo == kNowhere && finder.stoppedAt != kNowhere) {
        for (const KnownMarker &old : known_.list) {
            if (old.offset < finder.stoppedAt)
                continue;
            if (known.list.size() == kKnownMarkers) {
                known.knownTo = old.offset;
                break;
            }
            KnownMarker kept = old;
            if (old.offset == finder.stoppedAt) {
                uint64_t oldFrom = old.offset - old.before.size();
                uint64_t from = std::max(oldFrom, finder.stopRunBegin);
                kept.runBegin = std::max(old.runBegin, finder.stopRunBegin);
                kept.before = old.before.substr((size_t)(from - oldFrom));
            }
            known.list.push_back(kept);
        }
        if (known.knownTo == kNowhere)
            known.knownTo = known_.knownTo;
    }
    known_ = known;
    last_ = look;
}

void Follower::StartAfresh(ReadOnlyFile &file, const Look &look, bool announce)
{
    if (announce)
        Say(options_.path + " was started afresh");
    if (!PrintCycle(file, look, ByteRange{kDataAreaStart, look.state.offset}))
        return;
    Rescan(file, look);
    last_ = look;
    haveLog_ = true;
    afresh_ = false;
}

// After the cycle grew to the new W, the markers it covered are gone, and
// the bytes before the first one left begin after the new live marker.
void Follower::KeepAfterGrowth(ReadOnlyFile &file, const Look &look)
{
    const uint64_t floor = look.state.OlderArea().begin;
    std::vector<KnownMarker> kept;
    for (KnownMarker &marker : known_.list) {
        if (marker.offset < floor)
            continue;
        uint64_t oldFrom = marker.offset - marker.before.size();
        if (oldFrom < floor)
            marker.before = marker.before.substr((size_t)(floor - oldFrom));
        marker.runBegin = std::max(marker.runBegin, floor);
        kept.push_back(marker);
    }
    known_.list.swap(kept);
    if (known_.knownTo != kNowhere && (known_.list.empty() || known_.knownTo < floor))
        Rescan(file, look);
}

void Follower::Rescan(ReadOnlyFile &file, const Look &look)
{
    LogView view(file, look);
    const ByteRange older = look.state.OlderArea();
    KnownMarkerCollector collector(view, &known_, true);
    if (!ScanOlderArea(view, older.begin, older.end, collector, window_) && !view.Failed()) {
        // Writers went round meanwhile: nothing beyond W is known.
        known_.list.clear();
        known_.knownTo = older.begin;
    }
    FileBytes bytes(file);
    ReadBytesBeforeMarkers(bytes, &known_);
}

void Follower::Report(const std::string &problem)
{
    if (problem != problem_)
        Say(problem + "; waiting");
    problem_ = problem;
}

}  // namespace

int Follow(const FollowOptions &options)
{
    InstallStopHandler();
    Follower follower(options);
    return follower.Run();
}

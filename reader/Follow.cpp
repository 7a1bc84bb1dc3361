// Follow.cpp - keeping up with writers between two looks at the file.
//
// The follower holds a reference look (with its digest and its stale
// markers) and a plan: what of the log that look found is still to be
// printed, in the order it was written (FollowState.h). At the start the
// plan is the whole log: the older runs, oldest first, then the cycle from
// 12. Once a plan is printed, each later look is measured against the
// reference (Look.h) and makes the next plan:
//   - nothing changed: nothing to print;
//   - appends: from the old W to the new one;
//   - writers went round (Laps.h): what the reference's cycle still holds
//     after the last byte printed, the rest of that cycle as writers carried
//     it on, the surviving ends of the cycles between, oldest first, and
//     the new cycle from 12; how many times they went round and how many
//     bytes they overwrote before they could be read are said, when they
//     went round more than once or anything was lost;
//   - a writer in the middle of a wrap: nothing yet, until its record comes;
//   - a file that got shorter, or another file under the name: printed
//     anew.
// Every piece printed is checked by the look after it, and what writers
// overwrote meanwhile is left out and said; the rest of the plan goes on
// with what is still intact. A look that fails (a missing file, a writer
// stopped in the middle of a call, a broken record) is said once and changes
// nothing: the next good look is measured against the same reference, so
// nothing is printed twice.
//
// With --state, the follower writes its reference, its stale markers, the
// rest of its plan and the start of an unfinished line to the state file
// after every 4 MiB it prints and at the end of each look; started again,
// it goes on from there. A kill between printing and writing the state
// prints those bytes (at most 4 MiB) again: at least once, never lost. A
// state that cannot be written ends the follower before it prints
// anything, unless --state-may-fail says to go on without.
//
// --tail N: a first start prints the last N blocks (BlockTimes.h) of the
// first look instead of the whole log; a log that was not there yet, or
// had no block, is printed whole once it comes, all of it being new.

#include "Follow.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "BlockTimes.h"
#include "Counts.h"
#include "DataOutput.h"
#include "Dump.h"
#include "ExitCodes.h"
#include "FollowState.h"
#include "Laps.h"
#include "Lines.h"
#include "LogFormat.h"
#include "LogView.h"
#include "Output.h"
#include "RunOrder.h"
#include "TestGate.h"

namespace {

const int kBeginAttempts = 5;

static_assert(kLineLimit <= kMostHeldBytes, "a state file holds the start of any line");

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

// What of the reference's older area still to be printed lies at or beyond
// `frontier`: the rest was overwritten, up to `*lost` bytes of it. True when
// anything was cut.
bool CutOlderSteps(std::vector<PlanStep> *steps, uint64_t frontier, uint64_t *lost)
{
    std::vector<PlanStep> kept;
    bool cut = false;
    for (PlanStep step : *steps) {
        if (step.begin < frontier) {
            *lost += std::min(step.end, frontier) - step.begin;
            step.begin = std::min(step.end, frontier);
            cut = true;
        }
        if (step.begin < step.end) {
            step.breakBefore = step.breakBefore || cut;
            kept.push_back(step);
            cut = false;
        }
    }
    steps->swap(kept);
    return cut;
}

class Follower {
public:
    explicit Follower(const FollowOptions &options)
        : options_(options), gate_(TestGate::Get()), data_(out_, options.data), lines_(data_.Lines()),
          sink_(&data_.Sink()), tailPending_(options.data.tail != kAllBlocks),
          saveMustWork_(!options.statePath.empty() && !options.stateMayFail)
    {
        if (options.data.lines)
            out_.GatherAtMost(StandardOutput::kAtomicWrite);
    }

    int Run();

private:
    enum class Printed { kDone, kStopped, kLostFirst };

    // The first good look: an exit code, or -1 to go on.
    int Start();
    void Round();
    // A look, or what kept it from being taken said; false then.
    bool LookOrSay(ReadOnlyFile &file, Look *look);
    // The digest of `look`, taken anew with it while writers go round in
    // between, or what kept it from being taken said; false then.
    bool DigestOrSay(ReadOnlyFile &file, Look *look);
    // Takes up `look` as the reference, and prints the whole log (or, for a
    // log started afresh, its cycle).
    void Begin(ReadOnlyFile &file, Look look, bool whole, const std::string &announce);
    // Goes on from the state file; false when there is none that fits.
    bool Resume(ReadOnlyFile &file, const Look &look);
    void AfterAppend(ReadOnlyFile &file, const Look &look);
    void AfterLap(ReadOnlyFile &file, Look look, Comparison comparison);
    Printed PrintPlan(ReadOnlyFile &file);
    // Prints [begin, end), the part of a block up to the marker at
    // `markerAt`, in pieces, keeping the plan up to date through `advance`
    // after each.
    bool PrintRange(LogView &view, uint64_t begin, uint64_t end, bool gap, uint64_t markerAt, LossLog &losses,
                    const std::function<void(uint64_t)> &advance);
    void Rescan(ReadOnlyFile &file);
    void Save();
    // Before the first byte is printed, the state must be written (unless
    // --state-may-fail): false when it could not be, and the follower ends.
    bool SaveBeforePrinting();
    // What is said of a state file set aside.
    std::string Ignored() const;
    // A note on standard error, after the data printed before it: both may
    // go to one stream (2>&1, as a log daemon takes them).
    void Note(const std::string &note);
    void Report(const std::string &problem);
    void ReadFailed(const std::string &detail) { Report("cannot read " + options_.path + ": " + detail); }
    // What is said of a log made anew since the reference; `orLapped`: or
    // of writers who went round it past its old end, which leave the same
    // file.
    std::string StartedAfresh(bool orLapped) const;

    FollowOptions options_;
    const TestGate &gate_;
    StandardOutput out_;
    DataOutput data_;
    LineSink &lines_;
    DataSink *sink_;
    bool tailPending_;          // --tail, for the first look that finds a block
    bool saveMustWork_;         // the state has not been written yet, and must be
    int fatal_ = -1;            // the exit code of a failure that ends following
    bool haveLog_ = false;      // reference_ holds a look with a block in it
    bool afresh_ = false;       // the log went empty since: say so when it fills
    bool stateTried_ = false;
    bool collectKnown_ = false; // the plan's first walk collects the reference's stale markers
    Look reference_;
    KnownMarkers known_;
    Plan plan_;
    std::string identity_;
    std::string problem_;       // last one said, until a good look
    uint64_t sinceSave_ = 0;    // bytes printed since the state was written
    bool dirty_ = false;        // the state changed since it was written
    bool saveFailedSaid_ = false;
    bool splitSaid_ = false;
    uint64_t wrapSaid_ = kNowhere;
    uint64_t innerSaid_ = kNowhere;
    std::vector<char> window_;
};

int Follower::Run()
{
    // A state that cannot be written is told at once, even while the log is
    // still awaited: its directory must let the working file be made.
    std::string detail;
    if (saveMustWork_ && !CheckCanSave(options_.statePath, &detail)) {
        Note("cannot write the state file " + detail +
            "; not following without it (--state-may-fail would follow all the same)");
        return kExitStateUnwritable;
    }
    int code = Start();
    out_.Flush();
    if (gate_.Active())
        gate_.Done();
    while (code < 0 && fatal_ < 0 && !StopRequested() && !out_.Failed()) {
        if (gate_.Active())
            gate_.WaitForTurn();
        else
            PauseUnlessStopped(options_.intervalMs);
        if (StopRequested())
            break;
        Round();
        out_.Flush();
        if (gate_.Active())
            gate_.Done();
    }
    if (code >= 0)
        return code;
    if (fatal_ >= 0)
        return fatal_;
    // Stopped: a line that waits for its end goes out as it is.
    if (options_.data.lines && lines_.Finish() && out_.Flush()) {
        dirty_ = true;
        Save();
    }
    return out_.Failed() ? kExitReadFailed : kExitOk;
}

int Follower::Start()
{
    bool waiting = false;
    while (!StopRequested()) {
        ReadOnlyFile file;
        Look look;
        bool missing = false, unsteady = false;
        int code = OpenAndLook(options_.path, file, &look, &missing, &unsteady);
        // Writers busy at full speed are no fault of the log's: waited for,
        // as at any later look.
        if (unsteady) {
            Report(options_.path + ": writers changed the control record during every look");
            return -1;
        }
        if (missing) {
            if (!waiting)
                Note("waiting for " + options_.path + " to appear");
            waiting = true;
            tailPending_ = false;
            PauseUnlessStopped(options_.intervalMs);
            continue;
        }
        if (code >= 0)
            return code;
        // A file too short for a control record is most often one a writer
        // has just created, before its first write: waited for, as one with
        // no block yet is.
        if (look.state.problem == LogProblem::kTooShort) {
            Report(options_.path + ": " + DescribeProblem(look.state));
            tailPending_ = false;
            return -1;
        }
        if (!look.state.Good()) {
            Note(options_.path + ": " + DescribeProblem(look.state));
            return ExitCodeFor(look.state.problem);
        }
        if (look.state.Empty()) {
            tailPending_ = false;
            return -1;
        }
        if (Resume(file, look)) {
            if (SaveBeforePrinting())
                Round();
        } else {
            Begin(file, look, true, "");
        }
        return fatal_ >= 0 ? fatal_ : out_.Failed() ? kExitReadFailed : -1;
    }
    return kExitOk;
}

std::string Follower::Ignored() const
{
    const uint64_t tail = options_.data.tail;
    return "; it is ignored, and " + options_.path + " is printed " +
           (tail == kAllBlocks || !tailPending_ ? std::string("from its start")
                                                : "as without one (--tail " + std::to_string(tail) + ")");
}

bool Follower::Resume(ReadOnlyFile &file, const Look &look)
{
    if (options_.statePath.empty() || stateTried_)
        return false;
    stateTried_ = true;
    const std::string &name = options_.statePath;
    std::string text, detail;
    AccessStatus status = ReadSmallFile(name, kMostStateBytes, &text, &detail);
    if (status == AccessStatus::kMissing)
        return false;
    FollowState state;
    std::string problem;
    if (status != AccessStatus::kOk) {
        Note(name + ": cannot be read (" + detail + ")" + Ignored());
        return false;
    }
    if (!DecodeState(text, &state, &problem)) {
        Note(name + ": " + problem + Ignored());
        return false;
    }
    std::string identity;
    file.Identity(&identity, &detail);
    if (state.identity != identity || look.state.size < state.look.state.size) {
        Note(name + ": it was written for " +
            (state.identity != identity ? "another file (" + state.path + ")"
                                        : "this log before it was made anew") +
            Ignored());
        return false;
    }
    identity_ = identity;
    reference_ = state.look;
    known_ = state.known;
    plan_ = state.plan;
    lines_.Hold(state.held, state.heldHeadless, state.heldTime);
    haveLog_ = true;
    tailPending_ = false;
    return true;
}

void Follower::Begin(ReadOnlyFile &file, Look look, bool whole, const std::string &announce)
{
    // Nothing is said or changed before the look has windows of its own:
    // the next round begins again.
    if (!DigestOrSay(file, &look))
        return;
    if (!announce.empty())
        Note(announce);
    // Whatever was held belongs to what came before.
    sink_->Gap();
    const uint64_t tail = whole && tailPending_ ? options_.data.tail : kAllBlocks;
    tailPending_ = false;
    std::string detail;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1 && !DigestOrSay(file, &look))
            return;
        if (!file.Identity(&identity_, &detail))
            return ReadFailed(detail);
        reference_ = look;
        known_ = KnownMarkers();
        plan_ = Plan();
        // The older runs printed: all of them, none, or with --tail those
        // of the newest blocks but the current cycle, found here; the walk
        // that prints them is checked as ever.
        const ByteRange older = look.state.OlderArea();
        uint64_t olderEnd = whole ? older.end : older.begin;
        if (tail != kAllBlocks && !TailOlderEnd(file, look, tail, window_, &olderEnd, &detail))
            return ReadFailed(detail);
        collectKnown_ = older.begin < older.end && olderEnd == older.end;
        if (older.begin < olderEnd)
            plan_.older.push_back(PlanStep{PlanStep::kRuns, older.begin, olderEnd, false});
        plan_.cycleFrom = tail == 0 ? (uint64_t)look.state.offset : (uint64_t)kDataAreaStart;
        // After the end, what writers add next carries on the line there,
        // whose start is not printed, unless the cycle ends a line.
        if (tail == 0 && (look.tail.empty() || look.tail.back() == '\n'))
            sink_->LineStart();
        haveLog_ = true;
        afresh_ = false;
        dirty_ = true;
        if (!collectKnown_ && older.begin < older.end)
            Rescan(file);
        if (!SaveBeforePrinting())
            return;
        // Writers went round before anything was printed (during the first
        // scan): the same again from a new look.
        if (PrintPlan(file) != Printed::kLostFirst || attempt == kBeginAttempts)
            return;
        if (!LookOrSay(file, &look) || !look.state.HasBlock())
            return;
    }
}

bool Follower::DigestOrSay(ReadOnlyFile &file, Look *look)
{
    std::string detail;
    switch (TakeLookDigest(file, look, &detail)) {
    case DigestResult::kReadFailed:
        ReadFailed(detail);
        return false;
    case DigestResult::kOvertaken:
        Report(options_.path + ": writers went round the log faster than it could be read");
        return false;
    case DigestResult::kTaken:
        break;
    }
    return true;
}

bool Follower::LookOrSay(ReadOnlyFile &file, Look *look)
{
    std::string detail;
    switch (TakeLook(file, look, &detail)) {
    case LookResult::kReadFailed:
        ReadFailed(detail);
        return false;
    case LookResult::kUnsteady:
        Report(options_.path + ": writers changed the control record during every look");
        return false;
    case LookResult::kTaken:
        break;
    }
    return true;
}

void Follower::Round()
{
    ReadOnlyFile file;
    Look look;
    std::string detail;
    if (file.Open(options_.path, &detail) != AccessStatus::kOk)
        return ReadFailed(detail);
    if (!LookOrSay(file, &look))
        return;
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
        if (!Resume(file, look))
            return Begin(file, look, !afresh_, afresh_ ? options_.path + " was started afresh" : "");
        if (!SaveBeforePrinting())
            return;
    }

    std::string identity;
    if (!file.Identity(&identity, &detail))
        return ReadFailed(detail);
    if (identity != identity_)
        return Begin(file, look, true, options_.path + " was replaced by another file");
    // A look that may have moved on is hashed before it is measured: the
    // measure reads the reference's windows after those hashes, and so
    // vouches for them as well, where hashes taken after the measure could
    // be of a lap that came in between.
    const bool moved = look.record != reference_.record || look.marker != reference_.marker ||
                       look.tail != reference_.tail;
    if (moved && !DigestOrSay(file, &look))
        return;
    Comparison comparison;
    if (!Compare(file, reference_, &known_, &look, &comparison, &detail))
        return ReadFailed(detail);
    switch (comparison.change) {
    case Change::kNone:
        break;
    case Change::kInWrap:
        if (wrapSaid_ != comparison.wrapMarker)
            Note(options_.path + ": a writer has written a wrap up to its end marker at offset " +
                std::to_string(comparison.wrapMarker) +
                " but not its control record (stopped or killed there?); waiting for it");
        wrapSaid_ = comparison.wrapMarker;
        return;
    case Change::kShorter:
        return Begin(file, look, false, StartedAfresh(false));
    case Change::kAppended:
        // Hashed before the measure, and Compare answers a look it took
        // anew with a digest of its own; one that came without is measured
        // again at the next round.
        if (look.digest.windows.empty())
            return;
        AfterAppend(file, look);
        break;
    case Change::kLapped:
        // Nothing beyond the live marker, in a file longer than it was:
        // nothing is left of the log the reference was, as a log truncated
        // in place and written anew (copytruncate) leaves it; and as writers
        // leave it who went round and ran past the old end, which no byte
        // tells apart. Either way the new cycle is all there is.
        if (look.state.OlderArea().begin == look.state.size && look.state.size > reference_.state.size)
            return Begin(file, look, false, StartedAfresh(true));
        // The lap scan takes a look of its own where this one has no digest.
        AfterLap(file, look, comparison);
        break;
    }
    wrapSaid_ = kNowhere;
    PrintPlan(file);
}

void Follower::AfterAppend(ReadOnlyFile &file, const Look &look)
{
    const uint64_t frontier = look.state.offset + (uint64_t)kEndMarkerSize;
    uint64_t lost = 0;
    uint64_t lostFrom = plan_.older.empty() ? 0 : plan_.older.front().begin;
    if (CutOlderSteps(&plan_.older, frontier, &lost) && plan_.older.empty())
        plan_.cycleBreak = true;
    if (lost > 0)
        Note(options_.path + ": writers overwrote up to " + Bytes(lost) + " of older data (at offsets " +
            std::to_string(lostFrom) + " to " + std::to_string(frontier) + ") that " + Were(lost) +
            " still to be printed; " + LeftOut(lost));
    bool knownLeft = KeepKnownAfterGrowth(&known_, frontier);
    reference_ = look;
    dirty_ = true;
    if (!knownLeft)
        Rescan(file);
}

void Follower::AfterLap(ReadOnlyFile &file, Look look, Comparison comparison)
{
    LapFindings findings;
    uint64_t reach = 0;
    std::string detail;
    switch (FindLap(file, reference_, known_, &look, &comparison, &findings, &reach, &detail)) {
    case LapResult::kReadFailed:
        return ReadFailed(detail);
    case LapResult::kGaveUp:
        return Report(options_.path + ": writers went round the log faster than it could be read");
    case LapResult::kNoLap:
        // A look after the one that found the lap found none: taken as it
        // says, by the next round.
        return;
    case LapResult::kFound:
        break;
    }
    const uint64_t w = reference_.state.offset;
    const uint64_t printFrom = std::min<uint64_t>(plan_.cycleFrom, w);
    const uint64_t olderBegin = look.state.OlderArea().begin;
    Plan next;
    next.older = plan_.older;
    uint64_t olderLost = 0;
    bool gap = CutOlderSteps(&next.older, findings.olderFrom, &olderLost);
    if (olderLost > 0)
        Note(options_.path + ": writers went round the log and overwrote up to " + Bytes(olderLost) +
            " of older data that " + Were(olderLost) + " still to be printed; " + LeftOut(olderLost));

    uint64_t middles = 0, lost = findings.headsLost, lostUpTo = 0;
    if (findings.newMarkers > 0) {
        // The furthest new marker ends the oldest cycle left: the
        // reference's, carried on, or one between that went further.
        const ByteRange run = findings.oldest;
        middles = findings.newMarkers - 1;
        if (findings.cycleGoesOn) {
            uint64_t from = std::max(printFrom, run.begin);
            lost += from - printFrom;
            next.older.push_back(PlanStep{PlanStep::kRange, from, run.end, gap || from > printFrom});
            if (middles > 0)
                next.older.push_back(PlanStep{PlanStep::kRuns, olderBegin, run.begin, true});
        } else {
            ++middles;
            lost += (w - printFrom) + (run.begin - kDataAreaStart);
            lostUpTo = run.end > w ? run.end - w : 0;
            next.older.push_back(PlanStep{PlanStep::kRuns, olderBegin, run.end + kEndMarkerSize, true});
        }
    } else if (findings.coveredEnd != kNowhere) {
        // The new live marker covers the head of the last marker of a cycle
        // that ended since.
        lost += w - printFrom;
        if (findings.coveredEnd >= w) {
            lost += findings.coveredEnd - w;
        } else {
            ++middles;
            lost += findings.coveredEnd - kDataAreaStart;
        }
    } else {
        // The new cycle went past the old W and over the old cycle's end.
        lost += w - printFrom;
        lostUpTo = look.state.offset > w ? look.state.offset - w : 0;
    }
    next.cycleFrom = kDataAreaStart;
    next.cycleBreak = !(findings.newMarkers > 0 && findings.cycleGoesOn && middles == 0);

    // Both counts are the least the file shows: a cycle that a later one
    // covered whole leaves nothing behind, neither its end marker nor a byte.
    uint64_t rounds = 1 + middles;
    if (rounds > 1 || lost > 0 || lostUpTo > 0) {
        std::string message =
            options_.path + ": writers went round the log at least " + Times(rounds) + " since the last look";
        if (lost > 0)
            message += "; at least " + Bytes(lost) + " " + Were(lost) + " overwritten before " +
                       (lost == 1 ? "it" : "they") + " could be read";
        if (lostUpTo > 0) {
            message += std::string(lost > 0 ? ", and" : ";") + " up to " + Bytes(lostUpTo) +
                       " the old cycle may have got after offset " + std::to_string(w);
            if (lost == 0)
                message += std::string(" ") + Were(lostUpTo) + " overwritten unseen";
        }
        Note(message + ", more if they went round more often: a cycle that a later one covers whole leaves no trace");
    }
    if (findings.unsure)
        Note(options_.path + ": beyond offset " + std::to_string(findings.unsureFrom) +
            " the stale markers are more than the " + std::to_string((unsigned)kKnownMarkers) +
            " remembered: cycles that ended there since the last look cannot be told from older data, and the " +
            Bytes(look.state.size - findings.unsureFrom) + " there " +
            (look.state.size - findings.unsureFrom == 1 ? "is" : "are") + " not printed");
    reference_ = look;
    known_ = findings.known;
    plan_ = next;
    dirty_ = true;
}

bool Follower::PrintRange(LogView &view, uint64_t begin, uint64_t end, bool gap, uint64_t markerAt,
                          LossLog &losses, const std::function<void(uint64_t)> &advance)
{
    if (begin < end) {
        if (begin == kDataAreaStart)
            sink_->LineStart();
        else if (gap)
            sink_->Gap();
        if (data_.WantsTimes())
            sink_->Time(BlockTime(view.MarkerTimestampAt(markerAt)));
    }
    for (uint64_t at = begin; at < end && !view.Lost();) {
        uint64_t next = std::min<uint64_t>(end, at + kCopyChunk);
        LogView::CopyResult copied = view.Copy(ByteRange{at, next}, *sink_, losses);
        if (copied == LogView::CopyResult::kOutputFailed)
            return false;
        if (copied == LogView::CopyResult::kReadFailed) {
            ReadFailed(view.Error());
            return false;
        }
        if (lines_.TakeSplit() && !splitSaid_) {
            Note(options_.path + ": a line longer than " + std::to_string((unsigned)kLineLimit) +
                " bytes is printed in parts of at most that many, each ending in a line feed (said once)");
            splitSaid_ = true;
        }
        advance(next);
        sinceSave_ += next - at;
        dirty_ = true;
        if (sinceSave_ >= kCopyChunk)
            Save();
        at = next;
    }
    return !view.Lost();
}

// The runs a plan's walk gives out, each printed as it comes.
class PlanRuns : public RunSink {
public:
    explicit PlanRuns(std::function<bool(const ByteRange &)> print) : print_(print) {}
    bool OnRun(const ByteRange &run) override { return print_(run); }

private:
    std::function<bool(const ByteRange &)> print_;
};

Follower::Printed Follower::PrintPlan(ReadOnlyFile &file)
{
    LogView view(file, reference_);
    if (!collectKnown_)
        view.SetKnown(known_);
    LossLog losses;
    bool printedAny = false, good = true;
    // The first scan of a walk is vouched for by one look at its end; the
    // stale markers it collected are the reference's, but for those that
    // appends covered meanwhile.
    auto scanOver = [&]() {
        if (!view.EndDeferredChecks() || view.Lost())
            return false;
        if (collectKnown_) {
            view.AdoptKnown(&known_);
            collectKnown_ = false;
        }
        return true;
    };
    while (good && !plan_.older.empty() && !StopRequested()) {
        PlanStep step = plan_.older.front();
        if (step.kind == PlanStep::kRange) {
            good = PrintRange(view, step.begin, step.end, step.breakBefore, step.end, losses, [&](uint64_t at) {
                plan_.older.front().begin = at;
                plan_.older.front().breakBefore = false;
            });
            printedAny = true;
            if (good)
                plan_.older.erase(plan_.older.begin());
            continue;
        }
        // Runs: each given out oldest first is printed in turn, the plan
        // keeping the rest of the region behind it.
        PlanRuns runs([&](const ByteRange &run) {
            if (!scanOver())
                return good = false;
            plan_.older.front().end = run.begin;
            plan_.older.insert(plan_.older.begin(), PlanStep{PlanStep::kRange, run.begin, run.end, true});
            // A run begins where a later cycle cut into a block.
            printedAny = true;
            good = PrintRange(view, run.begin, run.end, true, run.end, losses, [&](uint64_t at) {
                plan_.older.front().begin = at;
                plan_.older.front().breakBefore = false;
            });
            if (good)
                plan_.older.erase(plan_.older.begin());
            return good && !StopRequested();
        });
        std::unique_ptr<KnownMarkerCollector> collector;
        if (collectKnown_)
            collector.reset(new KnownMarkerCollector(&view, &known_, false));
        RunWalk walk = {&view, step.end, 4096, &window_, MarkerTime(reference_.marker.data())};
        view.DeferChecks();
        WalkResult walked = EmitRunsOldestFirst(walk, step.begin, collector.get(), true, runs);
        bool over = scanOver();
        if (view.Failed()) {
            ReadFailed(view.Error());
            good = false;
            break;
        }
        // Writers went round before anything was printed, during the scan
        // that collects the stale markers: nothing of this look can be told.
        if (!over && collectKnown_ && !printedAny)
            return Printed::kLostFirst;
        if (!over || walked != WalkResult::kDone) {
            good = good && over && walked != WalkResult::kReadFailed;
            break;
        }
        plan_.older.erase(plan_.older.begin());
    }
    if (!scanOver() && collectKnown_ && !printedAny && !view.Failed())
        return Printed::kLostFirst;
    if (good && plan_.older.empty() && !StopRequested()) {
        good = PrintRange(view, plan_.cycleFrom, reference_.state.offset, plan_.cycleBreak, reference_.state.offset,
                          losses, [&](uint64_t at) {
                              plan_.cycleFrom = at;
                              plan_.cycleBreak = false;
                          });
    }
    out_.Flush();
    losses.Tell(options_.path);
    // Said of the markers printed as data alone: the walk's own judgement
    // is of bytes that writers may have been changing while it read them.
    if (view.DataMarkers().count > 0)
        Note(DisorderNote(options_.path, view.DataMarkers()));
    if (view.InnerMarker() != kNowhere && view.InnerMarker() != innerSaid_) {
        innerSaid_ = view.InnerMarker();
        Note(InnerMarkerNote(options_.path, innerSaid_));
    }
    if (!out_.Failed())
        Save();
    return StopRequested() || good ? Printed::kDone : Printed::kStopped;
}

void Follower::Rescan(ReadOnlyFile &file)
{
    LogView view(file, reference_);
    const ByteRange older = reference_.state.OlderArea();
    KnownMarkerCollector collector(&view, &known_, true);
    if (!ScanOlderArea(view, older.begin, older.end, collector, window_) && !view.Failed()) {
        // Writers went round meanwhile: nothing beyond W is known.
        known_.list.clear();
        known_.knownTo = older.begin;
    }
    FileBytes bytes(file);
    ReadBytesBeforeMarkers(bytes, &known_);
}

void Follower::Save()
{
    // Without a log to point into, there is nothing to keep: the state
    // file stays as it was.
    if (options_.statePath.empty() || !dirty_ || !haveLog_)
        return;
    // The state may say only what is out already.
    if (!out_.Flush())
        return;
    FollowState state;
    state.path = options_.path;
    state.identity = identity_;
    state.look = reference_;
    state.known = known_;
    state.plan = plan_;
    state.held = lines_.Held();
    state.heldHeadless = lines_.HeldHeadless();
    state.heldTime = state.held.empty() ? "" : lines_.HeldTime();
    std::string detail;
    if (!SaveFileAtomically(options_.statePath, EncodeState(state), &detail)) {
        if (saveMustWork_) {
            Note("cannot write the state file " + detail +
                "; not following without it (--state-may-fail would follow all the same)");
            fatal_ = kExitStateUnwritable;
        } else if (!saveFailedSaid_) {
            Note("cannot write the state file " + detail +
                "; following goes on, but a restart prints again what came since it was last written");
        }
        saveFailedSaid_ = true;
        return;
    }
    saveMustWork_ = false;
    saveFailedSaid_ = false;
    sinceSave_ = 0;
    dirty_ = false;
}

bool Follower::SaveBeforePrinting()
{
    if (!saveMustWork_)
        return true;
    dirty_ = true;
    Save();
    return fatal_ < 0;
}

std::string Follower::StartedAfresh(bool orLapped) const
{
    return options_.path + " was started afresh" +
           (orLapped ? ", or writers went round it past its old end (either leaves this file)" : "") +
           ": nothing is left of the log it was at the last look, and what that log got after offset " +
           std::to_string(reference_.state.offset) + " since then, if anything, is not printed";
}

void Follower::Note(const std::string &note)
{
    out_.Flush();
    Say(note);
}

void Follower::Report(const std::string &problem)
{
    if (problem != problem_)
        Note(problem + "; waiting");
    problem_ = problem;
}

}  // namespace

int Follow(const FollowOptions &options)
{
    InstallStopHandler();
    Follower follower(options);
    return follower.Run();
}

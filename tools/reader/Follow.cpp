// Follow.cpp - keeping up with writers between two looks at the file.
//
// What the follower knows between looks: how far it has printed the current
// cycle (the W of its last look), the end marker that stood there, and the
// last bytes before it. From the next look's W:
//   - W further on: the cycle grew; print from the old W to the new one.
//   - W back: a wrap. The old cycle may have grown before it, and what it
//     added lies beyond the new live marker, up to the old cycle's own end
//     marker, now stale: print that first, then the new cycle from 12.
//   - the last bytes printed changed, or the rest of the old cycle is gone:
//     the writers went round further than the reader could see; say so and
//     go on from the current cycle instead of joining unrelated bytes.

#include "Follow.h"

#include <algorithm>

#include "ExitCodes.h"
#include "LogFormat.h"
#include "Output.h"
#include "Snapshot.h"

namespace {

// Enough to tell a continued cycle from one written over it.
const uint64_t kTailSize = 256;

class Follower {
public:
    explicit Follower(const FollowOptions &options) : options_(options) {}

    int Run();

private:
    // Takes the first good look; returns an exit code, or -1 to go on.
    int Start();
    void Poll();
    void Remember(const Snapshot &snapshot);
    bool TailIntactFrom(const std::string &bytes, uint64_t from) const;
    void Advance(const Snapshot &snapshot);
    void Emit(const std::string &bytes, uint64_t begin, uint64_t end);
    void Report(const std::string &problem);

    FollowOptions options_;
    uint64_t printedTo_ = 0;      // W of the last look
    std::string marker_;          // the end marker at printedTo_
    uint64_t tailBegin_ = 0;      // the bytes [tailBegin_, printedTo_)
    std::string tail_;
    uint64_t size_ = 0;
    Glance glance_;
    std::string problem_;         // last one reported, until a good look
    bool outputGone_ = false;
};

int Follower::Run()
{
    int code = Start();
    if (code >= 0)
        return code;
    while (!StopRequested() && !outputGone_) {
        PauseUnlessStopped(options_.intervalMs);
        if (!StopRequested())
            Poll();
    }
    return outputGone_ ? kExitReadFailed : kExitOk;
}

int Follower::Start()
{
    bool waiting = false;
    while (!StopRequested()) {
        Snapshot snapshot = TakeSnapshot(options_.path, options_.useLock);
        if (snapshot.status == AccessStatus::kMissing) {
            if (!waiting)
                Say("waiting for " + options_.path + " to appear");
            waiting = true;
            PauseUnlessStopped(options_.intervalMs);
            continue;
        }
        if (snapshot.status != AccessStatus::kOk) {
            Say("cannot read " + options_.path + ": " + snapshot.detail);
            return ExitCodeFor(snapshot.status);
        }
        if (snapshot.layout.problem != LogProblem::kNone) {
            Say(options_.path + ": " + DescribeProblem(snapshot.layout));
            return ExitCodeFor(snapshot.layout.problem);
        }
        for (const ByteRange &range : snapshot.layout.olderData)
            Emit(snapshot.bytes, range.begin, range.end);
        Emit(snapshot.bytes, kDataAreaStart, snapshot.layout.offset);
        Remember(snapshot);
        return -1;
    }
    return kExitOk;
}

void Follower::Poll()
{
    Glance glance = TakeGlance(options_.path);
    if (glance == glance_ && problem_.empty())
        return;
    Snapshot snapshot = TakeSnapshot(options_.path, options_.useLock);
    if (snapshot.status != AccessStatus::kOk) {
        Report("cannot read " + options_.path + ": " + snapshot.detail);
        return;
    }
    if (snapshot.layout.problem != LogProblem::kNone) {
        Report(options_.path + ": " + DescribeProblem(snapshot.layout));
        return;
    }
    // Writers never shrink a log: a smaller one, or a good one after a bad
    // look, was made anew, and its current cycle is all there is to show.
    if (!problem_.empty() || snapshot.bytes.size() < size_) {
        Say(options_.path + " was started afresh");
        problem_.clear();
        Emit(snapshot.bytes, kDataAreaStart, snapshot.layout.offset);
        Remember(snapshot);
        return;
    }
    Advance(snapshot);
    Remember(snapshot);
}

void Follower::Remember(const Snapshot &snapshot)
{
    printedTo_ = snapshot.layout.offset;
    marker_ = snapshot.bytes.substr(printedTo_, kEndMarkerSize);
    tailBegin_ = std::max<uint64_t>(kDataAreaStart, printedTo_ > kTailSize ? printedTo_ - kTailSize : 0);
    tail_ = snapshot.bytes.substr(tailBegin_, printedTo_ - tailBegin_);
    size_ = snapshot.bytes.size();
    glance_ = TakeGlance(options_.path);
    // The glance may already show a later write than the snapshot; then the
    // next poll looks again, which costs a read and loses nothing.
    if (glance_.size != size_ || glance_.record != snapshot.bytes.substr(0, kControlRecordSize))
        glance_ = Glance();
}

// Whether the part of the remembered tail at `from` and beyond still holds
// what was printed.
bool Follower::TailIntactFrom(const std::string &bytes, uint64_t from) const
{
    uint64_t begin = std::max(tailBegin_, from);
    if (begin >= printedTo_)
        return true;
    return bytes.compare(begin, printedTo_ - begin, tail_, begin - tailBegin_, printedTo_ - begin) == 0;
}

void Follower::Advance(const Snapshot &snapshot)
{
    const std::string &bytes = snapshot.bytes;
    uint64_t w = snapshot.layout.offset;
    bool seenAll = true;
    if (w >= printedTo_) {
        // The same W with another marker means whole cycles went by.
        bool markerKept = bytes.compare(printedTo_, kEndMarkerSize, marker_) == 0;
        if (TailIntactFrom(bytes, kDataAreaStart) && (w > printedTo_ || markerKept)) {
            Emit(bytes, printedTo_, w);
            return;
        }
        seenAll = false;
    } else {
        uint64_t newEnd = w + kEndMarkerSize;
        seenAll = TailIntactFrom(bytes, newEnd);
        if (newEnd <= printedTo_) {
            // The old cycle's last marker: where it was when nothing was
            // added before the wrap, or the first one further on.
            if (seenAll && bytes.compare(printedTo_, kEndMarkerSize, marker_) != 0) {
                uint64_t oldEnd = FindEndMarker(bytes, printedTo_);
                if (oldEnd == std::string::npos)
                    seenAll = false;
                else
                    Emit(bytes, printedTo_, oldEnd);
            }
        } else {
            // The new live marker covers the head of the old one: its tail
            // must still be there, or the old cycle went on unseen.
            uint64_t cut = newEnd - printedTo_;
            seenAll = seenAll && bytes.compare(newEnd, kEndMarkerSize - cut, marker_, cut, kEndMarkerSize - cut) == 0;
        }
    }
    if (!seenAll)
        Say("writers outran the reader: bytes of " + options_.path +
            " were overwritten before they could be read; going on with the current cycle");
    Emit(bytes, kDataAreaStart, w);
}

void Follower::Emit(const std::string &bytes, uint64_t begin, uint64_t end)
{
    if (end > begin && !WriteData(bytes.substr(begin, end - begin)))
        outputGone_ = true;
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

// RunOrder.cpp - scanning the older area in windows, and giving its runs
// out oldest first.

#include "RunOrder.h"

#include <algorithm>
#include <deque>

namespace {

const size_t kScanWindow = 1u << 22;
const uint64_t kNoStop = UINT64_MAX;

// What one level of the walk keeps: used again for every stretch scanned
// at that level, so that a walk of any length allocates once per level.
struct Checkpoint {
    uint64_t offset;
    uint64_t time;     // MarkerTime of the marker there
};

struct Level {
    std::vector<ByteRange> runs;
    std::vector<Checkpoint> checkpoints;
};

// One scan of a region: its runs while they fit, and every stride-th marker
// as a place to scan from again once they do not. Thinned to every other one
// when full, the kept markers number between half the room and all of it,
// so that each stretch between two holds at most a third of the region's
// markers when there is room for eight. It sees the scan through a
// MarkerOrder: runs and markers in the order time and position give them.
class Collector : public ScanSink {
public:
    Collector(Level &level, size_t capacity, uint64_t stopAt)
        : level_(level), capacity_(capacity), stopAt_(stopAt)
    {
        level_.runs.clear();
        level_.checkpoints.clear();
        level_.runs.reserve(capacity_);
        level_.checkpoints.reserve(capacity_);
    }

    void OnRun(uint64_t begin, uint64_t end) override
    {
        // A stretch scanned again ends at its marker even when the bytes
        // changed meanwhile and the marker is gone: no run is given twice.
        if (begin >= stopAt_)
            return;
        end = std::min(end, stopAt_);
        if (decimated_)
            return;
        if (level_.runs.size() < capacity_) {
            level_.runs.push_back(ByteRange{begin, end});
            return;
        }
        decimated_ = true;
        level_.runs.clear();
    }

    bool OnMarker(uint64_t offset, const char *marker, uint64_t) override
    {
        if (offset >= stopAt_) {
            stoppedAt_ = stopAt_;
            return false;
        }
        std::vector<Checkpoint> &marks = level_.checkpoints;
        if (markers_ % stride_ == 0) {
            marks.push_back(Checkpoint{offset, MarkerTime(marker)});
            if (marks.size() >= capacity_) {
                // Keep every other one: marker indices 0, 2s, 4s, ...
                size_t kept = 0;
                for (size_t i = 0; i < marks.size(); i += 2)
                    marks[kept++] = marks[i];
                marks.resize(kept);
                stride_ *= 2;
            }
        }
        ++markers_;
        return true;
    }

    void OnCutTail(uint64_t, uint64_t) override {}

    Level &level_;
    size_t capacity_;
    uint64_t stopAt_;
    uint64_t stoppedAt_ = kNoStop;
    bool decimated_ = false;
    uint64_t markers_ = 0;
    uint64_t stride_ = 1;
};

// What the first scan of a walk sees: every event, as the file holds it, for
// the observer, which may end the region at a marker; and the same in the
// order of the markers' times, for the collector.
class FirstScan : public ScanSink {
public:
    FirstScan(ScanSink *observer, Collector &collector, MarkerOrder &order)
        : observer_(observer), collector_(collector), order_(order)
    {
    }
    void OnRun(uint64_t begin, uint64_t end) override
    {
        if (observer_ != nullptr)
            observer_->OnRun(begin, end);
        order_.OnRun(begin, end);
    }
    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override
    {
        if (observer_ != nullptr && !observer_->OnMarker(offset, marker, runBegin)) {
            // The region ends here, at a marker the collector takes as it is.
            collector_.stopAt_ = offset;
            order_.Trust(offset);
        }
        return order_.OnMarker(offset, marker, runBegin);
    }
    void OnCutTail(uint64_t offset, uint64_t length) override
    {
        if (observer_ != nullptr)
            observer_->OnCutTail(offset, length);
        order_.OnCutTail(offset, length);
    }

private:
    ScanSink *observer_;
    Collector &collector_;
    MarkerOrder &order_;
};

class Walker {
public:
    explicit Walker(const RunWalk &walk) : walk_(walk), capacity_(std::max<size_t>(8, walk.capacity & ~(size_t)1)) {}

    // The runs from `begin` up to the marker at `stopAt` (or the end of the
    // file, or wherever the observer stops), oldest first. `newest` is the
    // time of the marker before `begin`, which no marker after it passes.
    WalkResult Walk(uint64_t begin, ScanSink *observer, uint64_t stopAt, uint64_t newest, bool keepLastRun,
                    RunSink &out, size_t depth)
    {
        if (levels_.size() <= depth)
            levels_.emplace_back();
        Level &level = levels_[depth];
        Collector collector(level, capacity_, stopAt);
        MarkerOrder order(collector, newest, stopAt);
        FirstScan first(observer, collector, order);
        uint64_t readTo = stopAt == kNoStop ? kNoStop : stopAt + kEndMarkerSize;
        if (!ScanOlderArea(*walk_.source, begin, walk_.end, first, *walk_.window, readTo))
            return WalkResult::kReadFailed;
        order.Finish();
        // A stretch scanned again meets the markers the first scan took
        // for data once more: they are told of once.
        if (depth == 0 && walk_.disorder != nullptr)
            *walk_.disorder = order.Disorder();
        bool endsAtMarker = collector.stoppedAt_ != kNoStop;
        uint64_t regionEnd = endsAtMarker ? collector.stoppedAt_ : std::min(stopAt, walk_.end);

        if (!collector.decimated_) {
            std::vector<ByteRange> &runs = level.runs;
            if (!keepLastRun && !runs.empty() && runs.back().end == regionEnd)
                runs.pop_back();
            for (size_t i = runs.size(); i-- > 0;)
                if (!out.OnRun(runs[i]))
                    return WalkResult::kStopped;
            return WalkResult::kDone;
        }

        // Too many runs to keep: the stretches between the kept markers, last
        // first, each scanned again from just past the marker that opens it.
        const std::vector<Checkpoint> &marks = level.checkpoints;
        WalkResult result = Walk(marks.back().offset + kEndMarkerSize, nullptr, endsAtMarker ? regionEnd : kNoStop,
                                 marks.back().time, keepLastRun, out, depth + 1);
        for (size_t i = marks.size() - 1; result == WalkResult::kDone && i-- > 0;)
            result = Walk(marks[i].offset + kEndMarkerSize, nullptr, marks[i + 1].offset, marks[i].time, true, out,
                          depth + 1);
        if (result == WalkResult::kDone)
            result = Walk(begin, nullptr, marks.front().offset, newest, true, out, depth + 1);
        return result;
    }

private:
    const RunWalk &walk_;
    size_t capacity_;
    std::deque<Level> levels_;   // stays in place while deeper levels are added
};

}  // namespace

bool ScanOlderArea(ByteSource &source, uint64_t begin, uint64_t end, ScanSink &sink, std::vector<char> &window,
                   uint64_t readTo)
{
    if (window.size() < kScanWindow)
        window.resize(kScanWindow);
    OlderAreaScan scan(begin, end);
    while (!scan.Done()) {
        uint64_t at = scan.Position();
        // Past `readTo` the stop did not come where it was expected (the
        // file changed): on to the end in whole windows.
        uint64_t ahead = readTo > at ? std::max<uint64_t>(readTo - at, OlderAreaScan::kMinimumWindow) : UINT64_MAX;
        size_t want = (size_t)std::min<uint64_t>(std::min<uint64_t>(window.size(), end - at), ahead);
        size_t got = 0;
        // A file that got shorter than it was is no longer the one scanned.
        if (!source.Read(at, window.data(), want, &got) || got < want)
            return false;
        scan.Feed(window.data(), got, sink);
    }
    return true;
}

namespace {

class RunCounter : public ScanSink {
public:
    explicit RunCounter(uint64_t runs) : left_(runs) {}
    void OnRun(uint64_t, uint64_t) override {}
    bool OnMarker(uint64_t offset, const char *, uint64_t runBegin) override
    {
        if (runBegin == offset || --left_ > 0)
            return true;
        end = offset + kEndMarkerSize;
        return false;
    }
    void OnCutTail(uint64_t, uint64_t) override {}

    uint64_t end = UINT64_MAX;

private:
    uint64_t left_;
};

}  // namespace

bool NewestRunsEnd(ByteSource &source, const ByteRange &older, uint64_t newest, uint64_t runs,
                   std::vector<char> &window, uint64_t *regionEnd)
{
    *regionEnd = older.begin;
    if (runs == 0 || older.begin >= older.end)
        return true;
    RunCounter counter(runs);
    MarkerOrder order(counter, newest);
    if (!ScanOlderArea(source, older.begin, older.end, order, window))
        return false;
    order.Finish();
    *regionEnd = std::min(counter.end, older.end);
    return true;
}

WalkResult EmitRunsOldestFirst(const RunWalk &walk, uint64_t begin, ScanSink *observer, bool keepLastRun,
                               RunSink &out)
{
    Walker walker(walk);
    return walker.Walk(begin, observer, kNoStop, walk.newest, keepLastRun, out, 0);
}

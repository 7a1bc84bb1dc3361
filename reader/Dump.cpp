// Dump.cpp - one read of a log: its data oldest first, or its summary.
//
// A dump gives the log as it stood at a look: the older data beyond the
// live marker, oldest run first, then the current cycle from 12 to W.
// A log of up to 16 MiB is read whole, every piece checked, before anything
// is printed. If writers only appended meanwhile, it is printed as the last
// look found it: the older bytes they covered left out, the blocks they
// added read too. If they went round, it is read again from a new look (up
// to five times). A larger log is printed as it is read, as the first look
// found it, each piece checked before it is given out: older bytes that
// appends overwrote first are left out, and once writers went round the
// log, everything not yet read is. Either is said on standard error, with
// the number of bytes.

#include "Dump.h"

#include <algorithm>
#include <memory>

#include "BlockTimes.h"
#include "ExitCodes.h"
#include "LogFormat.h"
#include "Report.h"
#include "RunOrder.h"

namespace {

const int kPrintAttempts = 5;
const int kSummaryAttempts = 3;
const size_t kListedMarkers = 4096;   // held for --info; more are listed by a second scan

int ReadFailure(const std::string &path, const std::string &detail)
{
    Say("cannot read " + path + ": " + detail);
    return kExitReadFailed;
}

// The digest of `look`, taken anew with it while writers go round in
// between: an exit code, or -1 to go on.
int DigestOrFail(ReadOnlyFile &file, const std::string &path, Look *look)
{
    std::string detail;
    switch (TakeLookDigest(file, look, &detail)) {
    case DigestResult::kReadFailed:
        return ReadFailure(path, detail);
    case DigestResult::kOvertaken:
        Say(path + ": writers went round the log during every look; try again");
        return kExitReadFailed;
    case DigestResult::kTaken:
        break;
    }
    return -1;
}

// A new look for another try: true when it found a good log with a block.
bool LookAgain(ReadOnlyFile &file, Look *look)
{
    Look again;
    std::string detail;
    if (TakeLook(file, &again, &detail) != LookResult::kTaken || !again.state.HasBlock())
        return false;
    *look = again;
    return true;
}

// What the first scan of the older area finds: how many bytes its runs
// hold, and its stale markers, which the view needs from the first run on
// to tell what writers going round left intact.
class OlderTotals : public ScanSink {
public:
    // `regionEnd`: where the region scanned ends, short of the end of the
    // older bytes with --tail; the markers beyond it are none of the list.
    OlderTotals(const LogView &view, uint64_t regionEnd) : collector_(&view, &known_, false), regionEnd_(regionEnd) {}
    void OnRun(uint64_t begin, uint64_t end) override { runBytes += end - begin; }
    bool OnMarker(uint64_t offset, const char *marker, uint64_t runBegin) override
    {
        return collector_.OnMarker(offset, marker, runBegin);
    }
    void OnCutTail(uint64_t, uint64_t) override {}

    // Once the scan is over: the one look that vouches for it, and then its
    // markers, but for those that appends covered meanwhile. False when the
    // file could not be read.
    bool GiveTo(LogView &view)
    {
        if (given_)
            return true;
        given_ = true;
        if (!view.EndDeferredChecks())
            return false;
        if (regionEnd_ < view.Anchor().state.OlderArea().end)
            known_.knownTo = std::min(known_.knownTo, regionEnd_);
        view.AdoptKnown(&known_);
        return true;
    }

    uint64_t runBytes = 0;

private:
    KnownMarkers known_;
    KnownMarkerCollector collector_;
    uint64_t regionEnd_;
    bool given_ = false;
};

class RunCopier : public RunSink {
public:
    RunCopier(LogView &view, OlderTotals &totals, DataOutput &data, LossLog &losses)
        : view_(view), totals_(totals), data_(data), out_(data.Sink()), losses_(losses)
    {
    }
    bool OnRun(const ByteRange &run) override
    {
        if (!totals_.GiveTo(view_)) {
            result_ = LogView::CopyResult::kReadFailed;
            return false;
        }
        if (view_.Lost())
            return false;
        // Each run begins where a later cycle cut into a block, and is a
        // block of its own up to its cycle's marker.
        out_.Gap();
        if (data_.WantsTimes())
            out_.Time(BlockTime(view_.MarkerTimestampAt(run.end)));
        result_ = view_.Copy(run, out_, losses_);
        return result_ == LogView::CopyResult::kDone && !view_.Lost();
    }
    LogView::CopyResult Result() const { return result_; }

private:
    LogView &view_;
    OlderTotals &totals_;
    DataOutput &data_;
    DataSink &out_;
    LossLog &losses_;
    LogView::CopyResult result_ = LogView::CopyResult::kDone;
};

int CopyFailure(const std::string &path, const LogView &view, LogView::CopyResult result)
{
    if (result == LogView::CopyResult::kReadFailed)
        return ReadFailure(path, view.Error());
    return kExitReadFailed;   // standard output went away, said by StandardOutput
}

// --force: the file as it stands, in pieces.
int PrintRaw(ReadOnlyFile &file, const std::string &path, StandardOutput &out)
{
    uint64_t size = 0;
    std::string detail;
    if (!file.Size(&size, &detail))
        return ReadFailure(path, detail);
    std::vector<char> chunk(kCopyChunk);
    for (uint64_t at = 0; at < size;) {
        size_t got = 0;
        if (!file.ReadAt(at, chunk.data(), (size_t)std::min<uint64_t>(chunk.size(), size - at), &got, &detail))
            return ReadFailure(path, detail);
        if (got == 0)
            break;
        if (!out.Write(chunk.data(), got))
            return kExitReadFailed;
        at += got;
    }
    return out.Flush() ? kExitOk : kExitReadFailed;
}

// The figures of --info: what of the older area was still the anchor's.
class SummaryCounter : public ScanSink {
public:
    SummaryCounter(const LogView &view, LogSummary *summary, std::vector<StaleMarker> *markers)
        : view_(view), summary_(summary), markers_(markers)
    {
    }
    void OnRun(uint64_t begin, uint64_t end) override
    {
        uint64_t valid = view_.ValidFrom(begin, end);
        if (valid < end) {
            summary_->olderDataBytes += end - valid;
            ++summary_->olderRuns;
        }
    }
    bool OnMarker(uint64_t offset, const char *marker, uint64_t) override
    {
        if (view_.ValidFrom(offset, offset + kEndMarkerSize) == offset) {
            ++summary_->staleMarkers;
            if (markers_->size() < kListedMarkers) {
                StaleMarker stale = {offset, {}};
                std::copy(marker + kTimestampAt, marker + kTimestampAt + kTimestampSize, stale.timestamp);
                markers_->push_back(stale);
            }
        }
        return true;
    }
    void OnCutTail(uint64_t offset, uint64_t length) override
    {
        if (view_.ValidFrom(offset, offset + length) == offset)
            summary_->cutTailBytes += length;
    }
    // Like the figures, only where the looks vouch for the bytes: a marker
    // writers were writing while the scan read it is none of the log's.
    void OnDataMarker(uint64_t offset, const char *marker) override
    {
        if (view_.ValidFrom(offset, offset + kEndMarkerSize) == offset)
            dataMarkers.Add(offset, marker);
    }

    MarkerDisorder dataMarkers;

private:
    const LogView &view_;
    LogSummary *summary_;
    std::vector<StaleMarker> *markers_;
};

// A second scan that lists the stale markers as it finds them.
class MarkerLister : public ScanSink {
public:
    MarkerLister(const LogView &view, StandardOutput &out, bool json) : view_(view), out_(out), json_(json) {}
    void OnRun(uint64_t, uint64_t) override {}
    bool OnMarker(uint64_t offset, const char *marker, uint64_t) override
    {
        if (view_.ValidFrom(offset, offset + kEndMarkerSize) != offset)
            return true;
        StaleMarker stale = {offset, {}};
        std::copy(marker + kTimestampAt, marker + kTimestampAt + kTimestampSize, stale.timestamp);
        if (json_)
            InfoJsonMarker(stale, listed == 0, &line_);
        else
            InfoTextMarker(stale, &line_);
        ++listed;
        return out_.Write(line_);
    }
    void OnCutTail(uint64_t, uint64_t) override {}

    uint64_t listed = 0;

private:
    const LogView &view_;
    StandardOutput &out_;
    bool json_;
    std::string line_;
};

}  // namespace

int OpenAndLook(const std::string &path, ReadOnlyFile &file, Look *look, bool *missing, bool *unsteady)
{
    std::string detail;
    AccessStatus status = file.Open(path, &detail);
    if (status != AccessStatus::kOk) {
        if (missing != nullptr && status == AccessStatus::kMissing)
            *missing = true;
        else
            Say("cannot read " + path + ": " + detail);
        return ExitCodeFor(status);
    }
    switch (TakeLook(file, look, &detail)) {
    case LookResult::kReadFailed:
        return ReadFailure(path, detail);
    case LookResult::kUnsteady:
        if (unsteady != nullptr)
            *unsteady = true;
        else
            Say(path + ": writers changed the control record during every look; try again");
        return kExitReadFailed;
    case LookResult::kTaken:
        break;
    }
    return -1;
}

bool TailOlderEnd(ReadOnlyFile &file, const Look &look, uint64_t tail, std::vector<char> &window, uint64_t *end,
                  std::string *error)
{
    const ByteRange older = look.state.OlderArea();
    *end = older.end;
    if (tail == kAllBlocks)
        return true;
    FileBytes bytes(file);
    if (!NewestRunsEnd(bytes, older, MarkerTime(look.marker.data()), tail == 0 ? 0 : tail - 1, window, end) &&
        !bytes.Error().empty()) {
        *error = bytes.Error();
        return false;
    }
    return true;
}

int PrintLog(ReadOnlyFile &file, const std::string &path, const Look &first, StandardOutput &out, DataOutput &data,
             uint64_t tail)
{
    std::vector<char> window;
    Look look = first;
    std::string detail;
    DataSink &sink = data.Sink();
    for (int attempt = 1;; ++attempt) {
        bool last = attempt == kPrintAttempts;
        int code = DigestOrFail(file, path, &look);
        if (code >= 0)
            return code;
        LogView view(file, look);
        LossLog losses;
        ByteRange older = look.state.OlderArea();
        const ByteRange current = {kDataAreaStart, look.state.offset};
        if (!TailOlderEnd(file, look, tail, window, &older.end, &detail))
            return ReadFailure(path, detail);

        bool preloaded = view.Preload({older, current}, kPreloadLimit, losses);
        if (view.Failed())
            return ReadFailure(path, view.Error());
        // A wrap written but for its control record shows as an end marker
        // inside the cycle: given time to finish before anything is printed.
        if (preloaded)
            view.InspectPreloaded();
        if (view.Failed())
            return ReadFailure(path, view.Error());
        // A log read whole that writers only appended to meanwhile: it is
        // printed as the last look found it, with the blocks they added and
        // without the older bytes those covered.
        std::unique_ptr<LogView> added;
        ByteRange addedRange = {0, 0};
        bool overtaken = false;
        if (preloaded && view.Appended() != nullptr) {
            Look shown = *view.Appended();
            DigestResult digested = TakeDigest(file, &shown, &detail);
            if (digested == DigestResult::kReadFailed)
                return ReadFailure(path, detail);
            // Writers went round since that look: this try is made again.
            overtaken = digested == DigestResult::kOvertaken;
            if (!overtaken) {
                addedRange = ByteRange{look.state.offset, shown.state.offset};
                added.reset(new LogView(file, shown));
                LossLog none;
                size_t room = kPreloadLimit - (size_t)(older.Size() + current.Size());
                bool read = added->Preload({addedRange}, room, none);
                if (added->Failed())
                    return ReadFailure(path, added->Error());
                if (read && !added->Lapped()) {
                    older.begin = std::min(shown.state.offset + (uint64_t)kEndMarkerSize, older.end);
                    losses = LossLog();
                } else {
                    added.reset();
                }
            }
        }
        if (preloaded && (losses.Any() || view.Lapped() || overtaken) && !last && LookAgain(file, &look))
            continue;

        OlderTotals totals(view, older.end);
        RunCopier copier(view, totals, data, losses);
        RunWalk walk = {&view, older.end, 4096, &window, MarkerTime(look.marker.data())};
        view.DeferChecks();
        EmitRunsOldestFirst(walk, older.begin, &totals, true, copier);
        if (!totals.GiveTo(view) || view.Failed())
            return ReadFailure(path, view.Error());
        // Writers went round before anything was printed (during the first
        // scan, say): the same again from a new look.
        if (view.Lost() && view.Copied() == 0 && !last && LookAgain(file, &look))
            continue;
        if (copier.Result() != LogView::CopyResult::kDone)
            return CopyFailure(path, view, copier.Result());

        sink.LineStart();
        if (data.WantsTimes())
            sink.Time(BlockTime(look.LiveTimestamp()));
        LogView::CopyResult copied = view.Copy(current, sink, losses);
        if (copied == LogView::CopyResult::kDone && added != nullptr) {
            if (data.WantsTimes())
                sink.Time(BlockTime(added->Anchor().LiveTimestamp()));
            copied = added->Copy(addedRange, sink, losses);
        }
        if (copied != LogView::CopyResult::kDone)
            return CopyFailure(path, added != nullptr && added->Failed() ? *added : view, copied);
        if (view.Lost()) {
            // What the walk never came to.
            uint64_t planned = totals.runBytes + current.Size();
            uint64_t accounted =
                view.Copied() + losses.olderBytes + losses.cycleBytes + losses.unreadBytes;
            losses.unreadBytes += planned > accounted ? planned - accounted : 0;
        }
        if (data.WantsLines() && !data.Lines().Finish())
            return kExitReadFailed;
        losses.Tell(path);
        if (view.DataMarkers().count > 0)
            Say(DisorderNote(path, view.DataMarkers()));
        if (view.InnerMarker() != kNowhere)
            Say(InnerMarkerNote(path, view.InnerMarker()));
        return out.Flush() ? kExitOk : kExitReadFailed;
    }
}

int DumpLog(const std::string &path, bool force, const DataOptions &options)
{
    ReadOnlyFile file;
    Look look;
    int code = OpenAndLook(path, file, &look);
    if (code >= 0)
        return code;
    StandardOutput out;
    if (!look.state.Good()) {
        Say(path + ": " + DescribeProblem(look.state));
        if (!force)
            return ExitCodeFor(look.state.problem);
        Say("printing the file as it stands (--force)");
        return PrintRaw(file, path, out);
    }
    if (look.state.Empty() || options.tail == 0)
        return kExitOk;
    DataOutput data(out, options);
    return PrintLog(file, path, look, out, data, options.tail);
}

int SummarizeLog(const std::string &path, bool json)
{
    ReadOnlyFile file;
    Look look;
    int code = OpenAndLook(path, file, &look);
    if (code >= 0)
        return code;
    StandardOutput out;
    LogSummary summary;
    summary.path = json ? PathAsUtf8(path) : path;
    summary.state = look.state;
    if (!look.state.HasBlock()) {
        std::string text = json ? InfoJsonHead(summary) + InfoJsonTail(summary) : InfoTextHead(summary);
        if (!out.Write(text) || !out.Flush())
            return kExitReadFailed;
        return ExitCodeFor(look.state.problem);
    }

    // The older area as the look found it; read again from a new look when
    // writers reached into it meanwhile.
    std::vector<char> window;
    std::vector<StaleMarker> markers;
    for (int attempt = 1;; ++attempt) {
        bool last = attempt == kSummaryAttempts;
        int code = DigestOrFail(file, path, &look);
        if (code >= 0)
            return code;
        LogView view(file, look);
        const ByteRange older = look.state.OlderArea();
        summary.state = look.state;
        summary.liveTimestamp = look.LiveTimestamp();
        summary.staleMarkers = summary.olderDataBytes = summary.olderRuns = summary.cutTailBytes = 0;
        markers.clear();
        SummaryCounter counter(view, &summary, &markers);
        // The markers in the order of time and position, as a dump gives
        // them.
        MarkerOrder order(counter, MarkerTime(look.marker.data()));
        // A try that may be made again needs one look at its end; the last
        // one looks after each window, for figures of what is still there.
        if (!last)
            view.DeferChecks();
        bool scanned = ScanOlderArea(view, older.begin, older.end, order, window);
        order.Finish();
        scanned = scanned && view.EndDeferredChecks();
        if (view.Failed())
            return ReadFailure(path, view.Error());
        bool changed = !scanned || view.Lapped() || view.Frontier() > older.begin;
        if (changed && !last && LookAgain(file, &look))
            continue;

        std::string head = json ? InfoJsonHead(summary) : InfoTextHead(summary);
        if (!out.Write(head))
            return kExitReadFailed;
        if (summary.staleMarkers <= markers.size()) {
            std::string line;
            for (size_t i = 0; i < markers.size(); ++i) {
                if (json)
                    InfoJsonMarker(markers[i], i == 0, &line);
                else
                    InfoTextMarker(markers[i], &line);
                if (!out.Write(line))
                    return kExitReadFailed;
            }
        } else {
            MarkerLister lister(view, out, json);
            MarkerOrder listed(lister, MarkerTime(look.marker.data()));
            ScanOlderArea(view, older.begin, older.end, listed, window);
            listed.Finish();
            if (view.Failed())
                return ReadFailure(path, view.Error());
            if (out.Failed())
                return kExitReadFailed;
            if (lister.listed != summary.staleMarkers)
                Say(path + ": writers changed the log while its stale markers were listed: " +
                    std::to_string(lister.listed) + " of " + std::to_string(summary.staleMarkers) + " are listed");
        }
        if (!out.Write(json ? InfoJsonTail(summary) : InfoTextTail(summary)) || !out.Flush())
            return kExitReadFailed;

        if (counter.dataMarkers.count > 0)
            Say(DisorderNote(path, counter.dataMarkers));
        if (view.Lapped())
            Say(path + ": writers went round the log while it was read; the figures of its older data are of "
                       "what was read before that");
        else if (view.Frontier() > older.begin)
            Say(path + ": writers overwrote older data from offset " + std::to_string(older.begin) +
                (view.Frontier() == kNowhere ? "" : " to " + std::to_string(std::min(view.Frontier(), older.end))) +
                " while the log was read; the summary leaves it out");
        return kExitOk;
    }
}

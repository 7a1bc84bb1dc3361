// Snapshot.cpp - reading a file that writers may be changing.

#include "Snapshot.h"

#include <chrono>
#include <thread>

#include "LogFormat.h"

namespace {

// Five reads with four pauses between them add at most about 80 ms of waiting to the reads and
// lock waits themselves.
const int kAttempts = 5;
const unsigned kRetryPauseMs = 20;

// One read of the whole file; `recordAfter` receives the control record as
// read again at the end.
Snapshot ReadOnce(const std::string &path, bool useLock, std::string *recordAfter)
{
    Snapshot snapshot;
    // Declared before `file`, so that on return the file is closed first and the lock released
    // after it.
    WriterLock lock;
    if (useLock && (snapshot.status = lock.Take(path, &snapshot.detail)) != AccessStatus::kOk)
        return snapshot;
    ReadOnlyFile file;
    if ((snapshot.status = file.Open(path, &snapshot.detail)) != AccessStatus::kOk)
        return snapshot;
    uint64_t size = 0;
    // The record is read again last: a writer that moved W during the long read then shows up as a
    // difference between the two copies.
    if (!file.Size(&size, &snapshot.detail) || !file.ReadAt(0, size, &snapshot.bytes, &snapshot.detail) ||
        !file.ReadAt(0, kControlRecordSize, recordAfter, &snapshot.detail)) {
        snapshot.status = AccessStatus::kReadFailed;
        return snapshot;
    }
    snapshot.layout = ScanLog(snapshot.bytes);
    return snapshot;
}

}  // namespace

Snapshot TakeSnapshot(const std::string &path, bool useLock)
{
    Snapshot snapshot;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0)
            PauseUnlessStopped(kRetryPauseMs);
        std::string recordAfter;
        snapshot = ReadOnce(path, useLock, &recordAfter);
        // Lock, open and read failures are returned at once; only an unsteady or odd-looking file
        // is worth another try.
        if (snapshot.status != AccessStatus::kOk)
            return snapshot;
        bool steady = snapshot.bytes.compare(0, kControlRecordSize, recordAfter) == 0;
        // A damaged file cannot be told from a half-finished write, so it too is read five times
        // before its problem is reported.
        if (steady && snapshot.layout.problem == LogProblem::kNone)
            break;
    }
    return snapshot;
}

Glance TakeGlance(const std::string &path)
{
    Glance glance;
    ReadOnlyFile file;
    std::string detail;
    if (file.Open(path, &detail) != AccessStatus::kOk || !file.Size(&glance.size, &detail) ||
        !file.ReadAt(0, kControlRecordSize, &glance.record, &detail))
        return glance;
    // A file too short for a record still gives a good glance with an empty marker, so its growth
    // can be noticed.
    if (glance.record.size() == kControlRecordSize) {
        // W is used unchecked: past the end of the file, ReadAt succeeds with few or no bytes.
        uint32_t w = GetControlRecordOffset((const unsigned char *)glance.record.data());
        if (!file.ReadAt(w, kEndMarkerSize, &glance.marker, &detail))
            return glance;
    }
    glance.ok = true;
    return glance;
}

void PauseUnlessStopped(unsigned milliseconds)
{
    // The stop flag is looked at every 10 ms, and times round up to whole slices: 25 ms takes
    // three, about 30 ms.
    const unsigned kSlice = 10;
    for (unsigned waited = 0; waited < milliseconds && !StopRequested(); waited += kSlice)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlice));
}

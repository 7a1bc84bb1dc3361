// Snapshot.h - one consistent copy of a whole log file.

#ifndef TARNWHEEL_READER_SNAPSHOT_H
#define TARNWHEEL_READER_SNAPSHOT_H

#include <string>

#include "LogScan.h"
#include "Platform.h"

struct Snapshot {
    AccessStatus status = AccessStatus::kOk;
    std::string detail;   // the system's reason when status is not kOk
    std::string bytes;
    LogLayout layout;
};

// Reads the whole of `path`. With `useLock`, under the writers' lock, given
// back as soon as the bytes are in. Either way, the control record is read
// again afterwards, and the read is made again when it changed or when the
// file was caught between a writer's steps (a writer that does not take the
// lock, or a system without one); after a few tries the last read stands.
Snapshot TakeSnapshot(const std::string &path, bool useLock);

// The control record, the size and the 37 bytes at W: enough to tell, without
// the lock and without reading the whole file, whether anything was written.
struct Glance {
    bool ok = false;
    uint64_t size = 0;
    std::string record;
    std::string marker;

    // Two failed glances tell nothing, so they never compare equal.
    bool operator==(const Glance &other) const
    {
        return ok && other.ok && size == other.size && record == other.record && marker == other.marker;
    }
};

Glance TakeGlance(const std::string &path);

// Sleeps about `milliseconds`, waking early when a stop was asked for.
void PauseUnlessStopped(unsigned milliseconds);

#endif

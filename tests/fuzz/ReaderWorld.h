// ReaderWorld.h - the world the reader's fuzz targets give it: the calls of
// reader/Platform.h over one log file and one state file in memory, with
// standard output caught, and hooks through which a target changes the log
// between looks, between two reads and while the reader waits. Nothing
// sleeps, so that a target runs thousands of looks a second; a target ends
// a follower by saying stop, or by a kill in the middle of anything.

#ifndef TARNWHEEL_FUZZ_READER_WORLD_H
#define TARNWHEEL_FUZZ_READER_WORLD_H

#include <stdint.h>

#include <functional>
#include <string>

namespace fuzz {

// Thrown from a call of the platform to kill the reader there; no
// std::exception, so that nothing of the reader's catches it.
struct Killed {};

struct World {
    std::string file;               // the log as the reader sees it
    bool exists = true;
    uint64_t generation = 0;        // the file's identity: another file is another number
    std::string state;              // the state file
    bool stateExists = false;
    bool stateWritable = true;
    std::string out;                // standard output, up to kMostOutput
    bool outputCut = false;         // more was written than that
    bool stop = false;              // StopRequested()

    uint64_t calls = 0;             // of the platform, counted for a kill
    uint64_t killAt = UINT64_MAX;   // the call that throws Killed
    bool killed = false;            // after it, output is dropped and nothing throws

    // Hooks: each look opens the file; each read is given out first; the
    // reader waits (a writer gets on meanwhile); a state was written.
    std::function<void()> onOpen;
    std::function<void()> afterRead;
    std::function<void()> onSleep;
    std::function<void(const std::string &)> onSave;

    void Reset() { *this = World(); }
};

World &TheWorld();

enum { kMostOutput = 64 << 20 };

}  // namespace fuzz

#endif

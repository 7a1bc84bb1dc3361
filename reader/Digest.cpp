// Digest.cpp - where a look's windows go, and their hash.

#include "Digest.h"

#include <string.h>

#include <algorithm>

#include "LogFormat.h"
#include "LogScan.h"

namespace {

const uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// Each step is a bijection of the state for a given word, so that two
// inputs that differ in one word always lead to different states.
inline uint64_t Step(uint64_t hash, uint64_t word)
{
    hash = (hash ^ word) * kMultiplier;
    return hash ^ (hash >> 32);
}

void Tile(uint64_t begin, uint64_t end, uint64_t size, std::vector<DigestWindow> *windows)
{
    for (uint64_t at = begin; at < end; at += size)
        windows->push_back(DigestWindow{at, (uint32_t)std::min<uint64_t>(size, end - at), 0});
}

// A window of up to kSampledWindowSize bytes within [begin, end) that
// starts at `at` or, near the end, ends there.
DigestWindow WindowIn(uint64_t begin, uint64_t end, uint64_t at)
{
    uint64_t length = std::min<uint64_t>(kSampledWindowSize, end - begin);
    uint64_t start = std::max(begin, std::min(at, end - length));
    return DigestWindow{start, (uint32_t)length, 0};
}

}  // namespace

uint64_t HashBytes(const char *bytes, size_t length)
{
    // Four lanes side by side, for speed (the reader hashes as it reads),
    // each a chain of the bijective step over every fourth word.
    uint64_t lanes[4] = {0x84222325CBF29CE4ull, 0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull};
    size_t at = 0;
    for (; at + 32 <= length; at += 32) {
        uint64_t words[4];
        memcpy(words, bytes + at, 32);
        for (int lane = 0; lane < 4; ++lane)
            lanes[lane] = Step(lanes[lane], words[lane]);
    }
    uint64_t hash = Step(lanes[0], length);
    for (int lane = 1; lane < 4; ++lane)
        hash = Step(hash, lanes[lane]);
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, bytes + at, 8);
        hash = Step(hash, word);
    }
    if (at < length) {
        uint64_t word = 0;
        memcpy(&word, bytes + at, length - at);
        hash = Step(hash, word);
    }
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ull;
    return hash ^ (hash >> 32);
}

uint64_t WindowRandom::Next()
{
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
}

std::vector<DigestWindow> PlanWindows(uint64_t w, uint64_t size, WindowRandom &random)
{
    std::vector<DigestWindow> windows;
    const uint64_t cycleBegin = kDataAreaStart, cycleEnd = w;
    const uint64_t olderBegin = std::min<uint64_t>(w + kEndMarkerSize, size), olderEnd = size;
    const uint64_t cycleBytes = cycleEnd - cycleBegin, olderBytes = olderEnd - olderBegin;
    if (cycleBytes + olderBytes <= kWholeDigestLimit) {
        Tile(cycleBegin, cycleEnd, kWindowSize, &windows);
        Tile(olderBegin, olderEnd, kWindowSize, &windows);
        return windows;
    }
    // The start of the older bytes is what a cycle that goes on past W
    // writes first; the rest is the cycle's, which every lap rewrites
    // whatever share of the file it is.
    if (olderBytes > 0)
        windows.push_back(WindowIn(olderBegin, olderEnd, olderBegin));
    if (cycleBytes <= (kSampledWindows - 1) * (uint64_t)kSampledWindowSize) {
        Tile(cycleBegin, cycleEnd, kSampledWindowSize, &windows);
    } else {
        windows.push_back(WindowIn(cycleBegin, cycleEnd, cycleBegin));
        windows.push_back(WindowIn(cycleBegin, cycleEnd, cycleEnd));
        // Each at any place a whole window takes in the cycle, all places
        // alike, so that the chance of missing a change does not depend on
        // where it lies.
        const uint64_t places = cycleBytes - kSampledWindowSize + 1;
        for (int n = 0; n < kRandomWindows; ++n)
            windows.push_back(DigestWindow{cycleBegin + random.Next() % places, kSampledWindowSize, 0});
    }
    std::sort(windows.begin(), windows.end(),
              [](const DigestWindow &a, const DigestWindow &b) { return a.begin < b.begin; });
    return windows;
}

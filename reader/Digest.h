// Digest.h - what a look remembers of a log's contents, so that a later
// look can tell whether writers only appended or went round.
//
// The record alone cannot tell: W may come back to where it was, or go on
// further, after a lap. What a lap cannot help doing is to rewrite the
// current cycle from 12 on, up to the old W and past it. A look therefore
// hashes windows across everything it vouches for: the current cycle
// [12, W) and the older bytes beyond the live marker [W + 37, end). A log of
// up to 4 MiB there is covered whole, in windows of 4 KiB. A larger one gets
// 16 windows of 16 KiB: the first of its older bytes, and the rest in its
// cycle, whatever share of the file that is: the whole cycle where 15 cover
// it, else its first and last and 13 at places drawn at random for each
// look, every place a window can take in the cycle alike, so that no fixed
// part of the file (a long header, records that begin or end alike) can hide
// a lap from every look. A lap whose new cycle differs from the old one at a
// share p of those places is then missed by the random windows with a
// chance of (1 - p)^13 at most, at each look. What tells a change is how much
// the windows cover: many small ones would cover no more, but each is a read,
// a system call, and a dear one under Wine. Other evidence a lap leaves, in
// fixed places, is checked besides (Look.h).
//
// A later look reads the same windows again. Appends write only from the
// old W on, so every window before it, and every older one beyond the new
// W + 37, must come out the same; any other change means writers went round.
//
// Pure code: the bytes are read elsewhere (Look.cpp).

#ifndef TARNWHEEL_READER_DIGEST_H
#define TARNWHEEL_READER_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum {
    kWindowSize = 4096,            // of a log covered whole
    kSampledWindowSize = 16384,    // of a larger one
    kSampledWindows = 16,          // at most, of a larger one
    kRandomWindows = 13,           // of them at random places in a cycle the others do not cover
    kWholeDigestLimit = 4 << 20    // bytes of a log that are covered whole
};

struct DigestWindow {
    uint64_t begin;
    uint32_t length;
    uint64_t hash;
};

struct Digest {
    std::vector<DigestWindow> windows;   // in file order
};

// A 64-bit hash of `length` bytes; not a cryptographic one: writers do not
// choose their bytes to fool a reader, and a window that changed by chance
// into bytes of the same hash is a chance of 2^-64.
uint64_t HashBytes(const char *bytes, size_t length);

// A small random source for the places of the windows (xorshift64*).
class WindowRandom {
public:
    explicit WindowRandom(uint64_t seed) : state_(seed != 0 ? seed : 0x2545F4914F6CDD1Dull) {}
    uint64_t Next();

private:
    uint64_t state_;
};

// The windows of a look at a log of `size` bytes with its live marker at
// `w` (12 <= w, w + 37 <= size), in file order, hashes not yet filled in.
std::vector<DigestWindow> PlanWindows(uint64_t w, uint64_t size, WindowRandom &random);

// True when the window overlaps [begin, end).
inline bool Overlaps(const DigestWindow &window, uint64_t begin, uint64_t end)
{
    return window.begin < end && begin < window.begin + window.length;
}

#endif

// TestGate.h - a test-only hook that lets a test decide when the reader
// looks, instead of racing it.
//
// With TARNWHEEL_READ_TEST_GATE=<path>, a follower takes each look only when
// a file <path>.go appears (it removes it), and makes <path>.done once it has
// printed what it found. Besides, at a few named points (Stop below) a
// reader of any kind stops once when the test has made <path>.arm-<point>:
// it removes that file, makes <path>.at-<point>, and goes on when <path>.go
// appears. Without the variable, none of this costs anything.
//
// With TARNWHEEL_READ_TEST_SEED=<n> (a decimal number), the places of a
// look's random windows (Digest.h) are drawn from the seed n rather than
// from one that differs from run to run, so that a test knows which places
// its reader compares.

#ifndef TARNWHEEL_READER_TEST_GATE_H
#define TARNWHEEL_READER_TEST_GATE_H

#include <stdint.h>

#include <string>

class TestGate {
public:
    static TestGate &Get();

    bool Active() const { return !base_.empty(); }
    // The follower's turn to look.
    void WaitForTurn() const;
    void Done() const;
    // Points: "piece" (a piece read, before the look that checks it),
    // "settle" (each look taken while waiting for a writer in the middle of
    // a wrap), "record" (a look between its two reads of the control
    // record) and "digest" (a look taken, before the hashes of its
    // windows). True when the reader stopped there.
    bool Stop(const char *point) const;

    // The seed a test fixed, or `otherwise`.
    uint64_t Seed(uint64_t otherwise) const { return seeded_ ? seed_ : otherwise; }

private:
    TestGate();
    void WaitForGo() const;

    std::string base_;
    bool seeded_ = false;
    uint64_t seed_ = 0;
};

#endif

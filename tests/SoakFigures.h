// SoakFigures.h - what the writers of a crash soak count, in memory that they
// share with the test (an anonymous shared mapping natively, a named file
// mapping under Wine), and the line of figures the test prints from it.
// Writers may be killed at any instant, so every count is one atomic step.

#ifndef TARNWHEEL_SOAK_FIGURES_H
#define TARNWHEEL_SOAK_FIGURES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

enum { kSoakWriterSlots = 16, kSoakFailureCodes = 16 };

// How long a soak runs: 15 seconds, or TARNWHEEL_SOAK_SECONDS.
inline double SoakSeconds()
{
    const char *text = getenv("TARNWHEEL_SOAK_SECONDS");
    return text != nullptr && atof(text) > 0 ? atof(text) : 15.0;
}

struct SoakFigures {
    uint32_t stop;                         // set by the test: writers end after their call
    uint32_t kills;
    uint32_t calls;                        // calls that returned, by all writers
    uint32_t longestCallUs;
    uint32_t callsBy[kSoakWriterSlots];    // by writer slot: shows a restarted writer at work
    struct {
        uint32_t codePlusOne;              // 0: slot free
        uint32_t count;
    } failures[kSoakFailureCodes];
};

inline void RecordSoakCall(SoakFigures *figures, unsigned slot, bool succeeded, uint32_t error,
                           uint32_t microseconds)
{
    __atomic_fetch_add(&figures->calls, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&figures->callsBy[slot % kSoakWriterSlots], 1, __ATOMIC_RELAXED);
    uint32_t longest = __atomic_load_n(&figures->longestCallUs, __ATOMIC_RELAXED);
    while (microseconds > longest &&
           !__atomic_compare_exchange_n(&figures->longestCallUs, &longest, microseconds, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    if (succeeded)
        return;
    for (auto &failure : figures->failures) {
        uint32_t code = __atomic_load_n(&failure.codePlusOne, __ATOMIC_ACQUIRE);
        if (code == 0 && __atomic_compare_exchange_n(&failure.codePlusOne, &code, error + 1, false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            code = error + 1;
        if (code == error + 1) {
            __atomic_fetch_add(&failure.count, 1, __ATOMIC_RELAXED);
            return;
        }
    }
}

inline uint32_t SoakFailures(const SoakFigures &figures)
{
    uint32_t total = 0;
    for (const auto &failure : figures.failures)
        total += failure.count;
    return total;
}

inline uint32_t SoakFailuresWith(const SoakFigures &figures, uint32_t error)
{
    for (const auto &failure : figures.failures)
        if (failure.codePlusOne == error + 1)
            return failure.count;
    return 0;
}

// "soak: 15.0 s, 6 writers, 812 kills, 25310 calls, failures: 258 x 210,
// longest call 2.31 ms"
inline std::string DescribeSoak(const SoakFigures &figures, double seconds, unsigned writers)
{
    char text[512];
    int length = snprintf(text, sizeof text, "soak: %.1f s, %u writers, %u kills, %u calls, failures:",
                          seconds, writers, figures.kills, figures.calls);
    bool any = false;
    for (const auto &failure : figures.failures) {
        if (failure.codePlusOne == 0 || length >= (int)sizeof text)
            continue;
        length += snprintf(text + length, sizeof text - length, "%s %u x %u", any ? "," : "",
                           failure.codePlusOne - 1, failure.count);
        any = true;
    }
    if (length < (int)sizeof text)
        snprintf(text + length, sizeof text - length, "%s, longest call %.2f ms", any ? "" : " none",
                 figures.longestCallUs / 1000.0);
    return text;
}

#endif

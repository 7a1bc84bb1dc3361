// FollowPlan.h - what the follow test's writer logs, in batches: between two
// batches it waits until the reader has shown everything so far. At a limit
// of 1 MiB and a header of 3 bytes, batch 3 grows the cycle and wraps in one
// go (the reader must find the unseen end of the old cycle beyond the new
// live marker), and batch 6 wraps after a look that saw the old cycle's end.

#ifndef TARNWHEEL_TEST_FOLLOW_PLAN_H
#define TARNWHEEL_TEST_FOLLOW_PLAN_H

#include <stddef.h>

#include <string>
#include <vector>

struct FollowBlock {
    size_t size;
    unsigned seed;
};

inline std::vector<std::vector<FollowBlock>> FollowBatches()
{
    const size_t k = 1024;
    return {
        {{200 * k, 1}},                  // W 204815
        {{200 * k, 2}},                  // W 409615
        {{200 * k, 3}, {200 * k, 4}},    // W 819215
        {{200 * k, 5}, {100 * k, 6}},    // to 1024015, then a wrap: W 102415
        {{300 * k, 7}, {300 * k, 8}},    // W 716815
        {{300 * k, 9}},                  // W 1024015
        {{500 * k, 10}},                 // a wrap: W 512015
        {{1, 11}},                       // W 512016
    };
}

const char kFollowHeader[] = "F\r\n";
const unsigned kFollowLimitMB = 1;

#endif

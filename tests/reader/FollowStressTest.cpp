// FollowStressTest.cpp - a follower beside a writer that laps a small log
// far faster than it is read: whatever the timing, every line it prints is
// one the writer logged, in the order logged, none twice, and where lines
// are missing it said so; a line cut by a loss is a true piece of its line,
// and one whose start is gone says so ("[cut] ").

#include "GatedReader.h"

#include <stdio.h>

#include <atomic>
#include <random>
#include <sstream>

namespace {

std::string StressLine(unsigned n)
{
    char number[32];
    snprintf(number, sizeof number, "rec %08u ", n);
    std::string line = number;
    for (unsigned k = 0, length = 5 + (n * 7919) % 150; k < length; ++k)
        line += (char)('a' + (n * 31 + k * 7) % 26);
    return line;
}

using FollowStressTest = GatedReaderTest;

TEST_F(FollowStressTest, AWriterFasterThanTheReaderGetsTruthAndWords)
{
    const unsigned kLines = 150000;
    std::string path = Path("stress.log");
    Log(path, StressLine(0) + "\n", "", 1);
    // No gate: the follower looks on its own time, every 10 ms.
    SetReaderVariable("TARNWHEEL_READ_TEST_GATE", "");
    ++started_;
    std::string name = "follow-" + std::to_string(started_);
    ASSERT_TRUE(reader_.StartToFile({"--follow", "--lines", "--interval", "10", path}, Path(name + ".out"),
                                    Path(name + ".err")));
    // Its first look before the writer goes on: a follower that came later
    // would find lines gone that no reader could print, with nothing to say.
    WaitUntil([&] { return Out() == StressLine(0) + "\n"; }, "its first look");
    ASSERT_FALSE(HasFatalFailure()) << Out();
    std::mt19937 random(12345);
    for (unsigned n = 1; n < kLines;) {
        std::string block;
        for (unsigned count = 1 + random() % 40; count > 0 && n < kLines; --count)
            block += StressLine(n++) + "\n";
        Log(path, block, "", 1);
        ASSERT_FALSE(HasFatalFailure());
    }
    // The last line stays in the log: the follower prints it in the end.
    const std::string last = StressLine(kLines - 1) + "\n";
    WaitUntil([&] { return Out().find(last) != std::string::npos; }, "the last line");
    ASSERT_FALSE(HasFatalFailure());
    Stop();
    // What the follower said, to read beside a failure.
    struct Notes {
        std::string text;
        ~Notes()
        {
            if (::testing::Test::HasFailure())
                printf("the follower's notes:\n%s", text.c_str());
        }
    } notes = {Err()};

    std::istringstream out(Out());
    std::string line;
    long previous = -1;
    unsigned whole = 0, pieces = 0, missing = 0;
    std::string pending;   // a piece whose number is known only by the next whole line
    while (std::getline(out, line)) {
        // Marked: its start may be gone (it may still be whole).
        bool marked = line.compare(0, 6, "[cut] ") == 0;
        if (marked)
            line.erase(0, 6);
        unsigned n = 0;
        bool numbered = sscanf(line.c_str(), "rec %8u ", &n) == 1 && line.compare(0, 4, "rec ") == 0;
        if (numbered && n < kLines && line == StressLine(n)) {
            ASSERT_GT((long)n, previous) << "out of order or twice: " << line;
            if (!pending.empty()) {
                // A line whose start was lost: the end of one between.
                bool found = false;
                for (long k = previous + 1; k < (long)n && !found; ++k) {
                    std::string full = StressLine((unsigned)k);
                    found = full.size() > pending.size() && full.compare(full.size() - pending.size(),
                                                                         pending.size(), pending) == 0;
                }
                EXPECT_TRUE(found) << "not the end of any line lost before " << n << ": " << pending;
                pending.clear();
            }
            missing += (unsigned)(n - previous - 1);
            previous = n;
            ++whole;
            continue;
        }
        ++pieces;
        ASSERT_TRUE(pending.empty()) << "two pieces in a row: " << pending << " / " << line;
        if (!marked && numbered && (long)n > previous && n < kLines &&
            StressLine(n).compare(0, line.size(), line) == 0) {
            // A line whose end was lost.
            missing += (unsigned)(n - previous - 1);
            previous = n;
            continue;
        }
        EXPECT_TRUE(marked) << "a line whose start is gone, not marked: " << line;
        pending = line;
    }
    EXPECT_TRUE(pending.empty()) << pending;
    EXPECT_EQ((long)kLines - 1, previous);
    std::string err = Err();
    printf("stress: %u lines logged, %u printed whole, %u in pieces, %u missing; %zu bytes of notes\n", kLines,
           whole, pieces, missing, err.size());
    if (missing > 0 || pieces > 0) {
        EXPECT_NE(std::string::npos, err.find("overwr")) << "lines are missing, and nothing was said";
    }
    // Only words of what happened: laps, what they overwrote, and writers
    // too fast to be told apart.
    std::istringstream said(err);
    while (std::getline(said, line))
        EXPECT_TRUE(line.find("went round") != std::string::npos || line.find("overwrote") != std::string::npos ||
                    line.find("during every look; waiting") != std::string::npos ||
                    line.find("faster than") != std::string::npos)
            << line;
}

}  // namespace

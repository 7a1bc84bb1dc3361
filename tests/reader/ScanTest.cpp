// ScanTest.cpp - the streaming scan of the older area against the obvious
// scan of a whole file held in memory, on files made to be awkward: markers
// back to back, cut tails, marker-like bytes, every window size near the
// boundaries; and the runs given out oldest first with so little room that
// the walk must scan stretches again, a level deep and two.

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "LogScan.h"
#include "RunOrder.h"

namespace {

const std::string kMarker = "\r\n*$*#@# 2024-05-06 07:08:09 #@#*$*\r\n";

struct Event {
    char kind;   // 'r' run, 'm' marker, 't' cut tail
    uint64_t a, b;
    bool operator==(const Event &other) const { return kind == other.kind && a == other.a && b == other.b; }
};

std::ostream &operator<<(std::ostream &out, const Event &event)
{
    return out << event.kind << "[" << event.a << "," << event.b << ")";
}

// The scan as it reads on paper, over the whole file at once.
std::vector<Event> ReferenceScan(const std::string &bytes, uint64_t begin)
{
    std::vector<Event> events;
    uint64_t size = bytes.size();
    auto skipTails = [&](uint64_t at) {
        for (;;) {
            size_t cut = CutMarkerTail(bytes.data() + at, (size_t)std::min<uint64_t>(36, size - at));
            if (cut == 0)
                return at;
            events.push_back(Event{'t', at, at + cut});
            at += cut;
        }
    };
    uint64_t position = skipTails(begin);
    for (;;) {
        uint64_t marker = position;
        while (marker + kEndMarkerSize <= size && !IsEndMarker(bytes.data() + marker))
            ++marker;
        bool found = marker + kEndMarkerSize <= size;
        uint64_t end = found ? marker : size;
        if (end > position)
            events.push_back(Event{'r', position, end});
        if (!found)
            return events;
        events.push_back(Event{'m', marker, marker + kEndMarkerSize});
        position = skipTails(marker + kEndMarkerSize);
    }
}

class MemorySource : public ByteSource {
public:
    explicit MemorySource(const std::string &bytes) : bytes_(bytes) {}
    bool Read(uint64_t offset, char *buffer, size_t length, size_t *got) override
    {
        *got = offset >= bytes_.size() ? 0 : std::min<size_t>(length, bytes_.size() - (size_t)offset);
        std::copy(bytes_.begin() + (ptrdiff_t)offset, bytes_.begin() + (ptrdiff_t)(offset + *got), buffer);
        return true;
    }

private:
    const std::string &bytes_;
};

class Recorder : public ScanSink {
public:
    void OnRun(uint64_t begin, uint64_t end) override { events.push_back(Event{'r', begin, end}); }
    bool OnMarker(uint64_t offset, const char *marker, uint64_t) override
    {
        EXPECT_TRUE(IsEndMarker(marker));
        events.push_back(Event{'m', offset, offset + kEndMarkerSize});
        return stopAtMarker == 0 || ++markers < stopAtMarker;
    }
    void OnCutTail(uint64_t offset, uint64_t length) override { events.push_back(Event{'t', offset, offset + length}); }

    std::vector<Event> events;
    unsigned stopAtMarker = 0;   // stop at the n-th marker, 0: never
    unsigned markers = 0;
};

// Older bytes made of pieces that tempt the scan: plain data, data in the
// marker's own characters, whole markers, and cut tails of every length.
std::string AwkwardBytes(std::mt19937 &random, size_t pieces)
{
    const std::string alphabet = "\r\n*$#@ :-0123456789ab";
    std::string bytes;
    for (size_t i = 0; i < pieces; ++i) {
        switch (random() % 5) {
        case 0:
            bytes += kMarker;
            break;
        case 1:
            bytes += kMarker.substr(1 + random() % 36);
            break;
        case 2:
            for (size_t n = random() % 80; n > 0; --n)
                bytes += alphabet[random() % alphabet.size()];
            break;
        case 3:
            bytes += kMarker.substr(0, random() % 37);
            break;
        default:
            bytes += std::string(random() % 200, 'x');
            break;
        }
    }
    return bytes;
}

TEST(OlderAreaScan, FindsWhatTheWholeFileScanFindsInWindowsOfAnySize)
{
    std::mt19937 random(7);
    for (int file = 0; file < 200; ++file) {
        std::string bytes = AwkwardBytes(random, 1 + random() % 60);
        std::vector<Event> expected = ReferenceScan(bytes, 0);
        for (size_t window : {(size_t)OlderAreaScan::kMinimumWindow, (size_t)75, (size_t)111, (size_t)1000,
                              bytes.size() + 1}) {
            SCOPED_TRACE("file " + std::to_string(file) + ", window " + std::to_string(window));
            OlderAreaScan scan(0, bytes.size());
            Recorder recorder;
            while (!scan.Done()) {
                uint64_t at = scan.Position();
                size_t length = (size_t)std::min<uint64_t>(window, bytes.size() - at);
                scan.Feed(bytes.data() + at, length, recorder);
            }
            ASSERT_EQ(expected, recorder.events);
        }
    }
}

// A scan from the middle of a file, and one that a sink stops.
TEST(OlderAreaScan, StartsAfterAMarkerAndStopsWhereTheSinkSays)
{
    std::string bytes = "abc" + kMarker.substr(20) + "de" + kMarker + kMarker + "fgh" + kMarker + "ij";
    std::vector<Event> expected = ReferenceScan(bytes, 3);
    ASSERT_EQ((Event{'t', 3, 20}), expected.front());
    std::vector<char> window;
    MemorySource source(bytes);
    Recorder all;
    ASSERT_TRUE(ScanOlderArea(source, 3, bytes.size(), all, window));
    EXPECT_EQ(expected, all.events);

    Recorder stopped;
    stopped.stopAtMarker = 2;
    ASSERT_TRUE(ScanOlderArea(source, 3, bytes.size(), stopped, window));
    std::vector<Event> upToSecond(expected.begin(), expected.begin() + 4);   // tail, run, marker, marker
    EXPECT_EQ(upToSecond, stopped.events);
}

class RunCollector : public RunSink {
public:
    bool OnRun(const ByteRange &run) override
    {
        runs.push_back(Event{'r', run.begin, run.end});
        return true;
    }
    std::vector<Event> runs;
};

TEST(RunOrder, GivesTheRunsOldestFirstWithLittleRoom)
{
    std::mt19937 random(11);
    std::vector<char> window;
    for (int file = 0; file < 60; ++file) {
        // Enough markers for two levels of stretches at the smallest room.
        std::string bytes = AwkwardBytes(random, 20 + random() % 600);
        std::vector<Event> reference = ReferenceScan(bytes, 0);
        std::vector<Event> runs, runsToSecondMarker;
        unsigned markers = 0;
        for (const Event &event : reference) {
            if (event.kind == 'm' && ++markers == 2)
                runsToSecondMarker = runs;
            if (event.kind == 'r')
                runs.push_back(event);
        }
        MemorySource source(bytes);
        for (size_t capacity : {8, 10, 64}) {
            for (bool keepLastRun : {true, false}) {
                SCOPED_TRACE("file " + std::to_string(file) + ", room " + std::to_string(capacity) +
                             (keepLastRun ? "" : ", last run left out"));
                RunWalk walk = {&source, bytes.size(), capacity, &window};
                RunCollector out;
                ASSERT_EQ(WalkResult::kDone, EmitRunsOldestFirst(walk, 0, nullptr, keepLastRun, out));
                std::vector<Event> expected(runs.rbegin(), runs.rend());
                if (!keepLastRun && !runs.empty() && runs.back().b == bytes.size())
                    expected.erase(expected.begin());
                ASSERT_EQ(expected, out.runs);

                // Ended at the second marker by an observer.
                if (markers < 2)
                    continue;
                Recorder observer;
                observer.stopAtMarker = 2;
                RunCollector upTo;
                ASSERT_EQ(WalkResult::kDone, EmitRunsOldestFirst(walk, 0, &observer, keepLastRun, upTo));
                uint64_t secondMarker = observer.events.back().a;
                expected.assign(runsToSecondMarker.rbegin(), runsToSecondMarker.rend());
                if (!keepLastRun && !expected.empty() && expected.front().b == secondMarker)
                    expected.erase(expected.begin());
                ASSERT_EQ(expected, upTo.runs);
            }
        }
    }
}

// Markers whose times mostly go back going out into the file, among them
// some that break the order (newer than the one before, or older than the
// one after): the walk takes the same of them for data, and so gives the
// same runs, however little room it has, since a stretch scanned again
// starts from the time of the marker that opens it.
TEST(RunOrder, TakesTheSameMarkersForDataWhateverTheRoom)
{
    std::mt19937 random(13);
    std::vector<char> window;
    for (int file = 0; file < 40; ++file) {
        std::string bytes;
        int hour = 23 * 60;
        size_t markers = 20 + random() % 400;
        for (size_t i = 0; i < markers; ++i) {
            bytes += std::string(1 + random() % 60, 'd');
            int minutes = hour;
            if (random() % 6 == 0)
                minutes = (int)(random() % (24 * 60));   // out of order, either way, or by chance not
            else
                hour = std::max(0, hour - (int)(random() % 3));
            char marker[40];
            snprintf(marker, sizeof marker, "\r\n*$*#@# 2024-05-06 %02d:%02d:00 #@#*$*\r\n", minutes / 60, minutes % 60);
            bytes += marker;
        }
        bytes += "tail";
        MemorySource source(bytes);
        MarkerDisorder roomy;
        RunWalk whole = {&source, bytes.size(), 1 << 20, &window, UINT64_MAX, &roomy};
        RunCollector expected;
        ASSERT_EQ(WalkResult::kDone, EmitRunsOldestFirst(whole, 0, nullptr, true, expected));
        ASSERT_GT(roomy.count, 0u);
        uint64_t total = 0;
        for (const Event &run : expected.runs)
            total += run.b - run.a;
        EXPECT_EQ(bytes.size() - (markers - roomy.count) * kEndMarkerSize, total) << "every byte but the markers kept";
        for (size_t capacity : {8, 10, 64}) {
            SCOPED_TRACE("file " + std::to_string(file) + ", room " + std::to_string(capacity));
            MarkerDisorder disorder;
            RunWalk walk = {&source, bytes.size(), capacity, &window, UINT64_MAX, &disorder};
            RunCollector out;
            ASSERT_EQ(WalkResult::kDone, EmitRunsOldestFirst(walk, 0, nullptr, true, out));
            ASSERT_EQ(expected.runs, out.runs);
            EXPECT_EQ(roomy.count, disorder.count);
            EXPECT_EQ(roomy.first, disorder.first);
        }
    }
}

}  // namespace

// BigLogTest.cpp - the largest log the writer may make, 2 GiB, read in
// bounded memory by each build; and a hostile file of nothing but markers.
// The big one is sparse: a valid record, the live marker, a stale one and a
// few marked bytes, zeros elsewhere, so that it costs no disk and little
// time, while the reader must still go through every byte of it.

#include "ReaderFixture.h"

#include <string.h>

#include <algorithm>

#include "LogScan.h"

namespace {

const uint64_t kMiB = 1u << 20;
const uint64_t kMemoryBound = 64 * kMiB;

std::string Marker(const std::string &timestamp)
{
    return "\r\n*$*#@# " + timestamp + " #@#*$*\r\n";
}

std::string Record(uint32_t w)
{
    std::string record = "BEG????END\r\n";
    for (int i = 0; i < 4; ++i)
        record[3 + i] = (char)(w >> (8 * i));
    return record;
}

// The bytes a reader must print of a sparse file, told piece by piece:
// zeros, but for the marked pieces, the file's ranges in the order given.
class SparseOutput {
public:
    SparseOutput(std::vector<ByteRange> order, std::vector<std::pair<uint64_t, std::string>> marked)
        : order_(order), marked_(marked)
    {
    }

    uint64_t Size() const
    {
        uint64_t size = 0;
        for (const ByteRange &range : order_)
            size += range.Size();
        return size;
    }

    // Checks the next `length` bytes of the output.
    void Take(const char *bytes, size_t length)
    {
        expected_.assign(length, '\0');
        uint64_t outputStart = 0;
        for (const ByteRange &range : order_) {
            for (const auto &piece : marked_) {
                uint64_t begin = std::max(piece.first, range.begin);
                uint64_t end = std::min(piece.first + piece.second.size(), range.end);
                for (uint64_t at = begin; at < end; ++at) {
                    uint64_t output = outputStart + (at - range.begin);
                    if (output >= taken_ && output < taken_ + length)
                        expected_[(size_t)(output - taken_)] = piece.second[(size_t)(at - piece.first)];
                }
            }
            outputStart += range.Size();
        }
        if (same_ && memcmp(expected_.data(), bytes, length) != 0) {
            same_ = false;
            ADD_FAILURE() << "the output differs in the " << length << " bytes from " << taken_;
        }
        taken_ += length;
    }

    uint64_t Taken() const { return taken_; }

private:
    std::vector<ByteRange> order_;
    std::vector<std::pair<uint64_t, std::string>> marked_;
    std::string expected_;
    uint64_t taken_ = 0;
    bool same_ = true;
};

using BigLogTest = ReaderTest;

TEST_F(BigLogTest, TwoGibibytesInBoundedMemory)
{
    const uint64_t size = 2048 * kMiB;
    const uint32_t w = (uint32_t)(1024 * kMiB + 12345);
    const uint64_t stale = size - 100000;
    std::vector<std::pair<uint64_t, std::string>> pieces = {
        {0, Record(w)},
        {12, "the oldest bytes of the current cycle"},
        {w - 16, "its newest bytes"},
        {w, Marker("2024-05-06 07:08:09")},
        {w + 37, "the newest of the older data"},
        {stale, Marker("2024-05-05 23:59:59")},
        {stale + 37, "the oldest bytes there are"},
        {size - 19, "the end of the file"},
    };
    std::string path = Path("big.log");
    MakeSparseFile(path, size, pieces);
    ASSERT_FALSE(HasFatalFailure());

    // Oldest first: the run beyond the stale marker, the one before it,
    // then the current cycle.
    SparseOutput expected({{stale + 37, size}, {w + 37u, stale}, {12, w}}, pieces);
    ReaderProcess dump;
    ASSERT_TRUE(dump.Start({path}, Path("dump.err")));
    EXPECT_EQ(0, dump.Finish([&](const char *bytes, size_t length) { expected.Take(bytes, length); }));
    EXPECT_EQ(expected.Size(), expected.Taken());
    EXPECT_EQ("", ReadFile(Path("dump.err")));
    EXPECT_LT(dump.PeakMemory(), kMemoryBound);
    EXPECT_GT(dump.PeakMemory(), 0u) << "no figure of the reader's memory";

    for (const char *option : {"--info", "--json"}) {
        SCOPED_TRACE(option);
        ReaderProcess info;
        std::string out;
        ASSERT_TRUE(info.Start({option, path}, Path("info.err")));
        EXPECT_EQ(0, info.Finish([&](const char *bytes, size_t length) { out.append(bytes, length); }));
        EXPECT_LT(info.PeakMemory(), kMemoryBound);
        std::string older = std::to_string(size - stale - 37 + stale - w - 37);
        for (std::string line : option == std::string("--info")
                                    ? std::vector<std::string>{"write offset W: " + std::to_string(w) + "\n",
                                                               "stale markers:  1\n  at " + std::to_string(stale) +
                                                                   ": 2024-05-05 23:59:59\n",
                                                               "older data:     " + older + " bytes in 2 runs\n"}
                                    : std::vector<std::string>{"\"older_data_bytes\":" + older})
            EXPECT_NE(std::string::npos, out.find(line)) << line << " in\n" << out;
    }
}

// Back-to-back markers, each after one byte of data: a million runs, which
// the reader gives out oldest first without holding them.
TEST_F(BigLogTest, FileOfNothingButMarkersNeedsNoMoreMemory)
{
    const size_t kMarkers = 1000000;
    const std::string marker = Marker("2024-05-06 07:08:09");
    std::string file = Record(17) + "abcde" + marker;
    std::string expected(kMarkers, '\0');
    file.reserve(file.size() + kMarkers * (marker.size() + 1));
    for (size_t i = 0; i < kMarkers; ++i) {
        char data = (char)('a' + i % 26);
        file += data;
        file += marker;
        expected[kMarkers - 1 - i] = data;
    }
    expected += "abcde";
    std::string path = Path("markers.log");
    WriteFile(path, file);
    file.clear();

    ReaderProcess dump;
    std::string out;
    ASSERT_TRUE(dump.Start({path}, Path("dump.err")));
    EXPECT_EQ(0, dump.Finish([&](const char *bytes, size_t length) { out.append(bytes, length); }));
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    EXPECT_LT(dump.PeakMemory(), kMemoryBound);

    ReaderProcess info;
    uint64_t lines = 0;
    std::string head;
    ASSERT_TRUE(info.Start({"--info", path}, Path("info.err")));
    EXPECT_EQ(0, info.Finish([&](const char *bytes, size_t length) {
        if (head.size() < 4096)
            head.append(bytes, std::min<size_t>(length, 4096));
        lines += (uint64_t)std::count(bytes, bytes + length, '\n');
    }));
    EXPECT_NE(std::string::npos, head.find("stale markers:  1000000\n  at 55: 2024-05-06 07:08:09\n")) << head;
    EXPECT_EQ(kMarkers + 8, lines);
    EXPECT_LT(info.PeakMemory(), kMemoryBound);
}

}  // namespace

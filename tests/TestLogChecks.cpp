// TestLogChecks.cpp - the checks of log file contents, the same for both
// builds: patterns, the control record, end markers, tagged blocks, and what
// a crash soak leaves.

#include "TestSupport.h"

#include <cstdio>
#include <map>

#include "SoakFigures.h"

// Makes the byte patterns and tagged blocks that tests log, and judges log contents by taking them
// apart again. The control record at the start gives W, the offset where the current data ends and
// the end marker begins. HoldsWholeTaggedBlocks reads W, has the marker checked there, then splits
// the bytes between header and W into blocks. Each block is checked by building it anew from its
// own tag, which works because a pattern depends only on size and seed. After a crash soak the
// same checks follow a few fresh calls.
std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned value = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        // The low bits of this generator repeat after a few steps, so bits 16 to 23 are used. Seed
        // 0 starts value at 1; the first step gives 1103527590 and the byte 0xC6.
        bytes[i] = (char)(value >> 16);
    }
    return bytes;
}

uint32_t StoredOffset(const std::string &contents)
{
    // The record is "BEG", four offset bytes and "END\r\n", 12 bytes in all. Shorter contents give
    // 0, which looks the same as a stored zero.
    if (contents.size() < 12)
        return 0;
    const unsigned char *p = (const unsigned char *)contents.data();
    // Lowest byte first: 2C 01 00 00 is 300. The cast keeps a top byte of 0x80 or more from
    // shifting into the sign of an int.
    return p[3] | (p[4] << 8) | (p[5] << 16) | ((uint32_t)p[6] << 24);
}

// "\r\n*$*#@# YYYY-MM-DD hh:mm:ss #@#*$*\r\n"
static const char kMarkerShape[] = "\r\n*$*#@# 9999-99-99 99:99:99 #@#*$*\r\n";
// 2 + 6 + 1 + 19 + 1 + 6 + 2 characters, without the terminating zero.
static const size_t kMarkerSize = 37;

// The caller makes sure that kMarkerSize bytes exist from `at`. A '9' in the shape accepts any
// digit, so the date is not checked for sense. `broken` is set only on failure.
static bool IsMarkerAt(const std::string &contents, size_t at, size_t *broken)
{
    for (size_t i = 0; i < kMarkerSize; ++i) {
        char c = contents[at + i];
        bool good = kMarkerShape[i] == '9' ? (c >= '0' && c <= '9') : c == kMarkerShape[i];
        if (!good) {
            *broken = i;
            return false;
        }
    }
    return true;
}

::testing::AssertionResult IsLogWithMarkerAt(const std::string &contents, uint32_t expectedOffset)
{
    if (contents.size() < 12)
        return ::testing::AssertionFailure() << "file of " << contents.size() << " bytes";
    if (contents.compare(0, 3, "BEG") != 0 || contents.compare(7, 5, "END\r\n") != 0)
        return ::testing::AssertionFailure() << "control record without its markers";
    uint32_t w = StoredOffset(contents);
    if (w != expectedOffset)
        return ::testing::AssertionFailure() << "W is " << w << ", expected " << expectedOffset;
    if (contents.size() < (size_t)w + kMarkerSize)
        return ::testing::AssertionFailure() << "no room for a marker at " << w << " in "
                                             << contents.size() << " bytes";
    size_t broken = 0;
    if (!IsMarkerAt(contents, w, &broken))
        return ::testing::AssertionFailure() << "end marker at " << w << " broken at byte " << broken;
    return ::testing::AssertionSuccess();
}

std::string MaskTimestamps(std::string contents)
{
    for (size_t at = 0; at + kMarkerSize <= contents.size(); ++at) {
        size_t broken = 0;
        if (contents[at] == '\r' && IsMarkerAt(contents, at, &broken)) {
            // The time starts after "\r\n", six signs and a space, at 9. Both texts have 19
            // characters, so later offsets do not move.
            contents.replace(at + 9, 19, "YYYY-MM-DD hh:mm:ss");
            // One less than the marker, since the loop adds the last step.
            at += kMarkerSize - 1;
        }
    }
    return contents;
}

// Layout: "<" length(8 hex) writer(4 hex) number(8 hex) ">" pattern "#".
static const size_t kTagSize = 1 + 8 + 4 + 8 + 1;

// `size` counts the whole block and must be at least 23, the tag and the "#"; 1000 leaves 977
// pattern bytes. The tag keeps 16 bits of the writer, and writer * 65536 drops the higher ones
// too, so a block rebuilt from its tag still matches.
std::string TaggedBlock(unsigned writer, unsigned number, size_t size)
{
    char tag[kTagSize + 1];
    snprintf(tag, sizeof tag, "<%08x%04x%08x>", (unsigned)size, writer & 0xFFFF, number);
    return std::string(tag) + Pattern(size - kTagSize - 1, writer * 65536 + number) + "#";
}

bool SplitTaggedBlocks(const std::string &bytes, std::vector<TaggedBlockId> *blocks, std::string *why)
{
    size_t at = 0;
    while (at < bytes.size()) {
        unsigned size = 0, writer = 0, number = 0;
        // The order matters: a whole tag must be there before it is parsed, and `size` means
        // something only after parsing. Comparing it with the bytes left avoids a sum that could
        // wrap.
        if (bytes.size() - at < kTagSize + 1 ||
            sscanf(bytes.substr(at, kTagSize).c_str(), "<%8x%4x%8x>", &size, &writer, &number) != 3 ||
            size > bytes.size() - at) {
            *why = "no whole block at offset " + std::to_string(at);
            return false;
        }
        if (bytes.compare(at, size, TaggedBlock(writer, number, size)) != 0) {
            *why = "block " + std::to_string(writer) + "/" + std::to_string(number) +
                   " at offset " + std::to_string(at) + " is damaged";
            return false;
        }
        blocks->push_back({writer, number});
        at += size;
    }
    return true;
}

::testing::AssertionResult HoldsWholeTaggedBlocks(const std::string &contents,
                                                  const std::string &header)
{
    uint32_t w = StoredOffset(contents);
    ::testing::AssertionResult log = IsLogWithMarkerAt(contents, w);
    if (!log)
        return log;
    if (contents.compare(12, header.size(), header) != 0)
        return ::testing::AssertionFailure() << "no header at 12";
    std::vector<TaggedBlockId> blocks;
    std::string why;
    size_t start = 12 + header.size();
    if (!SplitTaggedBlocks(contents.substr(start, w - start), &blocks, &why))
        return ::testing::AssertionFailure() << why;
    if (blocks.empty())
        return ::testing::AssertionFailure() << "no block in the current cycle";
    // Each writer's blocks appear in the order it logged them.
    std::map<unsigned, unsigned> next;
    // `next` holds one more than the writer's last number. Gaps pass, as 3 then 7, but a repeat or
    // a step back fails.
    for (const TaggedBlockId &b : blocks) {
        auto seen = next.find(b.writer);
        if (seen != next.end() && b.number < seen->second)
            return ::testing::AssertionFailure() << "writer " << b.writer << " block " << b.number
                                                 << " after " << seen->second - 1;
        next[b.writer] = b.number + 1;
    }
    return ::testing::AssertionSuccess();
}

void ExpectSoakOutcome(const SoakFigures &figures, double seconds, unsigned writers,
                       LogDataToDiskProc logDataToDisk, const std::string &path,
                       const std::string &header, bool deathsReported)
{
    std::string line = DescribeSoak(figures, seconds, writers);
    printf("%s\n", line.c_str());
    ::testing::Test::RecordProperty("soak", line);
    // With 258 x 210 as the only entry both sums are 210; any other failure code raises the total
    // and breaks the equality. Where deaths are not reported, one failure is enough to fail.
    const uint32_t abandoned = deathsReported ? SoakFailuresWith(figures, kWaitTimeout) : 0;
    EXPECT_GT(figures.kills, 0u);
    EXPECT_EQ(SoakFailures(figures), abandoned) << line;
    EXPECT_LE(abandoned, figures.kills);
    EXPECT_LT(figures.longestCallUs, 60u * 1000 * 1000);

    for (unsigned call = 0; call < 3; ++call) {
        std::string block = TaggedBlock(99, call, 1000);
        DWORD error = 12345;
        BOOL done = logDataToDisk(path.c_str(), block.data(), (DWORD)block.size(), header.c_str(), 1, &error);
        // Only the first call may meet the abandoned lock, since meeting it uses up the report.
        // The start value 12345 shows a call that leaves `error` unset.
        if (deathsReported && call == 0 && !done && error == kWaitTimeout)
            continue;
        EXPECT_TRUE(done) << "call " << call << " after the soak: " << error;
        EXPECT_EQ(0u, error);
    }
    std::string contents = ReadWholeFile(path);
    EXPECT_TRUE(IsLogWithMarkerAt(contents, StoredOffset(contents)));
}

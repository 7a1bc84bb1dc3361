// CallCases.cpp - LogDataToDisk as a caller sees it, the cases both builds
// share: this one source runs against Tarnwheel.dll under Wine and against
// libtarnwheel.so natively, through the shim of TestSupport.h. Exact file
// contents, argument errors, wraps, fresh starts, faults, a full disk, the
// directories made, and a fixed sequence whose file the two builds compare.

#include "TestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const size_t kKiB = 1024;
const std::string kMarkerLead = "\r\n*$*#@# ";

using CallTest = LogDllTest;

// A header of 2 bytes and a block of 3 to a missing file give 54 bytes with
// W = 17; a second block of 2 bytes lands at 17 and makes the file 56 bytes.
TEST_F(CallTest, WorkedExampleByteForByte)
{
    std::string path = Path("example.log");
    DWORD error = 12345;
    ASSERT_TRUE(Log(path, "abc", "HD", 1, &error));
    EXPECT_EQ(0u, error);
    std::string first = ReadWholeFile(path);
    ASSERT_EQ(54u, first.size());
    EXPECT_EQ(std::string("BEG\x11\0\0\0END\r\n", 12), first.substr(0, 12));
    EXPECT_EQ("HDabc", first.substr(12, 5));
    EXPECT_TRUE(IsLogWithMarkerAt(first, 17));

    error = 12345;
    ASSERT_TRUE(Log(path, "xy", "HD", 1, &error));   // existing file: still TRUE with 0
    EXPECT_EQ(0u, error);
    std::string second = ReadWholeFile(path);
    ASSERT_EQ(56u, second.size());
    EXPECT_EQ(std::string("BEG\x13\0\0\0END\r\nHDabcxy", 19), second.substr(0, 19));
    EXPECT_TRUE(IsLogWithMarkerAt(second, 19));
}

TEST_F(CallTest, BadArgumentsFailWith87AndTouchNothing)
{
    std::string path = Path("bad.log");
    // 360 characters: one more than the buffers hold.
    std::string tooLong = directory_ + std::string(360 - directory_.size(), 'a');
    struct Case {
        const char *what;
        const char *filePath;
        const void *data;
        DWORD dataSize;
        DWORD maxSizeMB;
    } cases[] = {
        {"null data", path.c_str(), nullptr, 3, 1},
        {"null path", nullptr, "abc", 3, 1},
        {"null path and data", nullptr, nullptr, 3, 1},
        {"zero size", path.c_str(), "abc", 0, 1},
        {"zero limit", path.c_str(), "abc", 3, 0},
        {"empty path", "", "abc", 3, 1},
        {"path of 360 characters", tooLong.c_str(), "abc", 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DWORD error = 12345;
        EXPECT_FALSE(logDataToDisk_(c.filePath, c.data, c.dataSize, "H", c.maxSizeMB, &error));
        EXPECT_EQ(kErrorInvalidParameter, error);
    }
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(FileExists(tooLong));
}

TEST_F(CallTest, OverlongPathIsMeasuredWithoutReadingPastItsBuffer)
{
    // 360 bytes with no terminator, right before a page that cannot be read:
    // a length taken any further would fault instead of failing with 87.
    char *path = BytesBeforeNoAccess(360);
    std::memset(path, 'a', 360);
    DWORD error = 12345;
    EXPECT_FALSE(logDataToDisk_(path, "abc", 3, NULL, 1, &error));
    EXPECT_EQ(kErrorInvalidParameter, error);
}

// The path is read once. A caller that changes its string while the call
// waits for the lock, here taking its terminator away so that thousands of
// characters follow, changes nothing: no buffer of the call runs over, and
// the file named at the start is the one written.
TEST_F(CallTest, PathChangedDuringTheCallIsNotReadAgain)
{
    const std::string path = Path("changing.log");
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    buffer.insert(buffer.end(), 4000, 'x');
    buffer.push_back('\0');

    LockWatch lock(path);
    ASSERT_TRUE(lock.Take());
    volatile DWORD error = 12345;
    BOOL result = 0;
    std::thread caller([&] { result = logDataToDisk_(buffer.data(), "abc", 3, "H", 1, (DWORD *)&error); });
    // The call stores 0 first; a moment later it has its copy and waits.
    while (error != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    buffer[path.size()] = 'x';
    lock.Give();
    caller.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 16));
}

TEST_F(CallTest, NullErrorCodeFailsAtOnce)
{
    std::string path = Path("no-error-code.log");
    EXPECT_FALSE(logDataToDisk_(path.c_str(), "abc", 3, NULL, 1, NULL));
    EXPECT_FALSE(FileExists(path));
}

TEST_F(CallTest, NullAndEmptyHeaderWriteNothing)
{
    for (const char *header : {(const char *)NULL, ""}) {
        SCOPED_TRACE(header == NULL ? "null header" : "empty header");
        std::string path = Path(header == NULL ? "null.log" : "empty.log");
        DWORD error = 1;
        ASSERT_TRUE(Log(path, "block", header, 1, &error));
        ASSERT_TRUE(Log(path, "more", header, 1, &error));
        std::string contents = ReadWholeFile(path);
        EXPECT_EQ(12u + 9 + 37, contents.size());
        EXPECT_EQ("blockmore", contents.substr(12, 9));
        EXPECT_TRUE(IsLogWithMarkerAt(contents, 21));
    }
}

// Blocks of 300 KiB at a limit of 1 MiB: three fit, the fourth wraps to the
// front behind the header, and the older bytes stay further on.
TEST_F(CallTest, WrapsToTheDataAreaAndNeverShrinks)
{
    std::string path = Path("wrap.log");
    const std::string header = "HEAD";
    const size_t size = 300 * kKiB;
    std::string image;   // what the file must hold, apart from timestamps
    size_t w = 0;
    for (unsigned call = 0; call < 7; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        std::string block = Pattern(size, call);
        DWORD error = 1;
        ASSERT_TRUE(Log(path, block, header.c_str(), 1, &error));
        ASSERT_EQ(0u, error);

        size_t at;
        if (call == 0 || w + size + 40 > 1048576) {
            at = 12 + header.size();
            if (image.size() < at)
                image.resize(at);
            image.replace(12, header.size(), header);
        } else {
            at = w;
        }
        if (image.size() < at + size + 37)
            image.resize(at + size + 37);
        image.replace(at, size, block);
        w = at + size;

        std::string contents = ReadWholeFile(path);
        ASSERT_TRUE(IsLogWithMarkerAt(contents, (uint32_t)w));
        ASSERT_EQ(image.size(), contents.size());
        // Everything but the control record and the live marker is known.
        EXPECT_TRUE(contents.compare(12, w - 12, image, 12, w - 12) == 0);
        size_t after = w + 37;
        EXPECT_TRUE(contents.compare(after, std::string::npos, image, after, std::string::npos) == 0);
        image.replace(0, 12, contents, 0, 12);
        image.replace(w, 37, contents, w, 37);
    }
    // Calls 3 and 6 wrapped: the file kept the length of the first cycle.
    EXPECT_EQ(12 + header.size() + 3 * size + 37, image.size());
}

// When two blocks never fit, every call after the first wraps: the front holds
// the header, the newest block and its marker, the longer old contents behind.
TEST_F(CallTest, EveryCallWrapsWhenTwoBlocksNeverFit)
{
    std::string path = Path("always-wrap.log");
    const size_t size = 600 * kKiB;
    DWORD error = 1;
    ASSERT_TRUE(Log(path, Pattern(size, 1), "H", 1, &error));
    std::string previous = ReadWholeFile(path);
    ASSERT_TRUE(Log(path, Pattern(size - 100, 2), "H", 1, &error));
    std::string contents = ReadWholeFile(path);
    EXPECT_TRUE(IsLogWithMarkerAt(contents, (uint32_t)(13 + size - 100)));
    EXPECT_EQ(previous.size(), contents.size());
    EXPECT_EQ("H" + Pattern(size - 100, 2), contents.substr(12, size - 99));
    // The last bytes of the first block and its stale marker are still there.
    size_t after = 13 + size - 100 + 37;
    EXPECT_EQ(previous.substr(after), contents.substr(after));
    EXPECT_EQ(kMarkerLead, contents.substr(13 + size, kMarkerLead.size()));
}

TEST_F(CallTest, FreshStartOverForeignFileKeepsTheBytesBeyond)
{
    struct Case {
        const char *what;
        std::string before;
    } cases[] = {
        {"foreign text", std::string(200, 'Z')},
        {"five bytes", "BEG\x05\x00"},
        {"eleven bytes of a record", std::string("BEG\x20\0\0\0END\r", 11)},
        {"record without its end", std::string("BEG\x20\0\0\0EN?\r\n", 12) + std::string(188, 'Z')},
        {"W inside the record", std::string("BEG\x05\0\0\0END\r\n", 12) + std::string(188, 'Z')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Path("foreign.log");
        WriteWholeFile(path, c.before);
        DWORD error = 1;
        ASSERT_TRUE(Log(path, "data", "H", 1, &error));
        EXPECT_EQ(0u, error);
        std::string contents = ReadWholeFile(path);
        EXPECT_TRUE(IsLogWithMarkerAt(contents, 17));
        EXPECT_EQ("Hdata", contents.substr(12, 5));
        if (c.before.size() > 54) {
            EXPECT_EQ(c.before.size(), contents.size());
            EXPECT_EQ(c.before.substr(54), contents.substr(54));
        } else {
            EXPECT_EQ(54u, contents.size());
        }
    }
}

// A valid record whose W lies beyond the end of the file is taken as it
// stands: the block goes there, and the gap reads as zeros.
TEST_F(CallTest, OffsetBeyondTheEndOfTheFileIsUsedAsItStands)
{
    std::string path = Path("beyond.log");
    WriteWholeFile(path, std::string("BEG\x64\0\0\0END\r\n", 12));
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "late", "H", 1, &error));
    std::string contents = ReadWholeFile(path);
    EXPECT_EQ(std::string(88, '\0'), contents.substr(12, 88));
    EXPECT_EQ("late", contents.substr(100, 4));
    EXPECT_TRUE(IsLogWithMarkerAt(contents, 104));
}

TEST_F(CallTest, FaultsInsideTheCallAreCaughtAndReleaseTheFile)
{
    // An unreadable header text on a new file: it is measured, before
    // anything is written, while the file is open and the lock held. The
    // same for a header whose first bytes can be read and whose end cannot:
    // it is not taken for a shorter one. The file stays as the open made it.
    char *cutOff = BytesBeforeNoAccess(8);
    std::memset(cutOff, 'H', 8);
    struct Case {
        const char *what;
        const char *header;
    } cases[] = {
        {"unreadable", (const char *)NoAccessPage()},
        {"cut off by an unreadable page", cutOff},
    };
    std::string path = Path("fault.log");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        LockWatch lock(path);
        DWORD error = 12345;
        EXPECT_FALSE(Log(path, "first", c.header, 1, &error));
        EXPECT_EQ(0u, error);   // as stored at the start; the frame leaves it
        EXPECT_TRUE(FileIsClosed(path));
        EXPECT_TRUE(lock.IsFree());
        EXPECT_TRUE(FileExists(path));
        EXPECT_EQ("", ReadWholeFile(path));
    }

    // An unreadable path faults while it is measured.
    DWORD error = 12345;
    EXPECT_FALSE(logDataToDisk_((const char *)NoAccessPage(), "abc", 3, NULL, 1, &error));
    EXPECT_EQ(0u, error);

    // An error code that cannot be written, or not even read: nothing happens.
    for (void *page : {ReadOnlyPage(), NoAccessPage()}) {
        std::string other = Path("never.log");
        EXPECT_FALSE(Log(other, "abc", NULL, 1, (DWORD *)page));
        EXPECT_FALSE(FileExists(other));
    }

    // And the same call goes through afterwards, starting afresh.
    ASSERT_TRUE(Log(path, "first", "H", 1, &error));
    EXPECT_EQ(0u, error);
    std::string contents = ReadWholeFile(path);
    EXPECT_EQ("Hfirst", contents.substr(12, 6));
    EXPECT_TRUE(IsLogWithMarkerAt(contents, 18));
}

// A block of nearly 4 GiB that starts the data area would end where the
// control record's 32-bit offset cannot say: it fails with 223 before
// anything is written, whether the file is new, a log that wraps or
// foreign. The block lies in address space that is only reserved: the call
// must not even read it.
TEST_F(CallTest, BlockPastWhatTheOffsetHoldsFailsWith223AndTouchesNothing)
{
    const uint64_t k4GiB = 0x100000000ull;
    const void *block = sizeof(void *) > 4 ? ReservedAddressSpace((size_t)k4GiB) : nullptr;
    if (block == nullptr)
        GTEST_SKIP() << "a block of 4 GiB needs the address space of a 64-bit process";
    std::string log;
    {
        std::string path = Path("log-before.log");
        DWORD error = 1;
        ASSERT_TRUE(Log(path, "abc", "HD", 1, &error));
        log = ReadWholeFile(path);
    }
    struct Case {
        const char *what;
        bool exists;
        std::string before;
        const char *header;
        DWORD size;
    } cases[] = {
        {"new file, no header", false, "", NULL, (DWORD)(k4GiB - 12 - 39)},
        {"new file, header", false, "", "HD", (DWORD)(k4GiB - 14 - 39)},
        {"log that wraps", true, log, "HD", (DWORD)(k4GiB - 14 - 39)},
        {"log, the largest size", true, log, NULL, 0xFFFFFFFFu},
        {"foreign file", true, std::string(200, 'Z'), "HD", (DWORD)(k4GiB - 14 - 39)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Path("huge.log");
        std::remove(path.c_str());
        if (c.exists)
            WriteWholeFile(path, c.before);
        DWORD error = 12345;
        EXPECT_FALSE(logDataToDisk_(path.c_str(), block, c.size, c.header, 2048, &error));
        EXPECT_EQ(223u, error);
        EXPECT_TRUE(FileIsClosed(path));
        EXPECT_EQ(c.before, ReadWholeFile(path));   // a new file as the open made it
    }
}

TEST_F(CallTest, UnreadableBlockFailsTheWriteAndTheNextCallOverwritesIt)
{
    std::string path = Path("bad-block.log");
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "first", "H", 1, &error));
    error = 12345;
    EXPECT_FALSE(logDataToDisk_(path.c_str(), NoAccessPage(), 100, "H", 1, &error));
    // The system's error for a buffer it cannot read: Wine says 1784, the
    // Linux build 998 (EFAULT).
    EXPECT_TRUE(error == kErrorInvalidUserBuffer || error == kErrorNoAccess) << error;
    EXPECT_TRUE(FileIsClosed(path));
    ASSERT_TRUE(Log(path, "second", "H", 1, &error));
    std::string contents = ReadWholeFile(path);
    EXPECT_EQ("Hfirstsecond", contents.substr(12, 12));
    EXPECT_TRUE(IsLogWithMarkerAt(contents, 24));
}

// A write that fails because the disk is full. The test runner mounts a small
// tmpfs and names it in TARNWHEEL_SMALL_FS; where mounting is not permitted
// it names none and this test skips.
TEST_F(CallTest, DiskFullFailsWithTheSystemErrorAndRecovers)
{
    const char *place = getenv("TARNWHEEL_SMALL_FS");
    if (place == nullptr || !FileExists(std::string(place) + kSeparator + "mounted"))
        GTEST_SKIP() << "no small filesystem could be mounted here";
    std::string path = std::string(place) + kSeparator + "full.log";
    std::string filler = std::string(place) + kSeparator + "filler";
    std::remove(path.c_str());
    std::remove(filler.c_str());

    DWORD error = 1;
    ASSERT_TRUE(Log(path, Pattern(1000, 1), "H", 1, &error));

    // Fill what is left, a page at a time.
    FILE *fill = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(nullptr, fill);
    std::setvbuf(fill, nullptr, _IONBF, 0);
    std::string chunk(4096, 'F');
    while (std::fwrite(chunk.data(), 1, chunk.size(), fill) == chunk.size()) {
    }
    std::fclose(fill);

    std::string big = Pattern(256 * kKiB, 2);
    error = 0;
    EXPECT_FALSE(Log(path, big, "H", 1, &error));
    EXPECT_EQ(kErrorDiskFull, error);
    EXPECT_TRUE(FileIsClosed(path));
    EXPECT_EQ(1013u, StoredOffset(ReadWholeFile(path)));   // still the previous W

    std::remove(filler.c_str());
    ASSERT_TRUE(Log(path, big, "H", 1, &error));
    EXPECT_EQ(0u, error);
    std::string contents = ReadWholeFile(path);
    EXPECT_TRUE(IsLogWithMarkerAt(contents, (uint32_t)(1013 + big.size())));
    EXPECT_EQ(big, contents.substr(1013, big.size()));
    std::remove(path.c_str());
}

TEST_F(CallTest, MissingDirectoriesAreCreatedFromTheTopDown)
{
    std::string path = Path("one/two/three/deep.log");
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ(0u, error);
    for (const char *dir : {"one", "one/two", "one/two/three"})
        EXPECT_TRUE(IsDirectory(Path(dir))) << dir;
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 17));
}

// One fixed run of calls: a fresh start over foreign bytes, continues, wraps
// with a new header, an empty and a null header, a block larger than the
// limit, a change of limit. Each build checks its own file; the test runner
// lets the native run leave its file (TARNWHEEL_SEQUENCE_OUT) and the Wine
// run compare with it (TARNWHEEL_SEQUENCE_REFERENCE), timestamps masked.
TEST_F(CallTest, FixedSequenceGivesTheSameFileInBothBuilds)
{
    struct Step {
        size_t size;
        const char *header;
        DWORD maxSizeMB;
    } steps[] = {
        {1000, "SEQ\r\n", 1},      {300 * kKiB, "SEQ\r\n", 1}, {500 * kKiB, "SEQ\r\n", 1},
        {400 * kKiB, "NEXT\r\n", 1}, {3, NULL, 1},              {700 * kKiB, "", 2},
        {1536 * kKiB, "BIG\r\n", 1}, {10, "BIG\r\n", 1},        {64 * kKiB, "x", 2048},
    };
    std::string path = Path("sequence.log");
    WriteWholeFile(path, std::string(3000, 'Z'));
    unsigned seed = 100;
    for (const Step &step : steps) {
        DWORD error = 1;
        ASSERT_TRUE(Log(path, Pattern(step.size, seed++), step.header, step.maxSizeMB, &error));
        ASSERT_EQ(0u, error);
    }
    std::string contents = ReadWholeFile(path);
    // The last two: the 10 bytes wrap behind "BIG\r\n" (W = 27), the 64 KiB
    // follow them.
    ASSERT_TRUE(IsLogWithMarkerAt(contents, (uint32_t)(27 + 64 * kKiB)));

    if (const char *out = std::getenv("TARNWHEEL_SEQUENCE_OUT"))
        WriteWholeFile(out, contents);
    if (const char *reference = std::getenv("TARNWHEEL_SEQUENCE_REFERENCE")) {
        ASSERT_TRUE(FileExists(reference)) << reference << " is missing: the native tests write it";
        std::string theirs = MaskTimestamps(ReadWholeFile(reference));
        std::string ours = MaskTimestamps(contents);
        EXPECT_EQ(theirs.size(), ours.size());
        size_t differ = 0;
        while (differ < theirs.size() && differ < ours.size() && theirs[differ] == ours[differ])
            ++differ;
        EXPECT_TRUE(theirs == ours) << "first difference at offset " << differ;
    }
}

}  // namespace

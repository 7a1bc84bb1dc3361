// WritersGoOnTest.cpp - the reader beside the real writer: whatever the
// reader does (blocked on a pipe nobody drains, stopped, killed) a writer's
// call goes through at once; and what writers overwrite while a dump is
// printed is left out and said, never printed as it was not.
//
// The dump reads a log larger than it reads whole (31 MiB at a limit of
// 32 MiB); the test takes one byte of its output, which tells that the
// first piece (kCopyChunk bytes) was read and checked, leaves the pipe full
// so that the reader waits there, logs, and then takes the rest.

#include "ReaderFixture.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>

#include "TestSupport.h"
#endif

#include "LogFormat.h"
#include "LogView.h"

namespace {

const uint32_t kLimitMB = 32;
const size_t kMiB = 1u << 20;
const std::string kHeader = "H\r\n";
const uint64_t kCycleEnd = 15 + 31 * kMiB;   // 31 blocks of 1 MiB fit a cycle

class WritersGoOnTest : public ReaderTest {
protected:
    // A full cycle and ten blocks of the next: W at 15 + 10 MiB, the older
    // data beyond it up to the first cycle's marker.
    void MakeLog()
    {
        path_ = Path("busy.log");
        for (unsigned block = 1; block <= 41; ++block) {
            Log(path_, TestBlock(kMiB, block), kHeader, kLimitMB);
            ASSERT_FALSE(HasFatalFailure());
        }
        before_ = ReadFile(path_);
        w_ = GetControlRecordOffset((const unsigned char *)before_.data());
        ASSERT_EQ(15 + 10 * kMiB, w_);
    }

    // Starts a dump and takes the first byte of its output: the first piece
    // is read and checked, and the reader waits on the full pipe.
    void StartDump(ReaderProcess &reader, std::string *out)
    {
        ASSERT_TRUE(reader.Start({path_}, Path("reader.err")));
        out->assign(1, '\0');
        ASSERT_EQ(1u, reader.ReadOutput(&(*out)[0], 1));
    }

    void LogMore(unsigned from, unsigned count)
    {
        for (unsigned block = from; block < from + count; ++block)
            Log(path_, TestBlock(kMiB, block), kHeader, kLimitMB);
    }

    std::string Bytes(uint64_t begin, uint64_t end) const { return before_.substr(begin, end - begin); }

    std::string path_;
    std::string before_;   // the file when the reader started
    uint64_t w_ = 0;
};

TEST_F(WritersGoOnTest, AppendsDuringADumpLeaveOutWhatTheyOverwrote)
{
    MakeLog();
    ASSERT_FALSE(HasFatalFailure());
    ReaderProcess reader;
    std::string out;
    StartDump(reader, &out);
    ASSERT_FALSE(HasFatalFailure());
    // Over [W, W + 37 + two MiB more than the first piece).
    const unsigned appended = kCopyChunk / kMiB + 2;
    LogMore(42, appended);
    EXPECT_EQ(0, reader.Finish([&](const char *bytes, size_t length) { out.append(bytes, length); }));

    // The first piece was read before the appends, the next after them.
    uint64_t older = w_ + 37, frontier = w_ + appended * kMiB + 37;
    std::string expected = Bytes(older, older + kCopyChunk) + Bytes(frontier, kCycleEnd) + Bytes(12, w_);
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    std::string err = ReadFile(Path("reader.err"));
    EXPECT_NE(std::string::npos, err.find("writers overwrote " + std::to_string(frontier - older - kCopyChunk) +
                                          " bytes of older data (at offsets " + std::to_string(older + kCopyChunk) +
                                          " to " + std::to_string(frontier) + ")"))
        << err;
}

// A wrap during the dump: what writers did not reach is printed all the
// same, and what they overwrote is said, with where it lay.
TEST_F(WritersGoOnTest, AWrapDuringADumpLeavesOutOnlyWhatItOverwrote)
{
    MakeLog();
    ASSERT_FALSE(HasFatalFailure());
    ReaderProcess reader;
    std::string out;
    StartDump(reader, &out);
    ASSERT_FALSE(HasFatalFailure());
    LogMore(42, 22);   // 21 fill the cycle, the 22nd wraps
    EXPECT_EQ(0, reader.Finish([&](const char *bytes, size_t length) { out.append(bytes, length); }));

    // The older data after the first piece is gone under the 21 blocks; of
    // the cycle, the wrap took the first block and its marker.
    uint64_t older = w_ + 37, wrapEnd = 15 + kMiB + 37;
    std::string expected = Bytes(older, older + kCopyChunk) + Bytes(wrapEnd, w_);
    EXPECT_EQ(expected.size(), out.size());
    EXPECT_TRUE(expected == out) << "same length, other bytes";
    std::string err = ReadFile(Path("reader.err"));
    EXPECT_NE(std::string::npos, err.find("writers overwrote " + std::to_string(kCycleEnd - older - kCopyChunk) +
                                          " bytes of older data (at offsets " + std::to_string(older + kCopyChunk) +
                                          " to " + std::to_string(kCycleEnd) + ")"))
        << err;
    EXPECT_NE(std::string::npos,
              err.find("writers went round the log while it was read and overwrote " + std::to_string(wrapEnd - 12) +
                       " bytes of its current cycle (at offsets 12 to " + std::to_string(wrapEnd) + ")"))
        << err;
}

// The reader takes no lock: a writer's call never waits for it, whatever
// becomes of the reader. (A call that waited for a lock would take a minute
// and fail with 258.)
TEST_F(WritersGoOnTest, WritersNeverWaitForAReader)
{
    MakeLog();
    ASSERT_FALSE(HasFatalFailure());
    ReaderProcess reader;
    std::string first;
    StartDump(reader, &first);
    ASSERT_FALSE(HasFatalFailure());
    unsigned block = 100;
    auto logTimed = [&](const char *what) {
        SCOPED_TRACE(what);
        auto start = std::chrono::steady_clock::now();
        Log(path_, TestBlock(1000, block++), kHeader, kLimitMB);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 5.0) << "the call waited";
    };
    logTimed("reader waiting on a full pipe");
#ifdef _WIN32
    // Nor does it make the writers' mutex: with no writer in a call, there is none.
    EXPECT_EQ(NULL, OpenMutexA(SYNCHRONIZE, FALSE, LockNameOf(path_).c_str()));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
#endif
    reader.Pause();
    logTimed("reader stopped");
    reader.Resume();
    reader.Kill();
    logTimed("reader killed");
    reader.Finish();
    logTimed("after it");
}

}  // namespace

// FollowTest.cpp - tarnwheel-read --follow under Wine beside a writer process
// that logs through the DLL, the reader looking on its own time.
//
// No step waits for a time to pass: the writer logs a batch and signals, the
// test waits (within a bound) until the reader has shown it, then lets the
// writer go on.

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "FollowPlan.h"
#include "LogComposer.h"
#include "ProcessWin32.h"
#include "ReaderFixture.h"
#include "TestSupport.h"

namespace {

const DWORD kBoundMs = 60000;

// What the reader writes to a pipe, gathered by a thread of its own.
class PipeCollector {
public:
    explicit PipeCollector(HANDLE readEnd) : readEnd_(readEnd), thread_([this] { Collect(); }) {}
    ~PipeCollector()
    {
        if (thread_.joinable())
            thread_.join();
        CloseHandle(readEnd_);
    }

    // Waits until at least `size` bytes came, or the bound passed; returns
    // what came so far.
    std::string WaitFor(size_t size)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                          [&] { return bytes_.size() >= size || ended_; });
        return bytes_;
    }

    // Once the writing end is closed.
    std::string All()
    {
        thread_.join();
        return bytes_;
    }

private:
    void Collect()
    {
        char buffer[65536];
        DWORD read = 0;
        while (ReadFile(readEnd_, buffer, sizeof buffer, &read, NULL) && read > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_.append(buffer, read);
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    HANDLE readEnd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool ended_ = false;
    std::thread thread_;
};

// What the reader must have shown after each batch: every block in the
// order logged, with the header in front of each cycle.
std::vector<std::string> ExpectedAfterEachBatch()
{
    std::vector<std::string> expected;
    LogComposer composer;
    std::string shown;
    for (const std::vector<FollowBlock> &batch : FollowBatches()) {
        for (const FollowBlock &block : batch) {
            std::string bytes = TestBlock(block.size, block.seed);
            composer.Log(bytes, kFollowHeader, kFollowLimitMB);
            bool newCycle = composer.Offset() == 12 + std::string(kFollowHeader).size() + bytes.size();
            shown += (newCycle ? std::string(kFollowHeader) : std::string()) + bytes;
        }
        expected.push_back(shown);
    }
    return expected;
}

using FollowTest = ReaderTest;

TEST_F(FollowTest, ShowsEveryBlockOnceThroughWraps)
{
    const std::vector<std::string> expected = ExpectedAfterEachBatch();
    // --no-lock is still taken, and changes nothing: the reader takes no lock.
    for (bool noLock : {false, true}) {
        SCOPED_TRACE(noLock ? "--no-lock" : "plain");
        std::string tag = std::to_string(GetCurrentProcessId()) + (noLock ? "-nolock" : "-plain");
        std::string path = Path("follow" + tag + ".log");
        std::string loggedName = "tw-follow-logged-" + tag, goName = "tw-follow-go-" + tag;
        HANDLE logged = CreateEventA(NULL, FALSE, FALSE, loggedName.c_str());
        HANDLE go = CreateEventA(NULL, FALSE, FALSE, goName.c_str());
        ASSERT_TRUE(logged != NULL && go != NULL);

        HANDLE writerErr = InheritableFile(Path("writer" + tag + ".err"), GENERIC_WRITE, CREATE_ALWAYS);
        ChildProcess writer(StartProgram("FollowWriter.exe", {path, loggedName, goName}, writerErr, writerErr));
        CloseHandle(writerErr);
        ASSERT_NE(nullptr, writer.get());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(logged, kBoundMs)) << "first batch";

        SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
        HANDLE readEnd = NULL, writeEnd = NULL;
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        std::string readerErrPath = Path("reader" + tag + ".err");
        HANDLE readerErr = InheritableFile(readerErrPath, GENERIC_WRITE, CREATE_ALWAYS);
        std::vector<std::string> arguments = {"--follow", "--interval", "10", path};
        if (noLock)
            arguments.insert(arguments.begin(), "--no-lock");
        HANDLE readerProcess = StartProgram("tarnwheel-read.exe", arguments, writeEnd, readerErr);
        CloseHandle(writeEnd);
        CloseHandle(readerErr);
        {
            // Declared after the collector: the reader ends first, and with
            // it the pipe the collector waits on.
            PipeCollector output(readEnd);
            ChildProcess reader(readerProcess);
            ASSERT_NE(nullptr, reader.get());
            for (size_t batch = 0; batch < expected.size(); ++batch) {
                SCOPED_TRACE("batch " + std::to_string(batch));
                if (batch > 0) {
                    SetEvent(go);
                    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(logged, kBoundMs));
                }
                std::string shown = output.WaitFor(expected[batch].size());
                ASSERT_EQ(expected[batch].size(), shown.size());
                ASSERT_TRUE(expected[batch] == shown) << "same length, other bytes";
            }
            SetEvent(go);
            EXPECT_EQ(0u, WaitForExit(writer.get(), kBoundMs)) << ReadWholeFile(Path("writer" + tag + ".err"));
            TerminateProcess(reader.get(), 0);
            WaitForExit(reader.get(), kBoundMs);
            EXPECT_TRUE(expected.back() == output.All()) << "more came after the last batch";
        }
        EXPECT_EQ("", ReadWholeFile(readerErrPath));
        CloseHandle(logged);
        CloseHandle(go);
    }
}

}  // namespace

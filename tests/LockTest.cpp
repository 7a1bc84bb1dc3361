// LockTest.cpp - the cross-process lock of the built DLL: many writers at once,
// a holder that keeps it too long, an owner that died holding it, its name,
// and a crash soak of writers ended at random moments.

#include "TestSupport.h"

#include <cstdlib>
#include <map>
#include <random>

#include "SoakFigures.h"

namespace {

using LockTest = LogDllTest;

// Four processes of three threads each append 150 blocks of 0.5 to 4.5 KiB to
// one file at a limit of 1 MiB: several wraps. Without the lock, overlapping
// opens would fail with a sharing violation, and a released-too-early lock
// would let blocks tear.
TEST_F(LockTest, ManyProcessesAndThreadsAppendWholeBlocks)
{
    const std::string path = Path("shared.log");
    const std::string header = "CONCURRENT\r\n";
    const unsigned processes = 4, threads = 3, count = 150;
    std::vector<HANDLE> writers;
    for (unsigned p = 0; p < processes; ++p) {
        HANDLE writer = StartHelper("write \"" + path + "\" " + std::to_string(p) + " " +
                                    std::to_string(threads) + " " + std::to_string(count) + " 1");
        ASSERT_NE(nullptr, writer);
        writers.push_back(writer);
    }
    for (HANDLE writer : writers) {
        EXPECT_EQ(0u, WaitForExit(writer, 300000)) << "calls failed in a writer";
        CloseHandle(writer);
    }

    std::string contents = ReadWholeFile(path);
    uint32_t w = StoredOffset(contents);
    ASSERT_TRUE(IsLogWithMarkerAt(contents, w));
    ASSERT_EQ(header, contents.substr(12, header.size()));
    std::vector<TaggedBlockId> blocks;
    std::string why;
    size_t start = 12 + header.size();
    ASSERT_TRUE(SplitTaggedBlocks(contents.substr(start, w - start), &blocks, &why)) << why;
    ASSERT_FALSE(blocks.empty());
    // Each writer's blocks appear in the order it logged them.
    std::map<unsigned, unsigned> next;
    for (const TaggedBlockId &b : blocks) {
        auto seen = next.find(b.writer);
        if (seen != next.end()) {
            EXPECT_GE(b.number, seen->second) << "writer " << b.writer;
        }
        next[b.writer] = b.number + 1;
    }
    // Sizes average 2.5 KiB: 1800 blocks make about four cycles of 1 MiB.
    EXPECT_GT(contents.size(), 1000000u);
}

// An owner that died holding the lock: that call reports 258 like a time-out,
// touches no file, and leaves the mutex free; the next call goes through.
TEST_F(LockTest, AbandonedLockIsReportedOnceAndLeftFree)
{
    const std::string path = Path("abandoned.log");
    const std::string name = LockNameOf(path);
    // Made here first, so that it outlives the holder that abandons it.
    HANDLE keep = CreateMutexA(NULL, FALSE, name.c_str());
    ASSERT_NE(nullptr, keep);
    HANDLE holder = StartHelper("abandon \"" + name + "\"");
    ASSERT_NE(nullptr, holder);
    ASSERT_EQ(0u, WaitForExit(holder, 30000));
    CloseHandle(holder);

    DWORD error = 0;
    EXPECT_FALSE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, error);
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, TryLockOnOtherThread(name));

    EXPECT_TRUE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 17));
    CloseHandle(keep);
}

// The lock is named after the path with each backslash turned into a hyphen.
// An event of that name stands where the mutex would be: the call cannot
// create its mutex and fails with the system's error, before touching the
// file. The same file named with forward slashes has another lock.
TEST_F(LockTest, NameIsThePathWithHyphensForBackslashes)
{
    const std::string path = Path("named.log");
    ASSERT_NE(std::string::npos, path.find('\\'));
    HANDLE squatter = CreateEventA(NULL, TRUE, FALSE, LockNameOf(path).c_str());
    ASSERT_NE(nullptr, squatter);

    DWORD error = 0;
    EXPECT_FALSE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, error);
    EXPECT_FALSE(FileExists(path));

    std::string slashes = path;
    for (char &c : slashes)
        if (c == '\\')
            c = '/';
    EXPECT_TRUE(Log(slashes, "block", NULL, 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 17));
    CloseHandle(squatter);
}

// A name longer than the system takes for an object: the last error of
// CreateMutexA, and no file.
TEST_F(LockTest, MutexThatCannotBeCreatedFailsWithItsError)
{
    const std::string path = Path(std::string(300 - directory_.size(), 'n'));
    DWORD error = 0;
    EXPECT_FALSE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, error);
    EXPECT_FALSE(FileExists(path));
}

// A holder that keeps the lock for more than a minute: the call gives up after
// 60 s with 258 and creates neither the file nor its directories.
TEST_F(LockTest, HolderPastAMinuteTimesOutWith258)
{
    const std::string path = Path("later\\held.log");
    const std::string ready = "tw-lock-holder-ready";
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, ready.c_str());
    HANDLE holder = StartHelper("hold \"" + LockNameOf(path) + "\" 90000 " + ready);
    ASSERT_NE(nullptr, holder);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(event, 30000));

    DWORD error = 0;
    DWORD started = GetTickCount();
    EXPECT_FALSE(Log(path, "block", NULL, 1, &error));
    DWORD waited = GetTickCount() - started;
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, error);
    EXPECT_GE(waited, 59000u);   // the wait is bounded at 60 s, not cut short
    EXPECT_FALSE(FileExists(Path("later")));

    TerminateProcess(holder, 0);
    CloseHandle(holder);
    CloseHandle(event);
}

// Runs the reader beside the test program on `path`, its output dropped;
// returns its exit code.
DWORD RunReader(const std::string &path)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, NULL);
    std::string command = "\"" + ProgramDirectory() + "tarnwheel-read.exe\" \"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nul;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    DWORD code = ~0u;
    if (CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(process.hThread);
        code = WaitForExit(process.hProcess, 60000);
        CloseHandle(process.hProcess);
    }
    CloseHandle(nul);
    return code;
}

// Writer processes log to one file for about 15 seconds
// (TARNWHEEL_SOAK_SECONDS), three steadily, three ended by TerminateProcess
// at random moments once at work, most of them inside a call, and started
// again. Afterwards the calls go through (the first may report the last
// abandoned lock with 258), the file is a good log that the reader reads,
// every failure during the soak was the 258 of an abandoned lock, no more of
// them than kills, and no call took longer than the lock's minute.
TEST_F(LockTest, CrashSoak)
{
    const double seconds = SoakSeconds();
    const std::string path = Path("soak.log");
    const std::string name = "tw-soak-" + std::to_string(GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                        sizeof(SoakFigures), name.c_str());
    ASSERT_NE(nullptr, mapping);
    SoakFigures *figures = (SoakFigures *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SoakFigures));
    ASSERT_NE(nullptr, figures);   // zero-filled by the system

    const unsigned steady = 3, victims = 3;
    std::vector<HANDLE> writers;
    std::vector<uint32_t> callsAtStart(steady + victims, 0);
    auto start = [&](unsigned slot) {
        callsAtStart[slot] = __atomic_load_n(&figures->callsBy[slot], __ATOMIC_ACQUIRE);
        return StartHelper("soak \"" + path + "\" " + name + " " + std::to_string(slot));
    };
    for (unsigned slot = 0; slot < steady + victims; ++slot) {
        writers.push_back(start(slot));
        ASSERT_NE(nullptr, writers.back());
    }
    auto end = [&](unsigned slot) {
        TerminateProcess(writers[slot], 1);
        WaitForSingleObject(writers[slot], INFINITE);
        CloseHandle(writers[slot]);
        __atomic_fetch_add(&figures->kills, 1, __ATOMIC_RELAXED);
    };

    std::mt19937 random(GetTickCount());
    DWORD begun = GetTickCount();
    while (GetTickCount() - begun < seconds * 1000) {
        unsigned slot = steady + random() % victims;
        // At work: a call made since it was started (a few seconds at most).
        for (int wait = 0; wait < 5000 && __atomic_load_n(&figures->callsBy[slot], __ATOMIC_ACQUIRE) ==
                                              callsAtStart[slot]; ++wait)
            Sleep(1);
        Sleep(random() % 10);
        end(slot);
        writers[slot] = start(slot);
        ASSERT_NE(nullptr, writers[slot]);
    }
    __atomic_store_n(&figures->stop, 1, __ATOMIC_RELEASE);
    for (unsigned slot = 0; slot < steady; ++slot) {
        EXPECT_EQ(0u, WaitForExit(writers[slot], 120000)) << "steady writer " << slot;
        CloseHandle(writers[slot]);
    }
    for (unsigned slot = steady; slot < steady + victims; ++slot)
        end(slot);
    ExpectSoakOutcome(*figures, seconds, steady + victims, logDataToDisk_, path, "CONCURRENT\r\n", true);
    UnmapViewOfFile(figures);
    CloseHandle(mapping);
    EXPECT_EQ(0u, RunReader(path));
}

}  // namespace

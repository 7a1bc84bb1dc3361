// ReaderFixture.h - what the tests of tarnwheel-read share in both builds: a
// scratch directory, the built reader run as a program of its own with its
// output caught, the real writer (libtarnwheel.so natively, Tarnwheel.dll
// under Wine), and a test-only writer for the test's log files: natively
// the test's own composer, under Wine the DLL itself wherever it can make
// the file.

#ifndef TARNWHEEL_TEST_READER_FIXTURE_H
#define TARNWHEEL_TEST_READER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "LogComposer.h"
#include "Tarnwheel.h"

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// One step that leaves a log file as it is after it.
struct LogStep {
    enum Kind { kLog, kForeign, kEmptyCycle, kBreakRecord } kind;
    size_t size;          // of the block, or of the foreign contents
    unsigned seed;
    std::string header;
    uint32_t maxSizeMB;
};

LogStep LogBlock(size_t size, unsigned seed, const std::string &header = "H1\r\n", uint32_t maxSizeMB = 1);
LogStep ForeignFile(size_t size, unsigned seed);
LogStep EmptyCycle();
LogStep BreakRecord();   // "BEG" becomes "XEG"
void ApplyToComposer(const LogStep &step, LogComposer *composer);

// "tw-<suite>-<test>": the running test's scratch directory, by name.
std::string ScratchDirectoryName();

// The reader left running: its standard output through a pipe that the
// test reads (or leaves full), or into a file; its standard error to a file.
class ReaderProcess {
public:
    ReaderProcess();
    ReaderProcess(const ReaderProcess &) = delete;
    ReaderProcess &operator=(const ReaderProcess &) = delete;
    ~ReaderProcess();   // ends the reader if it still runs

    bool Start(const std::vector<std::string> &arguments, const std::string &errPath);
    bool StartToFile(const std::vector<std::string> &arguments, const std::string &outPath,
                     const std::string &errPath);
    // Up to `length` bytes of its output, waiting for at least one; 0 at
    // its end.
    size_t ReadOutput(char *buffer, size_t length);
    // Reads the rest of a piped output, giving each piece to `consume` when
    // there is one, and returns the exit code (-1 when it did not end).
    int Finish(const std::function<void(const char *, size_t)> &consume = nullptr);
    // The most memory the reader held, in bytes: its peak resident set as
    // seen while its output was read.
    uint64_t PeakMemory() const { return peakMemory_; }
    void Pause();       // stopped, as by Ctrl-Z (SIGSTOP; under Wine its thread suspended)
    void Resume();
    void Kill();        // SIGKILL; under Wine TerminateProcess
    void Interrupt();   // Ctrl-C natively (SIGINT); under Wine, with no console, Kill
    bool Ended();       // true once it is no longer running

private:
    void SampleMemory();
    uint64_t peakMemory_ = 0;
#ifdef _WIN32
    void *process_ = nullptr;
    void *thread_ = nullptr;
    void *output_ = nullptr;
#else
    int pid_ = -1;
    int output_ = -1;
    int status_ = -1;   // once reaped
#endif
};

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file in the scratch directory, spelled for the reader's system.
    std::string Path(const std::string &name) const;
    void WriteFile(const std::string &path, const std::string &bytes);
    std::string ReadFile(const std::string &path);
    // A new directory; false when it could not be made.
    bool MakeDirectory(const std::string &path);
    // Writes `bytes` at `offset` of an existing file, leaving the rest.
    void WriteAt(const std::string &path, uint64_t offset, const std::string &bytes);
    // A file of `size` bytes holding nothing but zeros (a sparse one, that
    // costs no disk) apart from `pieces` at their offsets.
    void MakeSparseFile(const std::string &path, uint64_t size,
                        const std::vector<std::pair<uint64_t, std::string>> &pieces);

    // Carries out the steps on `path` and on `composer` alike. Under Wine the
    // DLL writes each block; a step it cannot take writes the composer's file.
    void Apply(const std::string &path, const std::vector<LogStep> &steps, LogComposer *composer);

    // The real writer, loaded by file name as a caller would.
    LogDataToDiskProc Writer();
    // One call of it; fails the test unless it succeeded.
    void Log(const std::string &path, const std::string &block, const std::string &header, uint32_t maxSizeMB);

    // tarnwheel-read with `arguments`, to its end.
    RunResult Read(const std::vector<std::string> &arguments);
    // The same with a standard output whose reading end is already closed.
    RunResult ReadIntoClosedPipe(const std::vector<std::string> &arguments);

    // An environment variable for the readers started from now on, until
    // the end of the test; an empty value removes it.
    void SetReaderVariable(const std::string &name, const std::string &value);

    std::string directory_;   // with a trailing separator

private:
    std::vector<std::string> variables_;   // set by the test, removed at its end
};

#ifndef _WIN32
#include <sys/types.h>

// Starts the reader with `arguments`, its output to the two files; its
// process id, or -1 with the test failed.
pid_t SpawnReader(const std::vector<std::string> &arguments, const std::string &outPath,
                  const std::string &errPath);
#endif

#endif

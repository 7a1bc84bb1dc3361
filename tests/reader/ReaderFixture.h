// ReaderFixture.h - what the tests of tarnwheel-read share in both builds: a
// scratch directory, the built reader run as a program of its own with its
// output caught, and a writer for the test's log files: natively the test's
// own composer, under Wine the DLL itself wherever it can make the file.

#ifndef TARNWHEEL_TEST_READER_FIXTURE_H
#define TARNWHEEL_TEST_READER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogComposer.h"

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

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file in the scratch directory, spelled for the reader's system.
    std::string Path(const std::string &name) const;
    void WriteFile(const std::string &path, const std::string &bytes);
    std::string ReadFile(const std::string &path);

    // Carries out the steps on `path` and on `composer` alike. Under Wine the
    // DLL writes each block; a step it cannot take writes the composer's file.
    void Apply(const std::string &path, const std::vector<LogStep> &steps, LogComposer *composer);

    // tarnwheel-read with `arguments`, to its end.
    RunResult Read(const std::vector<std::string> &arguments);

    std::string directory_;   // with a trailing separator
};

#ifndef _WIN32
#include <sys/types.h>

// Starts the reader with `arguments`, its output to the two files; its
// process id, or -1 with the test failed.
pid_t SpawnReader(const std::vector<std::string> &arguments, const std::string &outPath,
                  const std::string &errPath);
#endif

#endif
